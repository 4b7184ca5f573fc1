// Output paths walked one name at a time reach what the system reaches where nothing is
// refused: links in the folder part and at the last name, ".", ".." after a link,
// chains of links up to the system's limit, long paths and names that are not UTF-8.
// Folders made and files removed at such paths are those that mkdir and unlink would
// make and remove.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/path_changes.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Makes a folder the current one while it lives.
class CurrentFolder {
public:
    // The previous folder is read before the change, so the destructor can go back to it; copying
    // is deleted so only one object restores it, once.
    explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentFolder() { fs::current_path(previous_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    fs::path previous_;
};

// Writes the six bytes of "walked" through an OutputFile and commits them. Returns the DiskError's
// message, or "written" when the commit returns; any other exception passes through to the test.
std::string write_output(const std::string& path)
{
    try {
        ost::OutputFile output("out", path, ost::OutputSync::none);
        output.archive().checked_write("walked", 6);
        output.commit();
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "written";
}

// One walk to check: a case with an empty `lands` expects the write to fail, and `failure` need
// only appear somewhere in the message.
struct WalkCase {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string path;    // relative to the test folder, which is the current folder
    std::string lands;   // where the bytes land, relative to it; empty when the write fails
    std::string failure;  // part of the failure's message
};

// A chain of `count` links in "chain", each to the next, the last to "real/out.bin".
void chain_of_links(const TempDir& temp, int count)
{
    temp.make_directory("chain");
    for (int link = 0; link < count; ++link) {
        // The chain is resolved relative to the "chain" folder. With count 3: chain/0 holds "1",
        // chain/1 holds "2", and chain/2 holds "../real/out.bin", which leads up out of "chain"
        // into real/out.bin.
        const std::string next = link + 1 == count ? "../real/out.bin" : std::to_string(link + 1);
        fs::create_symlink(next, temp / "chain" / std::to_string(link));
    }
}

std::vector<WalkCase> walk_cases()
{
    // 25 names of 200 bytes, each with a slash, give a folder part of 5025 bytes before "out.bin"
    // is added. The setup and the reading both walk this path one name at a time.
    const std::string long_name(200, 'n');
    std::string long_path;
    for (int depth = 0; depth < 25; ++depth) long_path += long_name + "/";
    return {
        {"'.' and '..' in a relative path", [](const TempDir& temp) { temp.make_directory("a/b"); },
         "a/./b/../b/out.bin", "a/b/out.bin", {}},
        {"a link in the folder part, by a relative text",
         [](const TempDir& temp) {
             temp.make_directory("real");
             // The link's text "real" is resolved from the folder the link sits in, which is the
             // test folder.
             fs::create_directory_symlink("real", temp / "linked");
         },
         "linked/out.bin", "real/out.bin", {}},
        {"a link in the folder part, by an absolute text",
         [](const TempDir& temp) {
             temp.make_directory("real");
             fs::create_directory_symlink(temp / "real", temp / "linked");
         },
         "linked/out.bin", "real/out.bin", {}},
        {"'..' after a link goes up from where the link leads",
         [](const TempDir& temp) {
             temp.make_directory("real/deep");
             // With linked leading to real/deep, "linked/../out.bin" must go up from real/deep to
             // real. Dropping "linked/.." as text would instead reach the test folder.
             fs::create_directory_symlink("real/deep", temp / "linked");
         },
         "linked/../out.bin", "real/out.bin", {}},
        {"a link's text that climbs out of its own folder",
         [](const TempDir& temp) {
             temp.make_directory("real");
             temp.make_directory("links");
             // The text is resolved from "links", not from the current folder, so it reaches
             // real/target.bin.
             fs::create_symlink("../real/target.bin", temp / "links/out.bin");
         },
         "links/out.bin", "real/target.bin", {}},
        {"the writer's own dangling link at the last name", [](const TempDir& temp) {
             temp.make_directory("real");
             // Writing through the dangling link must create its target, real/made.bin, and not
             // replace the link.
             fs::create_symlink("real/made.bin", temp / "dangling.bin");
         },
         "dangling.bin", "real/made.bin", {}},
        {"a chain of as many links as the system follows", [](const TempDir& temp) {
             temp.make_directory("real");
             // The pair of cases brackets the limit: 40 links are followed, and 41 must fail with
             // the loop error.
             chain_of_links(temp, 40);
         },
         "chain/0", "real/out.bin", {}},
        {"one link more than the system follows", [](const TempDir& temp) {
             temp.make_directory("real");
             chain_of_links(temp, 41);
         },
         "chain/0", {}, "Too many levels of symbolic links"},
        {"a link loop", [](const TempDir& temp) { fs::create_symlink("loop.bin", temp / "loop.bin"); }, "loop.bin", {},
         "Too many levels of symbolic links"},
        {"a link loop in the folder part", [](const TempDir& temp) { fs::create_symlink("loop", temp / "loop"); },
         "loop/out.bin", {}, "Too many levels of symbolic links"},
        {"a folder that is missing", [](const TempDir&) {}, "missing/out.bin", {}, "error code 0x3"},
        {"a file as a folder", [](const TempDir& temp) { temp.write_file("file", ""); }, "file/out.bin", {},
         "error code 0x3"},
        {"a link to a folder named with a trailing '/'",
         [](const TempDir& temp) {
             temp.make_directory("real");
             fs::create_directory_symlink("real", temp / "linked");
         },
         "linked/", {}, "a folder of that name is in the way"},
        {"a path longer than the system takes at once", [long_name](const TempDir& temp) {
             // Each level is made and opened relative to the one above, so no single call is given
             // a path longer than the system accepts.
             int at = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             for (int depth = 0; depth < 25 && at >= 0; ++depth) {
                 ASSERT_EQ(::mkdirat(at, long_name.c_str(), 0755), 0) << std::strerror(errno);
                 const int next = ::openat(at, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                 ::close(at);
                 // The previous descriptor is closed first, so at most two are open at once. A
                 // failed openat leaves -1, which ends the loop and trips the assertion below.
                 at = next;
             }
             ASSERT_GE(at, 0);
             ::close(at);
         },
         long_path + "out.bin", long_path + "out.bin", {}},
        {"names that are not UTF-8",
         [](const TempDir& temp) {
             // The names are raw bytes. The write must pass them through unchanged, landing in the
             // link's target folder under the same last name.
             temp.make_directory("\xff\xfe");
             fs::create_symlink("\xff\xfe", temp / "\x80link");
         },
         "\x80link/\xc3(.bin", "\xff\xfe/\xc3(.bin", {}},
    };
}

// Reads a file whose path may be longer than the system takes at once.
std::string read_by_steps(const fs::path& folder, const std::string& relative)
{
    // Opens each folder name in turn with openat, dropping that name and its slash from `rest`.
    // Whatever follows the last slash is opened as the file.
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string rest = relative;
    for (std::size_t slash; at >= 0 && (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
        const int next = ::openat(at, rest.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    // A missing folder and a missing file give different markers, so a failed comparison shows
    // which step failed.
    if (at < 0) return "(no folder)";
    const int file = ::openat(at, rest.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(at);
    if (file < 0) return "(no file)";
    // 64 bytes are enough for "walked". A failed read gives an empty string rather than a negative
    // length.
    char bytes[64] = {};
    const ssize_t got = ::read(file, bytes, sizeof bytes);
    ::close(file);
    return std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
}

}  // namespace

TEST(OutputWalk, PathsReachWhatTheSystemReaches)
{
    // Each case gets a fresh folder. `inside` is declared after `temp`, so it is destroyed first
    // and the old current folder is back before the temporary folder goes.
    for (const WalkCase& test : walk_cases()) {
        SCOPED_TRACE(test.name);
        TempDir temp;
        test.setup(temp);
        // The paths in the cases are relative, so the current folder must change before the write
        // and after the setup.
        const CurrentFolder inside(temp.path());
        const std::string result = write_output(test.path);
        // Failing cases check only the message; they do not look for bytes left on disk.
        if (test.lands.empty()) {
            EXPECT_NE(result.find(test.failure), std::string::npos) << result;
            continue;
        }
        EXPECT_EQ(result, "written");
        // The file is read one name at a time because `lands` may be the long path.
        EXPECT_EQ(read_by_steps(temp.path(), test.lands), "walked");
    }
}

namespace {

enum class Standing { folder, file, link, nothing };

Standing standing_at(const fs::path& path)
{
    struct stat info {};
    // lstat does not follow a final link, so a link reports as a link. Any lstat failure counts as
    // nothing.
    if (::lstat(path.c_str(), &info) != 0) return Standing::nothing;
    if (S_ISDIR(info.st_mode)) return Standing::folder;
    // Anything that is neither a folder nor a link, such as a pipe, counts as a file.
    return S_ISLNK(info.st_mode) ? Standing::link : Standing::file;
}

struct ChangeCase {
    const char* name;
    std::function<void(const TempDir&)> setup;
    bool make;         // the missing folders of the path made, else the file there removed
    std::string path;  // relative to the test folder, which is the current folder
    // Compared with PathChange::done: whether the folder was made or the file removed.
    bool done;
    std::vector<std::pair<std::string, Standing>> after;  // what stands where, afterwards
};

std::vector<ChangeCase> change_cases()
{
    // Shared by two cases; the last one captures it by copy and then adds its own link and file.
    const auto real_and_linked = [](const TempDir& temp) {
        temp.make_directory("real/deep");
        fs::create_directory_symlink("real", temp / "linked");
    };
    return {
        {"folders made through '.' and '..'", [](const TempDir& temp) { temp.make_directory("a/b"); }, true,
         "a/./b/../c/d", true, {{"a/c/d", Standing::folder}}},
        {"folders made through a link in the folder part", real_and_linked, true, "linked/town/walls", true,
         {{"real/town/walls", Standing::folder}}},
        {"no folder made in a link's text, as mkdir makes none",
         [](const TempDir& temp) {
             temp.make_directory("real");
             // The link leads to real/missing, which does not exist. Making "dangling/town" is
             // expected to report not done and create nothing at the link's target.
             fs::create_directory_symlink("real/missing", temp / "dangling");
         },
         true, "dangling/town", false, {{"real/missing", Standing::nothing}, {"dangling", Standing::link}}},
        {"a link at the last name removed itself",
         [](const TempDir& temp) {
             temp.write_file("real/target.bin", "kept");
             temp.make_directory("links");
             // Removing links/out.bin must remove the link itself and leave real/target.bin with
             // its contents.
             fs::create_symlink("../real/target.bin", temp / "links/out.bin");
         },
         false, "links/out.bin", true, {{"links/out.bin", Standing::nothing}, {"real/target.bin", Standing::file}}},
        {"a file removed through '..' after a link",
         [=](const TempDir& temp) {
             real_and_linked(temp);
             // "deeper/../gone.bin" goes up from real/deep to real, so real/gone.bin is removed.
             fs::create_directory_symlink("real/deep", temp / "deeper");
             temp.write_file("real/gone.bin", "gone");
         },
         false, "deeper/../gone.bin", true, {{"real/gone.bin", Standing::nothing}}},
    };
}

}  // namespace

TEST(OutputWalk, FoldersAreMadeAndFilesRemovedWhereTheSystemWould)
{
    for (const ChangeCase& test : change_cases()) {
        SCOPED_TRACE(test.name);
        TempDir temp;
        test.setup(temp);
        const CurrentFolder inside(temp.path());
        const ost::sys::PathChange change =
            test.make ? ost::sys::make_missing_folders(test.path) : ost::sys::remove_file(test.path);
        EXPECT_EQ(change.done, test.done);
        // No case here expects a refusal, even where nothing is done.
        EXPECT_EQ(change.refusal, "");
        // Each place is checked with lstat under the test folder, and the place is printed when
        // its standing differs.
        for (const auto& [place, standing] : test.after) EXPECT_EQ(standing_at(temp / place), standing) << place;
    }
}
