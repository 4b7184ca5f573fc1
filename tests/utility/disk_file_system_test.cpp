#include "ostrelx/utility/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

std::string read_all(ost::Archive& archive) {
    std::string bytes(archive.size(), '\0');
    const std::uint32_t count = archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    bytes.resize(count);
    return bytes;
}

// The engine's spelling of a path below a root: lower case, backslashes.
std::string engine_form(const fs::path& relative) {
    std::string text = relative.generic_string();
    for (char& c : text) c = (c == '/') ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> listed(ost::FileSystem& file_system, std::string_view directory, std::string_view pattern,
                                bool directories) {
    std::vector<std::string> names;
    file_system.list_dir(names, directory, pattern, directories);
    return names;
}

// A disk file system over "<tmp>/home/User/Game": a mixed-case absolute root.
class DiskFileSystemTest : public ::testing::Test {
protected:
    static constexpr const char* root_in_scratch = "home/User/Game";

    DiskFileSystemTest() : root((scratch / root_in_scratch).string()), disk(root) { fs::create_directories(root); }

    // Writes `bytes` to `relative` below the root, creating the missing parent folders.
    void write_in_root(const std::string& relative, std::string_view bytes) const {
        scratch.write_file(fs::path(root_in_scratch) / relative, bytes);
    }

    // "Mixed": a folder with every kind of name an engine path cannot read (case twins
    // of a file and of a directory, a name that is not UTF-8, a dangling link) beside
    // a plain file.
    void write_names_engine_paths_cannot_read() const {
        write_in_root("Mixed/Keep.txt", "k");
        write_in_root("Mixed/README.txt", "upper");
        write_in_root("Mixed/readme.txt", "lower");
        write_in_root("Mixed/Bad\xFF.txt", "b");
        write_in_root("Mixed/Data/x", "x");
        write_in_root("Mixed/data", "a file twin of a directory");
        fs::create_symlink("nowhere", root + "/Mixed/Gone.txt");
    }

    test_support::TempDir scratch;
    std::string root;
    ost::DiskFileSystem disk;
};

TEST(DiskFileSystemPaths, RootIsCanonicalAndKeepsItsLeadingSeparator) {
    const struct {
        const char* root;
        const char* expected_root;
    } cases[] = {
        {"C:/Work/", "c:\\work\\"}, {"C:/Data", "c:\\data\\"}, {"/home//User/Game", "\\home\\user\\game\\"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(ost::DiskFileSystem(c.root).root(), c.expected_root) << c.root;

    ost::DiskFileSystem disk("C:/Work/");
    std::uint64_t offset = 7;
    std::uint32_t size = 7;
    EXPECT_EQ(disk.system_path("a\\b.txt", &offset, &size), "c:\\work\\a\\b.txt");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_EQ(disk.system_path("a\\b.txt"), "c:\\work\\a\\b.txt");
    EXPECT_EQ(disk.full_path("A/b.TXT"), "A/b.TXT");
    EXPECT_FALSE(disk.is_read_only());
    EXPECT_FALSE(disk.has_entry("a\\b.txt"));
    EXPECT_FALSE(disk.is_removed("a\\b.txt"));
}

TEST_F(DiskFileSystemTest, FindsMixedCaseFilesThroughLowerCaseEnginePaths) {
    write_in_root("Data/Levels/Intro.XML", "<intro/>");
    EXPECT_TRUE(disk.exists("data\\levels\\intro.xml"));
    EXPECT_TRUE(disk.exists("data\\levels\\"));  // trailing separators are dropped first
    EXPECT_TRUE(disk.is_dir("data\\levels"));
    EXPECT_TRUE(disk.is_dir("data\\levels\\"));
    EXPECT_FALSE(disk.is_dir("data\\levels\\intro.xml"));
    EXPECT_FALSE(disk.is_dir("data\\levels\\intro.xml\\"));
    EXPECT_FALSE(disk.is_dir("data\\levels\\intro.xml\\deeper"));  // a file as a directory: not found
    EXPECT_FALSE(disk.exists("data\\levels\\outro.xml"));
    EXPECT_FALSE(disk.is_dir("missing\\dir"));

    ost::Archive archive = disk.open("data\\levels\\intro.xml", "r");
    EXPECT_EQ(archive.name(), "data\\levels\\intro.xml");
    EXPECT_EQ(read_all(archive), "<intro/>");

    // A file system without a root takes absolute paths in engine form.
    ost::DiskFileSystem no_root("");
    EXPECT_TRUE(no_root.exists(engine_form(root + "/data/levels/intro.xml")));
}

TEST_F(DiskFileSystemTest, ReadsWriteTimesAsFiletime) {
    write_in_root("Stamp.bin", "x");
    const struct {
        time_t seconds;
        long nanoseconds;
        std::uint64_t filetime;
    } cases[] = {
        {0, 0, 116444736000000000ULL},
        {1700000000, 123456789, 116444736000000000ULL + 1700000000ULL * 10000000ULL + 1234567ULL},
    };
    for (const auto& c : cases) {
        const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/Stamp.bin").c_str(), times, 0), 0);
        EXPECT_EQ(disk.last_write_time("stamp.bin"), c.filetime) << c.seconds;
    }
    EXPECT_EQ(disk.last_write_time("missing.bin"), 0u);
    EXPECT_EQ(disk.last_write_time("missing\\deeper.bin"), 0u);
}

TEST_F(DiskFileSystemTest, ListsEachPatternPieceInTurnSortedAndWithoutSvn) {
    for (const char* name : {"b.XML", "A.xml", "c.xmb", "x.txt", "both.xml"})
        write_in_root(std::string("Maps/") + name, "x");
    for (const char* name : {".svn", "Sub", "sub_b"}) fs::create_directories(root + "/Maps/" + name);
    write_in_root("Maps/.svn/entries", "x");

    EXPECT_EQ(listed(disk, "maps", "*.xml;*.xmb", false),
              (std::vector<std::string>{"A.xml", "b.XML", "both.xml", "c.xmb"}));
    // A name that matches two pieces is listed twice; empty pieces are dropped.
    EXPECT_EQ(listed(disk, "maps", "both.*;;*.xml", false),
              (std::vector<std::string>{"both.xml", "A.xml", "b.XML", "both.xml"}));
    EXPECT_EQ(listed(disk, "MAPS\\", "*", true), (std::vector<std::string>{"Sub", "sub_b"}));
    EXPECT_EQ(listed(disk, "maps", ".svn", true), std::vector<std::string>{});
    EXPECT_EQ(listed(disk, "maps\\missing", "*", false), std::vector<std::string>{});
    EXPECT_EQ(listed(disk, "maps\\x.txt", "*", false), std::vector<std::string>{});  // a file is no directory
    EXPECT_EQ(listed(disk, "", "*", true), std::vector<std::string>{"Maps"});
}

TEST_F(DiskFileSystemTest, OpensWithEachModeAsItsLettersSay) {
    write_in_root("Save/Hundred.bin", std::string(100, 'h'));

    {  // "a": the archive starts at the end with size 0, so writes append.
        ost::Archive archive = disk.open("save\\hundred.bin", "a");
        EXPECT_EQ(archive.size(), 0u);
        archive.checked_write("tail", 4);
        EXPECT_EQ(archive.size(), 4u);
    }
    EXPECT_EQ(read_file(root + "/Save/Hundred.bin"), std::string(100, 'h') + "tail");

    {  // "w": truncates the existing file, whatever case it was asked in.
        ost::Archive archive = disk.open("SAVE\\HUNDRED.BIN", "w");
        EXPECT_EQ(archive.size(), 0u);
        archive.checked_write("new", 3);
    }
    EXPECT_EQ(read_file(root + "/Save/Hundred.bin"), "new");

    {  // "r+": reads and writes an existing file in place.
        ost::Archive archive = disk.open("save\\hundred.bin", "r+");
        EXPECT_EQ(read_all(archive), "new");
        archive.checked_write("!", 1);
    }
    EXPECT_EQ(read_file(root + "/Save/Hundred.bin"), "new!");

    // "w" of a new file creates it in the directory's existing spelling; "a" likewise.
    disk.open("save\\fresh.bin", "w").checked_write("f", 1);
    disk.open("save\\appended.bin", "a").checked_write("a", 1);
    EXPECT_EQ(read_file(root + "/Save/fresh.bin"), "f");
    EXPECT_EQ(read_file(root + "/Save/appended.bin"), "a");
    EXPECT_TRUE(disk.exists("save\\fresh.bin"));

    // "c" and "rc" stream the file through the cache; the archive is bounded.
    const std::string big(200 * 1024 + 17, 'b');
    write_in_root("Save/Big.dat", big);
    for (const char* mode : {"c", "rc"}) {
        ost::Archive archive = disk.open("save\\big.dat", mode);
        EXPECT_EQ(archive.size(), big.size()) << mode;
        EXPECT_EQ(read_all(archive), big) << mode;
    }
}

TEST_F(DiskFileSystemTest, OpenOfAMissingFileRaisesTheFileStoreError) {
    try {
        disk.open("save\\missing.bin", "r");
        FAIL() << "no error";
    } catch (const ost::DiskError& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot open "), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("missing.bin"), std::string::npos) << error.what();
    }
    // No letter names a creation disposition: the system rejects the request.
    write_in_root("Plus.bin", "p");
    EXPECT_THROW(disk.open("plus.bin", "+"), ost::DiskError);
}

TEST_F(DiskFileSystemTest, MakesAndRemovesDirectoriesAndFiles) {
    EXPECT_TRUE(disk.make_dir("out"));
    EXPECT_FALSE(disk.make_dir("OUT"));  // exists already
    EXPECT_FALSE(disk.make_dir("missing\\out"));
    EXPECT_TRUE(disk.is_dir("out"));
    write_in_root("out/File.txt", "x");
    EXPECT_FALSE(disk.remove("out"));  // not empty
    EXPECT_TRUE(disk.remove("out\\file.txt"));
    EXPECT_FALSE(disk.remove("out\\file.txt"));
    EXPECT_TRUE(disk.remove("out\\"));
    EXPECT_FALSE(fs::exists(root + "/out"));
}

// Another user's link in a folder below the root that every user may write and that
// has the sticky bit is not followed to make a folder or remove a file: the refusal
// says why, and the folder that the link leads to stays as it was.
TEST_F(DiskFileSystemTest, MakesAndRemovesNothingThroughAnotherUsersLinkInASharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    fs::permissions(scratch.path(), fs::perms(0755));
    scratch.write_file("private/kept.txt", "root's");
    write_in_root("shared/.keep", "");
    fs::permissions(root + "/shared", fs::perms(01777));
    fs::create_directory_symlink(scratch / "private", root + "/shared/link");
    ASSERT_EQ(::lchown((root + "/shared/link").c_str(), 65534, 65534), 0);
    for (const auto& [change, action] :
         {std::pair<std::string, std::function<bool()>>{"Cannot create directory shared\\link\\made",
                                                          [&] { return disk.make_dir("shared\\link\\made"); }},
          {"Cannot delete shared\\link\\kept.txt", [&] { return disk.remove("shared\\link\\kept.txt"); }}}) {
        SCOPED_TRACE(change);
        try {
            action();
            ADD_FAILURE() << "not refused";
        } catch (const ost::DiskError& error) {
            EXPECT_NE(std::string(error.what()).find(change + ": its path goes through another user's link 'link'"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(read_file(scratch / "private/kept.txt"), "root's");
    EXPECT_FALSE(fs::exists(scratch / "private/made"));
}

TEST_F(DiskFileSystemTest, RefusesRelativePathsThatClimbWithDotDot) {
    scratch.write_file("home/User/Secret.txt", "secret");
    write_in_root("Inside/Kept.txt", "kept");
    const std::string climbing = "..\\secret.txt";
    EXPECT_FALSE(disk.exists(climbing));
    EXPECT_FALSE(disk.is_dir(".."));
    EXPECT_EQ(disk.last_write_time(climbing), 0u);
    EXPECT_FALSE(disk.open(climbing, "r").has_store());
    EXPECT_FALSE(disk.open("inside\\..\\..\\secret.txt", "w").has_store());
    EXPECT_FALSE(disk.remove(climbing));
    EXPECT_FALSE(disk.make_dir("..\\made"));
    EXPECT_EQ(listed(disk, "..", "*", false), std::vector<std::string>{});
    EXPECT_EQ(listed(disk, "inside", "..\\*", false), std::vector<std::string>{});
    ost::remove_directory_tree(disk, "..");
    EXPECT_EQ(read_file(scratch / "home/User/Secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(scratch / "home/made"));
    // Names that merely start with dots are names.
    write_in_root("Inside/..data", "d");
    EXPECT_TRUE(disk.exists("inside\\..data"));
}

TEST_F(DiskFileSystemTest, RemovingATreeNeverDescendsThroughALink) {
    scratch.write_file("Outside/Precious/Keep.txt", "keep");
    write_in_root("Tree/A/B/Deep.txt", "x");
    write_in_root("Tree/Top.txt", "x");
    fs::create_directory_symlink(scratch / "Outside", root + "/Tree/A/LinkOut");
    fs::create_symlink(scratch / "Outside/Precious/Keep.txt", root + "/Tree/FileLink");
    fs::create_symlink(root + "/nowhere", root + "/Tree/Dangling");
    fs::create_directory_symlink(scratch / "Outside", root + "/TopLink");

    ost::remove_directory_tree(disk, "tree");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/Tree")));

    // A link given as the tree itself is removed as a link.
    ost::remove_directory_tree(disk, "toplink");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/TopLink")));

    EXPECT_EQ(read_file(scratch / "Outside/Precious/Keep.txt"), "keep");
}

class SkippedNameLog : public ost::SkippedNameReporter {
public:
    void skipped(const ost::SkippedName& name) override { messages.push_back(name.message()); }
    std::vector<std::string> messages;
};

// Each name the engine cannot read is left out of the listing it belongs to and
// reported there once, naming the file; the listing goes on with the rest.
TEST_F(DiskFileSystemTest, ListingsReportAndLeaveOutNamesEnginePathsCannotRead) {
    write_names_engine_paths_cannot_read();

    SkippedNameLog log;
    disk.set_skipped_name_reporter(&log);
    EXPECT_EQ(listed(disk, "mixed", "*", false), (std::vector<std::string>{"data", "Keep.txt", "readme.txt"}));
    const std::string folder = root + "/Mixed/";
    EXPECT_EQ(log.messages, (std::vector<std::string>{
                                "Skipped " + folder + "Bad\\xFF.txt: name is not valid UTF-8",
                                "Skipped " + folder + "Gone.txt: dangling symbolic link",
                                "Skipped " + folder + "README.txt: name differs only in case from readme.txt",
                            }));
    log.messages.clear();
    EXPECT_EQ(listed(disk, "mixed", "*", true), std::vector<std::string>{});
    EXPECT_EQ(log.messages, std::vector<std::string>{"Skipped " + folder + "Data: name differs only in case from data"});

    // What is listed is what an engine path reads.
    ost::Archive readme = disk.open("mixed\\readme.txt", "r");
    EXPECT_EQ(read_all(readme), "lower");

    // Without a reporter the names are left out all the same.
    disk.set_skipped_name_reporter(nullptr);
    EXPECT_EQ(listed(disk, "mixed", "*", false).size(), 3u);
}

// One reading of a directory for both kinds gives what a listing of the files and
// then one of the directories give: the same names, and the skipped names of all the
// files before those of the directories, whatever the pattern pieces.
TEST_F(DiskFileSystemTest, ListingFilesAndDirectoriesAtOnceMatchesTwoListings) {
    write_names_engine_paths_cannot_read();
    write_in_root("Mixed/Docs/x", "x");
    write_in_root("Mixed/Dir\xFE/x", "x");
    write_in_root("Mixed/.svn/x", "x");
    fs::create_symlink("Docs", root + "/Mixed/DocLink");

    for (const std::string pattern : {"*", "*.txt;d*", "*.none"}) {
        SCOPED_TRACE(pattern);
        SkippedNameLog separate_log;
        disk.set_skipped_name_reporter(&separate_log);
        const std::vector<std::string> files = listed(disk, "mixed", pattern, false);
        const std::vector<std::string> directories = listed(disk, "mixed", pattern, true);

        SkippedNameLog joint_log;
        disk.set_skipped_name_reporter(&joint_log);
        std::vector<std::string> joint_files;
        std::vector<std::string> joint_directories;
        disk.list_files_and_dirs(joint_files, joint_directories, "mixed", pattern);
        EXPECT_EQ(joint_files, files);
        EXPECT_EQ(joint_directories, directories);
        EXPECT_EQ(joint_log.messages, separate_log.messages);
    }
    std::vector<std::string> files;
    std::vector<std::string> directories;
    disk.list_files_and_dirs(files, directories, "mixed\\missing", "*");
    EXPECT_TRUE(files.empty() && directories.empty());
}

// A directory held open tells about its entries by name what a stat of their whole
// paths tells, links followed; a name that is missing or holds a separator finds
// nothing, and a directory that cannot be opened finds nothing at all.
TEST_F(DiskFileSystemTest, AnOpenDirectoryLooksAtItsFilesByName) {
    write_in_root("Dir/File.bin", "12345");
    write_in_root("Dir/Sub/x", "x");
    fs::create_symlink("File.bin", root + "/Dir/Link");
    const ost::sys::OpenDirectory directory(root + "/Dir");
    ASSERT_TRUE(directory.is_open());
    for (const std::string name : {"File.bin", "Sub", "Link"}) {
        SCOPED_TRACE(name);
        const auto by_name = directory.details_of(name);
        const auto by_path = ost::sys::file_details(root + "/Dir/" + name);
        ASSERT_TRUE(by_name && by_path);
        EXPECT_EQ(by_name->is_directory, by_path->is_directory);
        EXPECT_EQ(by_name->is_regular, by_path->is_regular);
        EXPECT_EQ(by_name->is_readable, by_path->is_readable);
        EXPECT_EQ(by_name->size, by_path->size);
        EXPECT_EQ(by_name->identity, by_path->identity);
    }
    EXPECT_EQ(directory.details_of("Link")->size, 5u);
    EXPECT_FALSE(directory.details_of("missing"));
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_file_not_found);
    EXPECT_FALSE(directory.details_of("Sub/x"));
    EXPECT_FALSE(directory.details_of(""));

    const ost::sys::OpenDirectory missing(root + "/None");
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.details_of("File.bin"));
}

TEST_F(DiskFileSystemTest, RemovingATreeTakesTheNamesListingsLeaveOut) {
    write_in_root("Tree/A.txt", "A");
    write_in_root("Tree/a.txt", "a");
    write_in_root("Tree/Sub/Bad\xFF", "b");
    fs::create_symlink("nowhere", root + "/Tree/Sub/Gone");
    SkippedNameLog log;
    disk.set_skipped_name_reporter(&log);

    ost::remove_directory_tree(disk, "tree");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/Tree")));
    EXPECT_EQ(log.messages, std::vector<std::string>{});
    EXPECT_EQ(disk.skipped_name_reporter(), &log);
}

// A real tree of mixed-case names from the system's time-zone data, copied into the
// mixed-case root and worked on only through lower-case backslash paths.
TEST_F(DiskFileSystemTest, WorksOnACopiedZoneInfoTree) {
    const fs::path source = "/usr/share/zoneinfo";
    if (!fs::is_directory(source)) GTEST_SKIP() << "no time-zone data installed";
    const fs::path copy = root + "/ZoneInfo";
    fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Links that leave the tree (localtime -> /etc/localtime) are not ours to test with.
    std::vector<fs::path> leaving;
    for (const auto& entry : fs::recursive_directory_iterator(copy))
        if (entry.is_symlink() && fs::read_symlink(entry.path()).is_absolute()) leaving.push_back(entry.path());
    for (const fs::path& link : leaving) fs::remove(link);

    std::size_t files_checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        const std::string path = "zoneinfo\\" + engine_form(fs::relative(entry.path(), copy));
        ASSERT_TRUE(disk.exists(path)) << path;
        ost::Archive archive = disk.open(path, "r");
        ASSERT_EQ(read_all(archive), read_file(entry.path())) << path;
        ++files_checked;
    }
    EXPECT_GT(files_checked, 100u);

    // Listing: the real names, in listing order; directory links count as directories.
    std::vector<std::string> expected_files;
    for (const auto& entry : fs::directory_iterator(copy / "America"))
        if (!entry.is_directory()) expected_files.push_back(entry.path().filename().string());
    std::sort(expected_files.begin(), expected_files.end(), ost::sys::comes_before_in_listing);
    EXPECT_EQ(listed(disk, "zoneinfo\\america", "*", false), expected_files);
    const std::vector<std::string> new_names = listed(disk, "zoneinfo\\america", "new_*", false);
    EXPECT_NE(std::find(new_names.begin(), new_names.end(), "New_York"), new_names.end());
    const std::vector<std::string> posix_dirs = listed(disk, "zoneinfo\\posix", "*", true);
    EXPECT_NE(std::find(posix_dirs.begin(), posix_dirs.end(), "America"), posix_dirs.end());

    ost::Archive streamed = disk.open("zoneinfo\\europe\\paris", "c");
    EXPECT_EQ(read_all(streamed), read_file(copy / "Europe/Paris"));

    ost::remove_directory_tree(disk, "zoneinfo");
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    EXPECT_FALSE(disk.exists("zoneinfo"));
    EXPECT_TRUE(fs::exists(source / "Europe/Paris"));
}

}  // namespace
