#include "path_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "argument_list.h"
#include "bundler_output.h"
#include "output_capture.h"
#include "streams.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Runs a test from another current directory and goes back afterwards.
class CurrentDirectoryScope {
public:
    explicit CurrentDirectoryScope(const fs::path& directory) : previous_(fs::current_path())
    {
        fs::current_path(directory);
    }
    ~CurrentDirectoryScope() { fs::current_path(previous_); }
    CurrentDirectoryScope(const CurrentDirectoryScope&) = delete;
    CurrentDirectoryScope& operator=(const CurrentDirectoryScope&) = delete;

private:
    fs::path previous_;
};

TEST(PathHelpers, SplitAtAny)
{
    struct Case {
        std::string text;
        std::string separators;
        Texts pieces;
    };
    const Case cases[] = {
        {"\\a\\\\b\\", "/\\", {"", "a", "", "b"}},
        {"a/b\\c", "/\\", {"a", "b", "c"}},
        {"", "/\\", {}},
        {"\\", "/\\", {""}},
        {"a//", "/\\", {"a", ""}},
        {"plain", "/\\", {"plain"}},
        {"a;b,c", ";,", {"a", "b", "c"}},
        {"a/b", ";", {"a/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_at_any(c.text, c.separators), c.pieces);
    }
}

TEST(PathHelpers, NameAndDirectoryParts)
{
    struct Case {
        std::string path;
        std::string name;
        std::string directory;
    };
    const Case cases[] = {
        {"a\\b\\c.txt", "c.txt", "a\\b"},
        {"a/b/c.txt", "c.txt", "a\\b"},
        {"a\\b\\", "b", "a"},
        {"file", "file", ""},
        {"", "", ""},
        {"\\", "", ""},
        {"c:\\data", "data", "c:"},
        // The leading separator is the root of an absolute path and stays.
        {"\\home\\u\\x", "x", "\\home\\u"},
        {"/home", "home", "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(name_part(c.path), c.name);
        EXPECT_EQ(directory_part(c.path), c.directory);
    }
}

TEST(PathHelpers, ExtensionsFromTheLastDotOfTheWholePath)
{
    struct Case {
        std::string path;
        std::string extension;
        std::string stripped;
    };
    const Case cases[] = {
        {"scripts\\intro.qsf", ".qsf", "scripts\\intro"},
        {"data.old\\readme", ".old\\readme", "data"},
        {"README", "", "README"},
        {"a.tar.gz", ".gz", "a.tar"},
        {"name.", ".", "name"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_extension(c.path), c.extension);
        EXPECT_EQ(strip_extension(c.path), c.stripped);
    }
}

TEST(PathHelpers, ToLowerFoldsAsciiOnly)
{
    EXPECT_EQ(to_lower("Data\\LEVELS\\Intro.XML"), "data\\levels\\intro.xml");
    // UTF-8 bytes (here "É" and "Ä") pass unchanged.
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x84"), "\xC3\x89t\xC3\x84");
}

TEST(PathHelpers, CurrentDirectoryHasNoLengthLimit)
{
    test_support::TempDir temp;
    fs::path deep = temp.path();
    while (deep.string().size() <= 400) deep /= std::string(50, 'd');
    fs::create_directories(deep);
    const CurrentDirectoryScope scope(deep);
    EXPECT_EQ(current_directory(), fs::current_path().string());
    EXPECT_GT(current_directory().size(), 400u);
}

TEST(PathHelpers, AbsolutePath)
{
    test_support::TempDir temp;
    const fs::path work = temp.make_directory("Work");
    const CurrentDirectoryScope scope(work);
    const std::string cwd = engine_form(work);
    const std::string parent = engine_form(temp.path());

    struct Case {
        std::string path;
        std::string absolute;
    };
    const Case cases[] = {
        {"a/b/../c", cwd + "\\a\\c"},
        {"Sub\\.\\File.TXT", cwd + "\\sub\\file.txt"},
        {"", cwd},
        {"..", parent},
        {"a//b", cwd + "\\a\\\\b"},
        // Drive text keeps its rule: absolute as written.
        {"C:\\Data\\.\\X", "c:\\data\\x"},
        {"C:", "c:"},
        // A ".." after a drive removes the drive; one that cannot climb further stays.
        {"c:\\..\\x", "x"},
        {"c:\\a\\..\\..\\..\\x", "..\\x"},
        // A leading separator is absolute, and its root is never climbed out of.
        {"/home/U/x", "\\home\\u\\x"},
        {"\\a\\..\\..\\b", "\\b"},
        {"/..", "\\"},
        {"/", "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(absolute_path(c.path), c.absolute);
    }
}

TEST(PathHelpers, RelativePath)
{
    struct Case {
        std::string base;
        std::string path;
        std::string relative;
    };
    const Case cases[] = {
        {"c:\\data", "c:\\data\\sub\\f.txt", "sub\\f.txt"},
        {"c:\\data\\x", "c:\\data\\y", "..\\y"},
        {"c:\\data", "c:\\data", "."},
        {"c:/data", "c:\\data\\f", "f"},
        // Pieces compare with their letter case.
        {"c:\\data", "C:\\Data\\x", "..\\..\\C:\\Data\\x"},
        {"\\home\\u\\game", "\\home\\u\\game\\levels\\a.xml", "levels\\a.xml"},
        // Only climbing: one "..\" per base piece, nothing after it.
        {"\\home\\u\\game\\levels", "\\home\\u\\game", "..\\"},
        // Doubled separators are empty pieces, on both sides; a trailing one is none.
        {"\\home\\\\game", "\\home\\\\game\\levels\\", "levels"},
        {"\\", "\\\\x", "\\x"},
        {"c:\\data", "c:\\data/sub//f/", "sub\\\\f"},
        {"c:\\data", "c:\\data\\\\", "."},
        {"c:\\data", "c:\\database\\f", "..\\database\\f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " | " + c.path);
        EXPECT_EQ(relative_path(c.base, c.path), c.relative);
    }
}

TEST(PathHelpers, CreateDirectoryChainMakesEveryMissingLevel)
{
    test_support::TempDir temp;
    temp.make_directory("Out");
    OutputCapture output;
    // Mixed separators, an existing level spelled in another case, three new levels.
    create_directory_chain(temp.path().string() + "/out\\bundles/a\\b");
    EXPECT_EQ(output.take(), "");
    EXPECT_TRUE(fs::is_directory(temp / "Out" / "bundles" / "a" / "b"));
    EXPECT_FALSE(fs::exists(temp / "out"));

    // Everything there already: nothing to do, nothing to say.
    create_directory_chain(temp.path().string() + "/out/bundles");
    EXPECT_EQ(output.take(), "");
}

TEST(PathHelpers, CreateDirectoryChainReportsWhatItCannotMake)
{
    test_support::TempDir temp;
    temp.write_file("x/file.txt", "x");
    const CurrentDirectoryScope scope(temp.path());
    OutputCapture output;

    // The first piece of a relative path is never made, so "a\b" fails for a missing "a".
    create_directory_chain("a\\b");
    EXPECT_EQ(output.take(), error_text_block("Cant create directory \"a\\b\" (No such file or directory)\n"));
    EXPECT_FALSE(fs::exists(temp / "a"));

    // A file in the way: the level below it is reported, the next one is tried as well.
    create_directory_chain("x\\file.txt\\sub\\deeper");
    EXPECT_EQ(output.take(),
              error_text_block("Cant create directory \"x\\file.txt\\sub\" (No such file or directory)\n") +
                  error_text_block("Cant create directory \"x\\file.txt\\sub\\deeper\" (No such file or "
                                   "directory)\n"));
}

TEST(PathHelpers, CreateDirectoryChainStopsUnderBreakOnError)
{
    test_support::TempDir temp;
    const CurrentDirectoryScope scope(temp.path());
    ArgumentList arguments(Texts{"-b"});
    OutputCapture output;
    EXPECT_THROW(create_directory_chain("missing\\a\\b"), BundlerError);
    EXPECT_EQ(output.take(), error_text_block("Cant create directory \"missing\\a\" (No such file or directory)\n"));
}

TEST(PathHelpers, DeleteFile)
{
    test_support::TempDir temp;
    const fs::path file = temp.write_file("Doomed.txt", "bytes");
    temp.make_directory("folder");
    OutputCapture output;

    delete_file(temp.path().string() + "\\doomed.txt");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(output.take(), "");

    // A missing file is no error.
    delete_file(temp.path().string() + "/doomed.txt");
    EXPECT_EQ(output.take(), "");

    // A directory is no file: it stays, and the failure is reported.
    const std::string folder = temp.path().string() + "/folder";
    delete_file(folder);
    EXPECT_TRUE(fs::is_directory(temp / "folder"));
    EXPECT_EQ(output.take(), error_text_block("Cant delete \"" + folder + "\" (Permission denied)\n"));
}

}  // namespace
