/*
 * Checks the atlas tool's small helpers against fixed examples: path normalising, joining and
 * splitting, space trimming, number and duration text, directory creation and listing, whole-file
 * reading, and capture of the program's debug stream. The directory test builds its files inside a
 * TempDir, so each run starts from an empty folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "support/temp_dir.h"

namespace {

TEST(ToolHelpers, PathsAreNormalisedJoinedAndSplit) {
    const std::pair<const char*, const char*> normalised[] = {
        {"//Data/Textures//Sets/", "data/textures/sets"}, {"\\\\Data\\Textures\\\\Sets\\", "data/textures/sets"},
        {"", ""}, {"///", ""}, {"A//B", "a/b"}};
    // Both separator kinds count alike, runs of them collapse to one, leading and trailing ones
    // are dropped and letters are lower-cased, so "///" leaves an empty string.
    for (auto [path, expected] : normalised) EXPECT_EQ(normalise_path(path), expected) << path;

    // The join keeps exactly one '/' between the parts whichever side carries separators, and
    // backslashes become '/'; an empty part still gets the separator, as the two cases after it
    // pin.
    EXPECT_EQ(concat_path("c:/tex/", "/sets/a.tga"), "c:/tex/sets/a.tga");
    EXPECT_EQ(concat_path("c:\\tex\\", "\\sets\\a.tga"), "c:/tex/sets/a.tga");
    EXPECT_EQ(concat_path("tex", ""), "tex/");
    EXPECT_EQ(concat_path("", "a"), "/a");

    // The cut is at the last separator of either kind; a name with none comes back whole, and one
    // whose only separator leads gives an empty string.
    EXPECT_EQ(parent_directory("a/b/c.tga"), "a/b");
    EXPECT_EQ(parent_directory("a/b\\c.tga"), "a/b");
    EXPECT_EQ(parent_directory("c.tga"), "c.tga");
    EXPECT_EQ(parent_directory("/c.tga"), "");
}

TEST(ToolHelpers, TextAndDurations) {
    std::string text = "\t a b \t ";
    // Only space characters are trimmed, so the tabs at both ends survive while the trailing space
    // goes.
    trim_spaces(text);
    EXPECT_EQ(text, "\t a b \t");
    text = "  -b path  ";
    trim_spaces(text);
    EXPECT_EQ(text, "-b path");
    EXPECT_EQ(int_to_string(-120), "-120");
    // Fractions are dropped (59.999 gives 59 seconds) and zero parts are left out: 3725.9
    // truncates to 3725 = 3600 + 120 + 5, giving hours, minutes and seconds, while 3659 skips the
    // zero minutes.
    const std::pair<float, const char*> durations[] = {
        {0.7f, "less than 1 second"}, {1, "1 seconds"}, {59.999f, "59 seconds"}, {61, "1 minutes, 1 seconds"},
        {3600, "1 hours"}, {3659, "1 hours, 59 seconds"}, {3725.9f, "1 hours, 2 minutes, 5 seconds"},
        {7200, "2 hours"}};
    for (auto [seconds, expected] : durations) EXPECT_EQ(format_duration(seconds), expected) << seconds;
}

TEST(ToolHelpers, DirectoriesAreCreatedListedAndRead) {
    test_support::TempDir folder;
    const std::string root = folder.path().string();
    create_directories(root + "/out/a/b");
    // The same tree, spelled with backslashes and already present, is asked for a second time
    // before the check.
    create_directories(root + "\\out\\a\\b");
    struct stat status {};
    EXPECT_EQ(::stat((root + "/out/a/b").c_str(), &status), 0);

    folder.write_file("list/archive.tar.dds", "");
    folder.write_file("list/README", "");
    folder.write_file("list/b.tga", "");
    folder.make_directory("list/textures.old");
    // One entry is already in place, so the listing's results start at index 1: list_directory
    // appends and does not clear.
    std::vector<DirectoryEntry> entries(1);
    list_directory(root + "/list", entries, false, "*");
    ASSERT_EQ(entries.size(), 5u);  // appended after the entry already there
    EXPECT_EQ(entries[1].file_name, "archive.tar.dds");
    // Only the last dot splits stem from extension, so "archive.tar.dds" keeps ".tar" in its stem.
    EXPECT_EQ(entries[1].stem, "archive.tar");
    EXPECT_EQ(entries[1].extension, "dds");
    EXPECT_EQ(entries[1].full_path, root + "/list/archive.tar.dds");
    EXPECT_EQ(entries[3].file_name, "README");
    EXPECT_EQ(entries[3].extension, "");
    EXPECT_TRUE(entries[4].is_directory);
    EXPECT_EQ(entries[4].stem, "textures.old");
    EXPECT_EQ(entries[4].extension, "");
    std::vector<DirectoryEntry> directories;
    list_directory(root + "/list", directories, true, "*");
    ASSERT_EQ(directories.size(), 1u);
    // A folder that does not exist adds nothing and raises nothing.
    list_directory(root + "/missing", directories, false, "*");
    EXPECT_EQ(directories.size(), 1u);

    // The CR LF pair and the NUL show that the read is byte for byte, neither text-mode nor
    // stopped at a zero byte.
    folder.write_file("data.bin", std::string("a\r\nb\0c", 6));
    folder.write_file("empty", "");
    // The leading x shows that read_whole_file appends to the string; the empty file then reads as
    // success and adds nothing.
    std::string bytes = "x";
    EXPECT_TRUE(read_whole_file(root + "/data.bin", bytes));
    EXPECT_EQ(bytes, std::string("xa\r\nb\0c", 7));
    EXPECT_TRUE(read_whole_file(root + "/empty", bytes));
    EXPECT_EQ(bytes.size(), 7u);
    EXPECT_FALSE(read_whole_file(root + "/missing", bytes));
    EXPECT_FALSE(read_whole_file(root + "/list", bytes));  // a directory is not a file
    EXPECT_TRUE(file_exists(root + "/empty"));
    EXPECT_FALSE(file_exists(root + "/list"));
    EXPECT_FALSE(file_exists(root + "/missing"));
}

TEST(ProgramStreams, WhatIsWrittenBeforeCaptureIsLost) {
    *debug_stream << "lost";
    // Constructing the capture redirects debug_stream, so only what is written after it lands in
    // streams.debug.
    CapturedProgramStreams streams;
    *debug_stream << "kept";
    EXPECT_EQ(streams.debug.str(), "kept");
    EXPECT_FALSE(draft_mode);
}

}  // namespace
