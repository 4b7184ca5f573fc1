#include "startup_table.h"

#include <gtest/gtest.h>

#include "ostrelx/lua/weak_pointer_table.h"
#include "ostrelx/utility/name_constants.h"
#include "support/startup_table_checks.h"

namespace {

TEST(QuiltmakeStartupTest, NamesAreInternedInTableOrderBeforeMain) {
    test_support::expect_ids_follow_the_table(quiltmake_startup_table());
    // A name of an earlier list keeps its first id.
    EXPECT_EQ(ost::Symbol("Gouraud"), ost::names::engine().Gouraud);
    EXPECT_EQ(ost::Symbol("Text"), ost::names::engine().Text);
    run_quiltmake_startup();  // a second run issues nothing new
    test_support::expect_ids_follow_the_table(quiltmake_startup_table());
}

TEST(QuiltmakeStartupTest, PhysicsIsNotAStartUpName) {
    for (const ost::StartupStep& step : quiltmake_startup_table())
        for (std::string_view name : step.names) EXPECT_NE(name, "physics") << step.what;
}

}  // namespace
