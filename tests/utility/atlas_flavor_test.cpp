/*
 * Checks how the quiltmake flavour, switched on for a scope by ScopedFlavor, changes the utility
 * library compared with running without it. Under quiltmake, ErrorWithCStack records a call stack
 * and check_failed builds the assertion text. UTF-8 encoding and decoding throw where the other
 * flavour writes nothing, disk error texts drop the numeric code, and the virtual file system
 * resolves a path from the newest mount. ListedFileSystem, a small in-memory FileSystem of names
 * and write times, stands in for disks so that mount order and hidden entries can be traced. The
 * flavour set in the main thread is also seen by threads started inside its scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_helpers.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/locks.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "support/temp_dir.h"

// The quiltmake flavour of the utility library: errors with call stacks, the
// engine assertion, strict UTF-8, disk error texts and the flat mount list.
namespace ost {
namespace {

using test_support::TempDir;

// The error is constructed in its own frame; whether a stack is recorded depends on the flavour in
// effect at construction time.
ErrorWithCStack make_error() { return ErrorWithCStack("boom"); }

TEST(AtlasErrors, RecordTheCallStackOnlyInQuiltmake) {
    // Without a ScopedFlavor no stack is recorded, which gives the baseline for the quiltmake
    // checks below.
    EXPECT_TRUE(make_error().call_stack().empty());

    // The flavour stays switched until this object is destroyed at the end of the test body.
    const ScopedFlavor quiltmake(Flavor::quiltmake);
    const ErrorWithCStack error = make_error();
    EXPECT_STREQ(error.what(), "boom");
    ASSERT_FALSE(error.call_stack().empty());
    // The stack is capped at max_call_stack entries and contains no zero addresses, so unused
    // slots are not reported as frames.
    EXPECT_LE(error.call_stack().size(), ErrorWithCStack::max_call_stack);
    EXPECT_TRUE(std::none_of(error.call_stack().begin(), error.call_stack().end(),
                             [](std::uintptr_t address) { return address == 0; }));

    // A copy, as a throw by value makes one, keeps the addresses.
    const ErrorWithCStack copy = error;
    EXPECT_TRUE(std::equal(copy.call_stack().begin(), copy.call_stack().end(), error.call_stack().begin(),
                           error.call_stack().end()));
}

// A fresh thread has only a few frames under make_error, so the capture ends before it reaches the
// cap.
TEST(AtlasErrors, AShallowThreadRecordsFewerThanThirtyFrames) {
    const ScopedFlavor quiltmake(Flavor::quiltmake);
    std::size_t depth = 0;
    // depth is written by the thread and read only after join, so no further synchronisation is
    // needed.
    std::thread([&] { depth = make_error().call_stack().size(); }).join();
    EXPECT_GT(depth, 0u);
    EXPECT_LT(depth, ErrorWithCStack::max_call_stack);
}

// check_failed formats the file, a colon and the line, then a space, the condition, a space and
// the message, so an empty message leaves a trailing blank.
TEST(AtlasErrors, AssertionTextEndsInABlankWithoutAMessage) {
    const auto text_of = [](std::string_view message) {
        try {
            check_failed("source/image/parser.cpp", 154, "bool(_archive)", message);
        } catch (const ErrorWithCStack& error) {
            return std::string(error.what());
        }
        // Reached only if check_failed returns without throwing, which makes the comparison fail
        // visibly.
        return std::string("no error");
    };
    EXPECT_EQ(text_of(""), "source/image/parser.cpp:154 bool(_archive) ");
    EXPECT_EQ(text_of("Lua C stack smashed"), "source/image/parser.cpp:154 bool(_archive) Lua C stack smashed");
}

TEST(AtlasLocks, ATryLockHoldsNothingWhenTheSectionIsTaken) {
    CriticalSection section;
    bool held_elsewhere = true;
    {
        // The second argument asks for a try-lock, and held() reports whether the section was
        // actually entered.
        ScopedLock lock(section, true);
        EXPECT_TRUE(lock.held());
        // The section is held by this thread, so an attempt from another thread must come back
        // holding nothing.
        std::thread([&] {
            ScopedLock attempt(section, true);
            held_elsewhere = attempt.held();
        }).join();  // its release must leave nothing it did not enter
    }
    EXPECT_FALSE(held_elsewhere);
    // After the outer lock is released, a new attempt succeeds, showing that the failed attempt
    // did not disturb the section.
    std::thread([&] {
        ScopedLock attempt(section, true);
        held_elsewhere = attempt.held();
    }).join();
    EXPECT_TRUE(held_elsewhere);
}

// Runs action and returns the what() text of any std::exception it throws, or "no error" if it
// returns normally; other exception types pass through.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(AtlasText, StrictUtf8) {
    char bytes[4];
    {
        const ScopedFlavor bundler(Flavor::bundler);
        // Under bundler an out-of-range code point returns the start pointer, meaning zero bytes
        // were written, and nothing is thrown.
        EXPECT_EQ(utf8_encode(0x110000, bytes), bytes);  // writes nothing
    }
    const ScopedFlavor quiltmake(Flavor::quiltmake);
    // The returned pointer marks the end of what was written: four bytes for the highest valid
    // code point.
    ASSERT_EQ(utf8_encode(0x10FFFF, bytes), bytes + 4);
    EXPECT_EQ(std::string(bytes, 4), "\xF4\x8F\xBF\xBF");
    // Under quiltmake the same input becomes an assertion failure whose text ends with the
    // condition "false" and the message.
    EXPECT_TRUE(error_of([&] { utf8_encode(0x110000, bytes); }).ends_with(" false Undefined character"));

    // Each row pairs a malformed sequence with the condition text the decoder reports for it, so
    // each of its checks is shown to fire.
    const struct {
        std::string bytes;
        std::string failed_test;
    } malformed[] = {
        {"\xC3\x28", "(d&0xC0)==0x80"},
        {"\xE2\x82\x28", "((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80)"},
        {"\xF0\x9F\x98\x28", "((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80)"},
        {"\x80", "false"},
        {"\xF8\x80\x80\x80", "false"},
    };
    for (const auto& sequence : malformed) {
        std::int32_t code_point = 0;
        const char* begin = sequence.bytes.data();
        // The expected suffix is a space, the failed condition, a space and the message, in the
        // same layout as check_failed above.
        EXPECT_TRUE(error_of([&] { utf8_decode(begin, begin + sequence.bytes.size(), code_point); })
                        .ends_with(" " + sequence.failed_test + " Archive not utf-8 encoded"))
            << sequence.failed_test;
    }
    // File names decode through the same checks.
    EXPECT_TRUE(error_of([] { utf8_to_wide("a\xC3\x28"); }).ends_with("Archive not utf-8 encoded"));
}

TEST(AtlasDiskErrors, NameTheOperationAndSourcePositionOnly) {
    const ScopedFlavor quiltmake(Flavor::quiltmake);
    // The numeric code (5 here) is left out; the text holds the [File] tag, the operation, and the
    // source file and line in parentheses.
    EXPECT_EQ(disk_error_message("Cannot read from file a.tga", 5, "archive.cpp", 12),
              "[File] Cannot read from file a.tga (archive.cpp:12)");

    TempDir scratch;
    const std::string missing = (scratch / "missing.tga").string();
    // Opening a name that does not exist in a fresh temporary directory throws; since the source
    // position lies inside the library, only its directory prefix is checked.
    const std::string message = error_of([&] { DiskFileSystem("").open(missing, "r"); });
    EXPECT_TRUE(message.starts_with("[File] Cannot open " + missing + " (source/utility/")) << message;
    EXPECT_EQ(message.find("error code"), std::string::npos) << message;
}

// A file system of named files with write times, and of names it records without
// holding them (a removed or hidden entry).
class ListedFileSystem final : public FileSystem {
public:
    // files_ maps each existing name to its write time, while entries_ lists names that have an
    // entry but no file.
    ListedFileSystem(std::map<std::string, std::uint64_t> files, std::set<std::string> entries = {})
        : files_(std::move(files)), entries_(std::move(entries)) {}

    bool exists(std::string_view path) override { return files_.contains(std::string(path)); }
    bool has_entry(std::string_view path) override { return entries_.contains(std::string(path)); }
    bool is_removed(std::string_view) override { return true; }  // never asked in quiltmake
    // This overload ignores its out-parameters and resolves the path the same way as the plain
    // overload.
    std::string system_path(std::string_view path, std::uint64_t*, std::uint32_t*) override {
        return system_path(path);
    }
    std::string system_path(std::string_view path) override { return "/listed/" + std::string(path); }
    std::string full_path(std::string_view path) override { return "listed:" + std::string(path); }
    Archive open(std::string_view, std::string_view) override { return Archive(); }
    bool make_dir(std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
    void list_dir(std::vector<std::string>&, std::string_view, std::string_view, bool) override {}
    // A name that is not in files_ reports a write time of 0.
    std::uint64_t last_write_time(std::string_view path) override {
        const auto file = files_.find(std::string(path));
        return file == files_.end() ? 0 : file->second;
    }

private:
    std::map<std::string, std::uint64_t> files_;
    std::set<std::string> entries_;
};

TEST(AtlasVirtualFileSystem, CandidatesRunFromTheNewestMount) {
    const ScopedFlavor quiltmake(Flavor::quiltmake);
    ListedFileSystem root({}), data({});
    VirtualFileSystem vfs;
    vfs.mount("", root);
    vfs.mount("data\\", data);

    std::vector<VirtualFileSystem::Resolution> candidates;
    ASSERT_TRUE(vfs.find_mount_candidates("Data/Textures/A.tga", candidates));
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].file_system, &data);
    // The path is lowercased and its forward slashes turned into backslashes; the data mount gets
    // it without its prefix, and the root mount gets the whole normalised path.
    EXPECT_EQ(candidates[0].relative_path, "textures\\a.tga");
    EXPECT_EQ(candidates[1].file_system, &root);
    EXPECT_EQ(candidates[1].relative_path, "data\\textures\\a.tga");

    // The path of a mount point itself, and a prefix that is not a whole component.
    VirtualFileSystem flat;
    // "dat" is a string prefix of "data" but not a whole path component, so it matches neither
    // "data" nor "data\\x".
    flat.mount("data", data);
    flat.mount("dat", root);
    // A path equal to a mount point resolves to that mount with an empty relative path.
    ASSERT_TRUE(flat.find_mount_candidates("data", candidates));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].file_system, &data);
    EXPECT_EQ(candidates[0].relative_path, "");
    ASSERT_TRUE(flat.find_mount_candidates("data\\x", candidates));
    EXPECT_EQ(candidates.size(), 1u);
    // No mount covers "other", so the call returns false.
    EXPECT_FALSE(flat.find_mount_candidates("other", candidates));
}

TEST(AtlasVirtualFileSystem, TheNewestMountServesAndAnEntryHidesOlderOnes) {
    // old_disk has both files; new_disk, mounted later, has a newer a.xml and only an entry for
    // b.xml.
    ListedFileSystem old_disk({{"a.xml", 100}, {"b.xml", 200}});
    ListedFileSystem new_disk({{"a.xml", 300}}, {"b.xml"});
    VirtualFileSystem vfs;
    vfs.mount("", old_disk);
    vfs.mount("", new_disk);

    // bundler asks in mount order and stops at the entry it finds removed.
    EXPECT_EQ(vfs.last_write_time("a.xml"), 100u);

    const ScopedFlavor quiltmake(Flavor::quiltmake);
    // quiltmake asks the newest mount first, so a.xml gets new_disk's time of 300.
    EXPECT_EQ(vfs.last_write_time("a.xml"), 300u);
    EXPECT_EQ(vfs.full_path("A.xml"), "listed:a.xml");
    EXPECT_TRUE(vfs.exists("a.xml"));
    // The free functions give the same answers as vfs here.
    EXPECT_TRUE(file_exists("a.xml"));
    EXPECT_EQ(system_path("a.xml"), "/listed/a.xml");

    // b.xml exists only on the older mount, but the newer one has an entry for it.
    std::ostringstream errors;
    const ScopedDebugChannel error_channel(DebugChannel::error, errors);
    // new_disk's entry hides old_disk's b.xml: it does not exist and its time is 0, and neither
    // query writes to the error channel.
    EXPECT_FALSE(vfs.exists("b.xml"));
    EXPECT_EQ(vfs.last_write_time("b.xml"), 0u);
    EXPECT_EQ(errors.str(), "");
    // For a hidden path, system_path and full_path return the path unchanged, and each writes one
    // line on the error channel.
    EXPECT_EQ(vfs.system_path("b.xml"), "b.xml");
    EXPECT_EQ(vfs.full_path("b.xml"), "b.xml");
    const std::string reported =
        "[VirtualFileSystem] system_path() for non-existing file.\n"
        "[VirtualFileSystem] full_path() for non-existing file.\n";
    EXPECT_EQ(errors.str(), reported);

    // A path that no mount serves comes back unchanged, without a word.
    EXPECT_EQ(vfs.system_path("c.xml"), "c.xml");
    EXPECT_EQ(errors.str(), reported);
}

void set_write_time(const std::filesystem::path& path, std::time_t seconds) {
    // Access and modification times are both set to whole seconds with zero nanoseconds.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AtlasFileTimes, OlderThanNeedsBothFilesAndAnEarlierTime) {
    TempDir scratch;
    const auto a = scratch.write_file("a", "a");
    const auto b = scratch.write_file("b", "b");
    const auto same = scratch.write_file("same", "s");
    set_write_time(a, 1000000);
    set_write_time(b, 2000000);
    set_write_time(same, 1000000);
    const std::string missing = (scratch / "missing").string();

    // The comparison is strict: equal times give false, and a missing file on either side gives
    // false rather than an error.
    EXPECT_TRUE(is_file_older_than(a.string(), b.string()));
    EXPECT_FALSE(is_file_older_than(b.string(), a.string()));
    EXPECT_FALSE(is_file_older_than(a.string(), same.string()));
    EXPECT_FALSE(is_file_older_than(missing, b.string()));
    EXPECT_FALSE(is_file_older_than(a.string(), missing));

    // The test program itself is newer than a file of 1970, older than one of 2100.
    EXPECT_FALSE(is_exe_older_than(a.string()));
    set_write_time(b, 4102444800);
    EXPECT_TRUE(is_exe_older_than(b.string()));
}

}  // namespace
}  // namespace ost
