/*
 * Loads libdw by name, checks that a known export resolves and an unknown name gives null, that a
 * second load yields the same address, and that missing libraries come back empty.
 */
#include "ostrelx/platform/dynamic_library.h"

#include <gtest/gtest.h>

using ost::platform::DynamicLibrary;

TEST(DynamicLibrary, GivesTheFunctionsALibraryExports) {
    const auto library = DynamicLibrary::load_permanently("libdw.so.1");
    ASSERT_TRUE(library);
    EXPECT_NE(library->address_of("dwfl_begin"), nullptr);
    EXPECT_EQ(library->address_of("no_such_function_in_libdw"), nullptr);
    // A library that is already loaded comes back as it is.
    const auto again = DynamicLibrary::load_permanently("libdw.so.1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address_of("dwfl_begin"), library->address_of("dwfl_begin"));
}

TEST(DynamicLibrary, MissingLibrariesAreEmpty) {
    // One bare name that no search finds, and one path through a folder that does not exist.
    for (const char* missing : {"libostrel-no-such-library.so.1", "/nonexistent/libdw.so.1"}) {
        EXPECT_FALSE(DynamicLibrary::load_permanently(missing)) << missing;
    }
}
