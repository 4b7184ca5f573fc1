#include "ostrelx/platform/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/path_changes.h"
#include "ostrelx/platform/system_error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) { test_support::write_file(path, "x"); }

// Moves a directory's modification time somewhere it has never been, as a change
// made by another program in a later tick of the file-system clock would.
void bump_modification_time(const std::string& directory, long seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
}

class HostPathTest : public ::testing::Test {
protected:
    void SetUp() override { scratch.write_file("Data/Levels/Intro.XML", "x"); }

    // A path below the scratch folder in engine form: backslashes, so every lookup
    // below it is one the translator has to make.
    std::string engine(const std::string& relative = {}) const {
        std::string result = root + "\\" + relative;
        for (char& c : result)
            if (c == '/') c = '\\';
        return result;
    }

    test_support::TempDir scratch;
    const std::string root = scratch.path().string();
};

TEST_F(HostPathTest, ResolvesEachExistingComponentWhateverItsCase) {
    const struct {
        std::string engine_path;
        std::string expected;
    } cases[] = {
        {engine("data\\levels\\intro.xml"), root + "/Data/Levels/Intro.XML"},
        {engine("DATA\\LEVELS\\INTRO.XML"), root + "/Data/Levels/Intro.XML"},
        // Runs of mixed separators collapse; a trailing separator stays.
        {engine("\\\\data//levels/\\"), root + "/Data/Levels/"},
        // Below the first missing component every name keeps its given spelling.
        {engine("data\\New\\levels\\intro.xml"), root + "/Data/New/levels/intro.xml"},
        {engine("data\\levels\\outro.xml"), root + "/Data/Levels/outro.xml"},
    };
    for (const auto& c : cases) EXPECT_EQ(ost::sys::host_path(c.engine_path), c.expected) << c.engine_path;
}

TEST(HostPath, KeepsTheShapeOfAbsoluteAndRelativePaths) {
    const struct {
        std::string engine_path;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"\\", "/"},
        {"\\..", "/"},
        {"/..\\..\\tmp", "/tmp"},
        {"\\\\tmp", "/tmp"},
        {"no_such_dir_here\\x", "no_such_dir_here/x"},
        {"..\\no_such_dir_here", "../no_such_dir_here"},
    };
    for (const auto& c : cases) EXPECT_EQ(ost::sys::host_path(c.engine_path), c.expected) << c.engine_path;
}

TEST_F(HostPathTest, PrefersTheExactNameThenTheFirstInListingOrder) {
    const std::string levels = root + "/Data/Levels/";
    touch(levels + "intro.xml");
    touch(levels + "INTRO.xml");
    EXPECT_EQ(ost::sys::host_path(engine("data\\levels\\intro.xml")), levels + "intro.xml");
    EXPECT_EQ(ost::sys::host_path(engine("data\\levels\\Intro.XML")), levels + "Intro.XML");
    // No exact match: of the three variants, "INTRO.xml" has the smallest bytes.
    EXPECT_EQ(ost::sys::host_path(engine("data\\levels\\intro.XML")), levels + "INTRO.xml");
}

TEST_F(HostPathTest, SeesTheLayersOwnCreatesAndRemovesAtOnce) {
    const std::string data = root + "/Data";
    const std::string asked = engine("data\\saves");
    const std::string other = engine("data\\notes.txt");
    bump_modification_time(data, 1000);
    EXPECT_EQ(ost::sys::host_path(asked), data + "/saves");  // the listing of Data is cached now

    // The layer's own changes go into the cached listing: the answers follow them
    // with the directory as it is, and with its time put back (two changes within
    // one tick of the file-system clock leave it unchanged).
    for (const bool time_put_back : {false, true}) {
        SCOPED_TRACE(time_put_back);
        ASSERT_TRUE(ost::sys::make_folder(data + "/Saves"));
        if (time_put_back) bump_modification_time(data, 1000);
        EXPECT_EQ(ost::sys::host_path(asked), data + "/Saves");
        EXPECT_EQ(ost::sys::host_path(other), data + "/notes.txt");
        ASSERT_TRUE(ost::sys::remove_empty_directory(data + "/Saves"));
        if (time_put_back) bump_modification_time(data, 1000);
        EXPECT_EQ(ost::sys::host_path(asked), data + "/saves");
        EXPECT_EQ(ost::sys::host_path(engine("data\\levels\\intro.xml")), data + "/Levels/Intro.XML");
    }
}

// A rename the layer reports goes into the cached listing at once, with the
// directory's time put back as two changes within one tick leave it.
TEST_F(HostPathTest, TakesInTheLayersOwnRenamesAtOnce) {
    const std::string data = root + "/Data";
    touch(data + "/Old.TXT");
    bump_modification_time(data, 1000);
    ASSERT_EQ(ost::sys::host_path(engine("data\\old.txt")), data + "/Old.TXT");  // the listing is cached now

    ASSERT_EQ(::rename((data + "/Old.TXT").c_str(), (data + "/New.TXT").c_str()), 0);
    bump_modification_time(data, 1000);
    ost::sys::note_entry_renamed(data + "/Old.TXT", data + "/New.TXT");
    EXPECT_EQ(ost::sys::host_path(engine("data\\new.txt")), data + "/New.TXT");
    EXPECT_EQ(ost::sys::host_path(engine("data\\old.txt")), data + "/old.txt");
}

TEST_F(HostPathTest, NoticesChangesMadeBehindItsBack) {
    const std::string data = root + "/Data";
    const std::string asked = engine("data\\readme.txt");
    bump_modification_time(data, 1000);
    EXPECT_EQ(ost::sys::host_path(asked), data + "/readme.txt");

    touch(data + "/ReadMe.TXT");
    bump_modification_time(data, 2000);
    EXPECT_EQ(ost::sys::host_path(asked), data + "/ReadMe.TXT");

    fs::rename(data + "/ReadMe.TXT", data + "/README.txt");
    bump_modification_time(data, 3000);
    EXPECT_EQ(ost::sys::host_path(asked), data + "/README.txt");
}

// Names found as given are taken from the cached listings and proved with one lstat
// of the whole path; names spelled another way rest on their directory's listing.
// Either must notice a change anywhere on the path.
TEST_F(HostPathTest, NoticesRenamesAndRemovalsAnywhereOnThePath) {
    const std::string levels = root + "/Data/Levels";
    touch(levels + "/intro.xml");
    const std::string exact = engine("Data\\Levels\\intro.xml");
    const std::string folded = engine("data\\levels\\intro.xml");
    bump_modification_time(root, 1000);
    bump_modification_time(root + "/Data", 1000);
    bump_modification_time(levels, 1000);
    EXPECT_EQ(ost::sys::host_path(exact), levels + "/intro.xml");
    EXPECT_EQ(ost::sys::host_path(folded), levels + "/intro.xml");

    // The exact name goes; its case variant is left.
    ASSERT_EQ(::unlink((levels + "/intro.xml").c_str()), 0);
    bump_modification_time(levels, 2000);
    EXPECT_EQ(ost::sys::host_path(exact), levels + "/Intro.XML");
    EXPECT_EQ(ost::sys::host_path(folded), levels + "/Intro.XML");

    // A directory above it changes its case.
    fs::rename(root + "/Data", root + "/DATA");
    bump_modification_time(root, 2000);
    EXPECT_EQ(ost::sys::host_path(exact), root + "/DATA/Levels/Intro.XML");
    EXPECT_EQ(ost::sys::host_path(folded), root + "/DATA/Levels/Intro.XML");

    // The directory that holds it is replaced by another one, listed for the first time.
    fs::rename(root + "/DATA/Levels", root + "/DATA/old");
    fs::create_directory(root + "/DATA/LEVELS");
    touch(root + "/DATA/LEVELS/INTRO.xml");
    bump_modification_time(root + "/DATA", 3000);
    EXPECT_EQ(ost::sys::host_path(exact), root + "/DATA/LEVELS/INTRO.xml");
    EXPECT_EQ(ost::sys::host_path(folded), root + "/DATA/LEVELS/INTRO.xml");
}

// The caller's own call is the proof of a name found as given. When that call fails
// on an answer from a listing that went out of date, the path is resolved afresh and
// the call made once more; a failure on a proved answer is not repeated.
TEST_F(HostPathTest, UsedByTheCallersCallWhichProvesOrRetries) {
    const std::string levels = root + "/Data/Levels";
    std::vector<std::string> calls;
    const auto stat_call = [&calls](const std::string& os_path) {
        calls.push_back(os_path);
        struct stat info {};
        return ::stat(os_path.c_str(), &info) == 0;
    };

    // In a folder not listed yet the call is tried on the name as given first; when
    // it fails there, the folder's listing gives the name's spelling on disk.
    scratch.write_file("Data/Music/Theme.OGG", "x");
    // The folders above it are listed as they are now, whatever earlier lookups cached.
    ASSERT_EQ(ost::sys::host_path(engine("Data\\Music")), root + "/Data/Music");
    EXPECT_EQ(ost::sys::host_path_used_by(engine("Data\\Music\\theme.ogg"), stat_call),
              root + "/Data/Music/Theme.OGG");
    EXPECT_EQ(calls, (std::vector<std::string>{root + "/Data/Music/theme.ogg", root + "/Data/Music/Theme.OGG"}));

    calls.clear();
    const std::string exact = engine("Data\\Levels\\Intro.XML");
    bump_modification_time(levels, 1000);
    ASSERT_EQ(ost::sys::host_path(exact), levels + "/Intro.XML");  // the listings are cached now

    EXPECT_EQ(ost::sys::host_path_used_by(exact, stat_call), levels + "/Intro.XML");
    EXPECT_EQ(calls, std::vector<std::string>{levels + "/Intro.XML"});

    // Behind its back the name changes case: whether the cached answer is tried and
    // fails first or the changed listing is seen at once, the fresh answer holds and
    // the caller's last call is made on it.
    calls.clear();
    fs::rename(levels + "/Intro.XML", levels + "/INTRO.xml");
    bump_modification_time(levels, 2000);
    EXPECT_EQ(ost::sys::host_path_used_by(exact, stat_call), levels + "/INTRO.xml");
    ASSERT_FALSE(calls.empty());
    EXPECT_LE(calls.size(), 2u);
    EXPECT_EQ(calls.back(), levels + "/INTRO.xml");

    // A missing name rests on its directory's checked listing: no call is made, and the
    // error is the one a failed call would leave. So does a name below a missing one.
    calls.clear();
    ost::sys::set_last_error(0);
    EXPECT_EQ(ost::sys::host_path_used_by(engine("data\\levels\\none.xml"), stat_call), levels + "/none.xml");
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_file_not_found);
    EXPECT_EQ(ost::sys::host_path_used_by(engine("data\\none\\intro.xml"), stat_call), root + "/Data/none/intro.xml");
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_path_not_found);
    EXPECT_TRUE(calls.empty());
}

TEST_F(HostPathTest, ResolvesConsistentlyWhileOtherThreadsCreateAndRemove) {
    const std::string data = root + "/Data";
    const std::string expected = data + "/Levels/Intro.XML";
    std::atomic<bool> readers_done{false};
    std::atomic<int> wrong{0};

    std::thread changer([&] {
        for (int round = 0; !readers_done; ++round) {
            const std::string name = data + "/Dir" + std::to_string(round % 7);
            ost::sys::make_folder(name);
            ost::sys::remove_empty_directory(name);
        }
    });
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            for (int lookup = 0; lookup < 300; ++lookup) {
                if (ost::sys::host_path(engine("data\\levels\\intro.xml")) != expected) ++wrong;
                ost::sys::host_path(engine("data\\dir3\\x"));
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    readers_done = true;
    changer.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(HostPathTest, ListsSortedMatchesCaseInsensitivelyAndLeavesOutBackslashNames) {
    const std::string levels = root + "/Data/Levels/";
    for (const char* name : {"b_2.xml", "B1.XML", "a.xml", "Zed.xmb", "back\\slash.xml"}) touch(levels + name);
    fs::create_directory(levels + "Sub.xml");

    std::vector<ost::sys::DirectoryEntry> entries;
    ASSERT_TRUE(ost::sys::list_directory(levels, "*.xml", entries));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name + (entry.is_directory ? "/" : ""));
    // '_' (0x5F) sorts after the upper-cased letters, so "B1.XML" comes before "b_2.xml".
    EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "B1.XML", "b_2.xml", "Intro.XML", "Sub.xml/"}));

    EXPECT_FALSE(ost::sys::list_directory(levels + "missing", "*", entries));
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_file_not_found);
    EXPECT_FALSE(ost::sys::list_directory(levels + "missing/deeper", "*", entries));
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_path_not_found);
}

// The names engine paths cannot read are listed with their problem, in listing
// order like the rest, and the pattern still picks what is listed.
TEST_F(HostPathTest, ListingFlagsDanglingLinksCaseTwinsAndNamesThatAreNotUtf8) {
    const std::string folder = root + "/Mixed/";
    fs::create_directory(folder);
    for (const char* name : {"A.txt", "a.txt", "B.TXT", "b.Txt", "ok.txt", "caf\xC3\xA9.txt", "bad\xFFname.txt",
                             "over\xC0\xAFlong.txt", "surrogate\xED\xA0\x80.txt"})
        touch(folder + name);
    fs::create_directory(folder + "Sub");
    fs::create_directory(folder + "SUB");
    ASSERT_EQ(::symlink("nowhere", (folder + "gone.txt").c_str()), 0);
    ASSERT_EQ(::symlink("loop.txt", (folder + "loop.txt").c_str()), 0);
    ASSERT_EQ(::symlink("Sub", (folder + "toSub").c_str()), 0);

    std::vector<ost::sys::DirectoryEntry> entries;
    ASSERT_TRUE(ost::sys::list_directory(folder, "*", entries));
    using ost::sys::NameProblem;
    const struct {
        std::string name;
        bool is_directory;
        NameProblem problem;
        std::string reached_name;
    } expected[] = {
        // Engine paths are lower case: "a.txt" is the one they reach, though listed second.
        {"A.txt", false, NameProblem::case_twin, "a.txt"},
        {"a.txt", false, NameProblem::none, ""},
        // With no lower-case spelling, the first in listing order is reached.
        {"B.TXT", false, NameProblem::none, ""},
        {"b.Txt", false, NameProblem::case_twin, "B.TXT"},
        {"bad\xFFname.txt", false, NameProblem::not_utf8, ""},
        {"caf\xC3\xA9.txt", false, NameProblem::none, ""},
        {"gone.txt", false, NameProblem::dangling_link, ""},
        {"loop.txt", false, NameProblem::dangling_link, ""},
        {"ok.txt", false, NameProblem::none, ""},
        {"over\xC0\xAFlong.txt", false, NameProblem::not_utf8, ""},
        {"SUB", true, NameProblem::none, ""},
        {"Sub", true, NameProblem::case_twin, "SUB"},
        {"surrogate\xED\xA0\x80.txt", false, NameProblem::not_utf8, ""},
        {"toSub", true, NameProblem::none, ""},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name) << i;
        EXPECT_EQ(entries[i].is_directory, expected[i].is_directory) << expected[i].name;
        EXPECT_EQ(entries[i].problem, expected[i].problem) << expected[i].name;
        EXPECT_EQ(entries[i].reached_name, expected[i].reached_name) << expected[i].name;
    }

    // Twins are told by the whole directory, even when the pattern lets one through.
    entries.clear();
    ASSERT_TRUE(ost::sys::list_directory(folder, "a.*", entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].problem, NameProblem::case_twin);
    EXPECT_EQ(entries[1].problem, NameProblem::none);
}

TEST(Utf8Names, TellsWellFormedNamesAndEscapesTheRest) {
    const struct {
        std::string text;
        bool valid;
        std::string escaped;
    } cases[] = {
        {"", true, ""},
        {"plain.txt", true, "plain.txt"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
        {"a\xFF" "b", false, "a\\xFFb"},
        {"\x80", false, "\\x80"},                          // a continuation byte alone
        {"\xC3", false, "\\xC3"},                          // a sequence cut short
        {"\xC3(", false, "\\xC3("},                        // a lead byte without its continuation
        {"\xC0\xAF", false, "\\xC0\\xAF"},              // overlong '/'
        {"\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},  // overlong, three bytes
        {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},  // a surrogate
        {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ost::sys::is_valid_utf8(c.text), c.valid) << c.escaped;
        EXPECT_EQ(ost::sys::escape_invalid_utf8(c.text), c.escaped);
    }
}

// For display, control characters are escaped byte by byte too; other text stays.
TEST(Utf8Names, EscapesControlCharactersForDisplay) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC", "caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC"},  // U+00A0 is no control
        {"esc\x1B[2J", "esc\\x1B[2J"},
        {std::string("nul\0tab\tlf\ndel\x7F", 15), "nul\\x00tab\\x09lf\\x0Adel\\x7F"},
        {"csi\xC2\x9B" "1m \xC2\x80", "csi\\xC2\\x9B1m \\xC2\\x80"},  // C1 controls, whole
        {"a\xFF" "b", "a\\xFFb"},
    };
    for (const auto& c : cases) EXPECT_EQ(ost::sys::escape_for_display(c.text), c.shown) << c.shown;
}

TEST(DirectoryStatus, ReadsTheWriteTimeAsFiletimeAndTellsLinks) {
    test_support::TempDir scratch;
    const std::string root = scratch.path().string();
    const std::string file = root + "/f";
    touch(file);
    const timespec times[2] = {{0, 0}, {1, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto status = ost::sys::file_status(file);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->is_directory);
    EXPECT_EQ(status->last_write_time, 116444736000000000ULL + 10000000ULL + 1234567ULL);

    ASSERT_EQ(::symlink(root.c_str(), (root + "/up").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
    const auto up = ost::sys::file_status(root + "/up");
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->is_directory);
    EXPECT_TRUE(up->is_symbolic_link);
    EXPECT_TRUE(ost::sys::file_status(root + "/dangling"));
    EXPECT_FALSE(ost::sys::file_status(root + "/missing"));
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_file_not_found);
}

}  // namespace
