// The compile-xml command, run through the real bundler on XML files in a temporary
// folder; the binary forms it writes are checked byte for byte or read back here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/cli_harness.h"
#include "support/file_size_limit.h"
#include "support/pipe_reader.h"
#include "support/plain_user.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "support/xml_test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using Texts = std::vector<std::string>;

const std::string compile_xml_help =
    "bundler compile-xml [options] file1 [file2] ... \n"
    "\n"
    "    -m, --only-if-modified  Only recompile if .xml is modified.\n"
    "    -r, --root [dir]        Specify root directory, this is needed for xinclude compilation.\n"
    "    -a, --report-all        Report all errors and do not stop on first error.\n"
    "\n"
    "Compiles the listed .xml files into .xml.bin files.\n"
    "If a directory is listed, all the xml-files in the directory are compiled.\n";

// <a b="c">d</a>: the name table a, b, c, d; the element a with b="c" and one text
// child d; no included files.
const std::string abcd_xml = "<a b=\"c\">d</a>";
const std::string abcd_xmb = std::string("XML\x01", 4) + u32(4) + std::string("a\0b\0c\0d\0", 8) + u32(1) + u32(0) +
                             u32(1) + u32(1) + u32(2) + u32(1) + u32(2) + u32(3) + u32(0);

// <z/>: one name, one element without parameters or children.
const std::string z_xmb = std::string("XML\x01", 4) + u32(1) + std::string("z\0", 2) + u32(1) + u32(0) + u32(0) +
                          u32(0) + u32(0);

// Sets the last write time (and access time) of a file, in seconds since 1970.
void set_time(const fs::path& path, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

// Reads a binary form in this process.
void read_binary_form(const fs::path& path, ost::XMLDocument& document)
{
    ost::DiskFileSystem disk("");
    ost::Archive archive = disk.open(path.string(), "r");
    ASSERT_TRUE(archive.has_store()) << path;
    ASSERT_EQ(ost::read_xmb_version(archive), 1) << path;
    ASSERT_TRUE(document.read_xmb(archive)) << path;
}

// Parses the text of an XML file in this process.
void read_text_form(const fs::path& path, ost::XMLDocument& document)
{
    ost::DiskFileSystem disk("");
    ost::Archive archive = disk.open(path.string(), "r");
    ASSERT_TRUE(archive.has_store()) << path;
    ASSERT_TRUE(document.parse_archive(archive)) << path;
}

// Same kinds, names, texts, parameters and children, in order. Lines and file names
// are not stored in a binary form.
void expect_same_tree(const ost::XMLNode& expected, const ost::XMLNode& actual, const std::string& where)
{
    ASSERT_EQ(actual.kind(), expected.kind()) << where;
    ASSERT_EQ(actual.name(), expected.name()) << where;
    ASSERT_EQ(actual.characters(), expected.characters()) << where;
    ASSERT_EQ(actual.parameters(), expected.parameters()) << where;
    if (expected.is_macro_definition()) {
        ASSERT_EQ(actual.macro(), expected.macro()) << where;
    }
    ASSERT_EQ(actual.num_children(), expected.num_children()) << where;
    for (int i = 0; i < expected.num_children(); ++i) {
        expect_same_tree(*expected.child(i), *actual.child(i), where + "/" + std::to_string(i) + ":" +
                                                                   expected.child(i)->name());
    }
}

// An error line "ERROR: mime\freedesktop.org.xml (<line>): Expected identifier".
bool holds_mime_error(const std::string& output)
{
    const std::string head = "ERROR: mime\\freedesktop.org.xml (";
    const std::size_t start = output.find(head);
    if (start == std::string::npos) return false;
    std::size_t position = start + head.size();
    const std::size_t digits = position;
    while (position < output.size() && output[position] >= '0' && output[position] <= '9') ++position;
    const std::string tail = "): Expected identifier\n";
    return position > digits && output.compare(position, tail.size(), tail) == 0;
}

class CompileXml : public testing::Test {
protected:
    RunResult compile(const Texts& arguments, const fs::path& working_directory = {})
    {
        return run_command_in("compile-xml", arguments, working_directory.empty() ? temp_.path() : working_directory);
    }

    // The same, run by a user without root's rights.
    RunResult compile_as_plain_user(const Texts& arguments, const fs::path& working_directory) const
    {
        Texts command = test_support::as_plain_user({BUNDLER_PROGRAM, "compile-xml"});
        command.insert(command.end(), arguments.begin(), arguments.end());
        test_support::RunOptions options;
        options.working_directory = working_directory;
        return test_support::run_program(command.front(), Texts(command.begin() + 1, command.end()), options);
    }

    bool exists(const fs::path& relative) const { return fs::exists(temp_ / relative); }
    std::string read(const fs::path& relative) const { return temp_.read_file(relative); }

    TempDir temp_;
};

TEST_F(CompileXml, HelpWhenAskedOrNothingGiven)
{
    for (const Texts& arguments : {Texts{}, Texts{"-h"}, Texts{"--help"}, Texts{"-h", "a.xml"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = compile(arguments);
        EXPECT_EQ(result.standard_output, banner + compile_xml_help);
        EXPECT_EQ(result.exit_code, 1);
    }
}

TEST_F(CompileXml, WritesTheBinaryFormBesideTheSource)
{
    temp_.write_file("levels/a.xml", abcd_xml);
    const RunResult result = compile({"levels/a.xml"});
    EXPECT_EQ(result.standard_output, banner);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("levels/a.xmb"), abcd_xmb);
    EXPECT_EQ(result.standard_error, "");
}

TEST_F(CompileXml, VerboseNamesEachFileAndAbsolutePathsWork)
{
    temp_.write_file("Levels/A.xml", abcd_xml);
    const RunResult result = compile({"-v", (temp_ / "Levels/A.xml").string()});
    // Paths inside the tool are lower case with backslashes; the disk keeps its case.
    EXPECT_EQ(result.standard_output, banner + "Compiling levels\\a.xml\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("Levels/a.xmb"), abcd_xmb);
}

TEST_F(CompileXml, ParseErrorOfAListedFileEndsTheCommand)
{
    temp_.write_file("bad.xml", "<a>\n  <b></c>\n</a>\n");
    temp_.write_file("a.xml", abcd_xml);
    const RunResult result = compile({"bad.xml", "a.xml"});
    EXPECT_EQ(result.standard_output, banner + error_block("bad.xml (2): Identifiers must match"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(exists("bad.xmb"));
    EXPECT_FALSE(exists("a.xmb"));  // the command ended before the next argument
}

TEST_F(CompileXml, MissingSourcesAndOtherFilesAreReportedAndTheRunGoesOn)
{
    temp_.write_file("Docs/Notes.txt", "not xml");
    temp_.write_file("a.xml", abcd_xml);
    // The messages name the path inside the tool: lower case, with backslashes.
    const RunResult result = compile({"Gone/Missing.xml", "Docs/Notes.txt", "a.xml"});
    EXPECT_EQ(result.standard_output, banner + error_block("Source file doesn't exist gone\\missing.xml") +
                                          error_block("docs\\notes.txt is not an xml file"));
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
    EXPECT_EQ(read("a.xmb"), abcd_xmb);
}

TEST_F(CompileXml, BreakOnErrorStopsAtTheFirstReport)
{
    temp_.write_file("a.xml", abcd_xml);
    const RunResult result = compile({"-b", "missing.xml", "a.xml"});
    EXPECT_EQ(result.standard_output, banner + error_block("Source file doesn't exist missing.xml"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(exists("a.xmb"));
}

TEST_F(CompileXml, FileOutsideTheRootIsReported)
{
    temp_.write_file("data/a.xml", abcd_xml);
    temp_.write_file("other/b.xml", abcd_xml);
    const RunResult result = compile({"-r", "data", "other/b.xml", "data/a.xml"});
    EXPECT_EQ(result.standard_output, banner + error_block("Source file is outside the root directory other/b.xml"));
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
    EXPECT_FALSE(exists("other/b.xmb"));
    EXPECT_EQ(read("data/a.xmb"), abcd_xmb);
}

// levels\: bad.xml, notes.txt, ok.xml, Upper.XML, sub\worse.xml, sub\deep\fine.xml.
class CompileXmlDirectory : public CompileXml {
protected:
    void SetUp() override
    {
        temp_.write_file("levels/bad.xml", "<a><b></c></a>");
        temp_.write_file("levels/notes.txt", "<a/>");
        temp_.write_file("levels/ok.xml", abcd_xml);
        temp_.write_file("levels/Upper.XML", "<z/>");
        temp_.write_file("levels/sub/worse.xml", "<a>\n<1/></a>");
        temp_.write_file("levels/sub/deep/fine.xml", "<z/>");
    }

    void expect_good_files_compiled()
    {
        EXPECT_EQ(read("levels/ok.xmb"), abcd_xmb);
        // Names met in a walk are lower case, so the extension matches.
        EXPECT_EQ(read("levels/upper.xmb"), z_xmb);
        EXPECT_EQ(read("levels/sub/deep/fine.xmb"), z_xmb);
        EXPECT_FALSE(exists("levels/bad.xmb"));
        EXPECT_FALSE(exists("levels/notes.xmb"));
        EXPECT_FALSE(exists("levels/sub/worse.xmb"));
    }

    const std::string bad_error = "levels\\bad.xml (1): Identifiers must match";
    const std::string worse_error = "levels\\sub\\worse.xml (2): Expected identifier";
};

TEST_F(CompileXmlDirectory, FilesBeforeSubdirectoriesEachErrorAtOnce)
{
    const RunResult result = compile({"-v", "levels"});
    EXPECT_EQ(result.standard_output, banner + "Compiling levels\\bad.xml\n" + error_block(bad_error) +
                                          "Compiling levels\\ok.xml\n"
                                          "Compiling levels\\upper.xml\n"
                                          "Compiling levels\\sub\\worse.xml\n" +
                                          error_block(worse_error) + "Compiling levels\\sub\\deep\\fine.xml\n");
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
    expect_good_files_compiled();
}

TEST_F(CompileXmlDirectory, ReportAllGathersTheErrorsIntoOneBlockAfterTheDirectory)
{
    for (const Texts& arguments : {Texts{"-a", "levels"}, Texts{"--report-all", "levels"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const RunResult result = compile(arguments);
        EXPECT_EQ(result.standard_output,
                  banner + rule + "\nERROR: " + bad_error + "\nERROR: " + worse_error + "\n" + rule + "\n");
        EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
        expect_good_files_compiled();
    }
}

// Each named folder's errors are written once, after that folder's walk.
TEST_F(CompileXmlDirectory, ReportAllWritesEachFoldersErrorsAfterIt)
{
    temp_.write_file("more/broken.xml", "<m></n>");
    const RunResult result = compile({"-a", "levels", "more"});
    EXPECT_EQ(result.standard_output, banner + rule + "\nERROR: " + bad_error + "\nERROR: " + worse_error + "\n" + rule +
                                          "\n" + error_block("more\\broken.xml (1): Identifiers must match"));
    EXPECT_EQ(result.exit_code, 1);
    expect_good_files_compiled();
}

TEST_F(CompileXmlDirectory, ReportAllWithBreakOnErrorReportsTheWholeDirectoryThenStops)
{
    temp_.write_file("after.xml", abcd_xml);
    const RunResult result = compile({"-b", "-a", "levels", "after.xml"});
    EXPECT_EQ(result.standard_output,
              banner + rule + "\nERROR: " + bad_error + "\nERROR: " + worse_error + "\n" + rule + "\n");
    EXPECT_EQ(result.exit_code, 1);
    expect_good_files_compiled();
    EXPECT_FALSE(exists("after.xmb"));
}

TEST_F(CompileXmlDirectory, BreakOnErrorStopsTheWalkAtTheFirstError)
{
    const RunResult result = compile({"-b", "levels"});
    EXPECT_EQ(result.standard_output, banner + error_block(bad_error));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(exists("levels/ok.xmb"));
}

TEST_F(CompileXmlDirectory, AFileNamedDirectlyMustEndInDotXml)
{
    const RunResult result = compile({"levels/notes.txt"});
    EXPECT_EQ(result.standard_output, banner + error_block("levels\\notes.txt is not an xml file"));
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
}

TEST_F(CompileXmlDirectory, ALinkBackIntoTheWalkIsNotFollowedAgain)
{
    fs::create_directory_symlink("..", temp_ / "levels/sub/up");
    const RunResult result = compile({"-v", "levels"});
    const std::string& out = result.standard_output;
    EXPECT_EQ(out.find("sub\\up"), std::string::npos) << out;
    EXPECT_NE(out.find("Compiling levels\\sub\\deep\\fine.xml\n"), std::string::npos) << out;
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
}

struct TimeCase {
    Texts flags;
    std::time_t source_time;
    std::time_t binary_time;
    bool rewritten;
};

TEST_F(CompileXml, OnlyIfModifiedComparesTheSourceWithItsBinaryForm)
{
    const std::vector<TimeCase> cases{
        {{"-m"}, 1000, 2000, false},
        {{"--only-if-modified"}, 1000, 1000, false},
        {{"-m"}, 2000, 1000, true},
        {{}, 1000, 2000, true},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flags) + " source " + std::to_string(c.source_time) + " binary " +
                     std::to_string(c.binary_time));
        temp_.write_file("a.xml", abcd_xml);
        temp_.write_file("a.xmb", z_xmb);
        set_time(temp_ / "a.xml", c.source_time);
        set_time(temp_ / "a.xmb", c.binary_time);
        Texts arguments = c.flags;
        arguments.push_back("a.xml");
        const RunResult result = compile(arguments);
        EXPECT_EQ(result.standard_output, banner);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(read("a.xmb"), c.rewritten ? abcd_xmb : z_xmb);
    }
}

TEST_F(CompileXml, OnlyIfModifiedCompilesASourceWithoutBinaryForm)
{
    temp_.write_file("a.xml", abcd_xml);
    EXPECT_EQ(compile({"-m", "a.xml"}).exit_code, 0);
    EXPECT_EQ(read("a.xmb"), abcd_xmb);
}

TEST_F(CompileXml, RootedRunReplacesACurrentBinaryFormBelowTheRoot)
{
    // The old binary form is newer than its source, so only removing it first makes
    // the parse read the text again.
    temp_.write_file("data/config.xml", "<z/>");
    temp_.write_file("data/config.xmb", abcd_xmb);
    set_time(temp_ / "data/config.xml", 1000);
    set_time(temp_ / "data/config.xmb", 2000);
    const RunResult result = compile({"-v", "-r", "data", "data/config.xml"});
    EXPECT_EQ(result.standard_output, banner + "Compiling config.xml\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("data/config.xmb"), z_xmb);
}

TEST_F(CompileXml, RootedRunFromAnotherFolderUsesAbsolutePaths)
{
    temp_.write_file("game/data/config.xml", "<z/>");
    temp_.make_directory("elsewhere");
    const RunResult result = compile({"--root", (temp_ / "game").string(), (temp_ / "game/data").string()},
                                     temp_ / "elsewhere");
    EXPECT_EQ(result.standard_output, banner);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("game/data/config.xmb"), z_xmb);
}

TEST_F(CompileXml, IncludesResolveBelowTheRootAndAChangedIncludeIsCompiledAgain)
{
    temp_.write_file("game/levels/main.xml", "<level><xi:include href=\"/common/defs.xml\"/></level>");
    temp_.write_file("game/common/defs.xml", "<defs><item n=\"1\"/></defs>");
    const Texts arguments{"-r", "game", "game/levels/main.xml"};
    ASSERT_EQ(compile(arguments).exit_code, 0);

    const auto item_value = [&] {
        ost::XMLDocument document;
        read_binary_form(temp_ / "game/levels/main.xmb", document);
        const ost::XMLNode* item = document.root().child(0);
        return item == nullptr ? std::string("(none)") : item->parameter("n");
    };
    EXPECT_EQ(item_value(), "1");

    // The include is edited after the last compile, which also gave it a binary form
    // of its own (it was read with binary forms being written).
    temp_.write_file("game/common/defs.xml", "<defs><item n=\"2\"/></defs>");
    const std::time_t now = std::time(nullptr);
    set_time(temp_ / "game/levels/main.xml", now - 300);
    set_time(temp_ / "game/levels/main.xmb", now - 200);
    ASSERT_TRUE(exists("game/common/defs.xmb"));
    set_time(temp_ / "game/common/defs.xmb", now - 200);
    set_time(temp_ / "game/common/defs.xml", now - 100);

    // -m looks at the .xml and its binary form only, as its help says.
    Texts only_if_modified = arguments;
    only_if_modified.insert(only_if_modified.begin(), "-m");
    ASSERT_EQ(compile(only_if_modified).exit_code, 0);
    EXPECT_EQ(item_value(), "1");

    const RunResult result = compile(arguments);
    EXPECT_EQ(result.standard_output, banner);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(item_value(), "2");
}

TEST_F(CompileXml, AnIncludeChainEndsInItsTreeOrInAnErrorAtTheDepthLimit)
{
    // Every file read through an include is parsed while its includer waits: a chain
    // this long would take far more stack than the parse may hold.
    test_support::write_include_chain(temp_, "chain", 4000);
    const RunResult deep = compile({"chain/f0.xml"});
    EXPECT_EQ(deep.standard_output, banner + error_block("chain\\f99.xml (1): Include nesting too deep: chain\\f100.xml"));
    EXPECT_EQ(deep.exit_code, 1);
    EXPECT_FALSE(exists("chain/f0.xmb"));

    // A hundred files: f3900.xml to f3999.xml.
    const RunResult within = compile({"chain/f3900.xml"});
    EXPECT_EQ(within.standard_output, banner);
    ASSERT_EQ(within.exit_code, 0);
    ost::XMLDocument document;
    read_binary_form(temp_ / "chain/f3900.xmb", document);
    EXPECT_EQ(test_support::dump(document.root()), "f[end]");
}

// One parse follows at most 100000 includes, those that find no file among them. One
// more ends the command with the error of the file that holds it, and no new binary form.
TEST_F(CompileXml, IncludesPastTheBoundOfOneParseAreAnError)
{
    const std::string includes = test_support::include_lines("gone.xml", 100'000);
    temp_.write_file("within.xml", "<w>\n" + includes + "</w>\n");
    temp_.write_file("past.xml", "<p>\n" + includes + "<xi:include href=\"gone.xml\"/>\n</p>\n");
    const RunResult within = compile({"within.xml"});
    EXPECT_EQ(within.standard_output, banner);
    EXPECT_EQ(within.exit_code, 0);
    EXPECT_TRUE(exists("within.xmb"));

    // A compile given up at a bound leaves the old binary form as it was.
    temp_.write_file("past.xmb", z_xmb);
    const RunResult past = compile({"past.xml"});
    EXPECT_EQ(past.standard_output,
              banner + error_block("past.xml (100002): XML includes exceed 100000 files: gone.xml"));
    EXPECT_EQ(past.exit_code, 1);
    EXPECT_EQ(read("past.xmb"), z_xmb);
}

// A binary form holds what its file gives alone, so it stands in for an include only
// where no macro is in scope; elsewhere the text is read under the macros there. An
// include read under macros leaves no binary form of the included file behind, and a
// macro definition that a path selects is found in a binary form as in the text.
TEST_F(CompileXml, ABinaryFormStandsInForAnIncludeOnlyWhereItGivesTheSameTree)
{
    temp_.write_file("c.xml", "<c><v n=\"@m\">@m</v><k><xdefine name=\"q\" value=\"Q\"/></k></c>");
    temp_.write_file("top.xml",
                     "<top><xdefine name=\"m\" value=\"one\"/><xi:include href=\"c.xml#xpointer(/c/v)\"/>"
                     "<xdefine name=\"m\" value=\"two\"/><xi:include href=\"c.xml#xpointer(/c/v)\"/></top>");
    temp_.write_file("q.xml", "<t><a><xi:include href=\"c.xml#xpointer(/c/k/xdefine)\"/>@q</a>"
                              "<b><xi:include href=\"c.xml#xpointer(/c/k/xdefine)\"/>@q</b></t>");
    const auto compiled_tree = [&](const std::string& name) {
        const RunResult result = compile({name + ".xml"});
        EXPECT_EQ(result.standard_output, banner) << name;
        EXPECT_EQ(result.exit_code, 0) << name;
        ost::XMLDocument document;
        read_binary_form(temp_ / (name + ".xmb"), document);
        return test_support::dump(document.root());
    };
    const std::string top = "top[#@m;v(n=one)[\"one\"];#@m;v(n=two)[\"two\"]]";
    const std::string q = "t[a[\"Q\"];b[\"Q\"]]";
    // Without a binary form of c.xml: the includes under macros leave none.
    EXPECT_EQ(compiled_tree("top"), top);
    EXPECT_FALSE(exists("c.xmb"));
    // The first include where no macro is in scope writes one, and the second reads it.
    EXPECT_EQ(compiled_tree("q"), q);
    EXPECT_TRUE(exists("c.xmb"));
    // With the binary form that compiling c.xml alone writes, which keeps @m as written.
    fs::remove(temp_ / "c.xmb");
    ASSERT_EQ(compile({"c.xml"}).exit_code, 0);
    EXPECT_EQ(compiled_tree("top"), top);
    EXPECT_EQ(compiled_tree("q"), q);
    // A binary form with no text beside it is the file itself, read under macros too.
    fs::remove(temp_ / "c.xml");
    EXPECT_EQ(compiled_tree("top"), "top[#@m;v(n=@m)[\"@m\"];#@m;v(n=@m)[\"@m\"]]");
    EXPECT_EQ(compiled_tree("q"), q);
}

// A macro in scope matters to an included file only where one of the file's references
// asks for its name, however the reference came to be: where none does, the file's
// binary form stands in for it as where no macro is in scope, and it is not written
// again. top.xml defines m and includes c.xml twice; each case is compiled without a
// binary form of c.xml, then again with the one that compiling c.xml alone writes.
TEST_F(CompileXml, AMacroThatAnIncludedFileDoesNotAskForChangesNothing)
{
    const struct {
        const char* what;
        const char* included;
        const char* tree;
    } cases[] = {
        {"unused", "<c><v n=\"@k\">x</v></c>", "top[#@m;v(n=@k)[\"x\"];v(n=@k)[\"x\"]]"},
        {"used", "<c><v n=\"@m\">@m</v></c>", "top[#@m;v(n=1)[\"1\"];v(n=1)[\"1\"]]"},
        {"asked for by a reference that an expansion makes",
         "<c><xdefine name=\"cat(a, b)\" value=\"$a$b\"/><v>@@cat(, m)</v></c>", "top[#@m;v[\"1\"];v[\"1\"]]"},
        {"asked for in an include's path", "<c><xi:include href=\"d@m.xml\"/></c>", "top[#@m;one;one]"},
        {"asked for by a file it includes", "<c><xi:include href=\"e.xml\"/></c>", "top[#@m;e(n=1);e(n=1)]"},
    };
    temp_.write_file("d1.xml", "<d><one/></d>");
    temp_.write_file("e.xml", "<e><e n=\"@m\"/></e>");
    temp_.write_file("top.xml", "<top><xdefine name=\"m\" value=\"1\"/>" + std::string(2, ' ') +
                                    "<xi:include href=\"c.xml\"/><xi:include href=\"c.xml\"/></top>");
    const auto top_tree = [&] {
        const RunResult result = compile({"top.xml"});
        EXPECT_EQ(result.standard_output, banner);
        EXPECT_EQ(result.exit_code, 0);
        ost::XMLDocument document;
        read_binary_form(temp_ / "top.xmb", document);
        return test_support::dump(document.root());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"c.xmb", "e.xmb"}) fs::remove(temp_ / name);
        temp_.write_file("c.xml", c.included);
        EXPECT_EQ(top_tree(), c.tree);
        fs::remove(temp_ / "c.xmb");
        ASSERT_EQ(compile({"c.xml"}).exit_code, 0);
        const auto alone = fs::last_write_time(temp_ / "c.xmb");
        struct stat before {};
        ASSERT_EQ(::stat((temp_ / "c.xmb").c_str(), &before), 0);
        EXPECT_EQ(top_tree(), c.tree);
        // A binary form that is current is not written again.
        struct stat after {};
        ASSERT_EQ(::stat((temp_ / "c.xmb").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(fs::last_write_time(temp_ / "c.xmb"), alone);
    }

    // Each file of a fan-out chain includes the next one twice: with a macro that no
    // file uses, each one's binary form is written once and stands in for its second
    // include, as with no macro at all.
    test_support::write_fan_out_chain(temp_, "fan", 18);
    temp_.write_file("fan/top.xml", "<t><xdefine name=\"unused\" value=\"1\"/><xi:include href=\"f0.xml\"/></t>");
    const RunResult fan = compile({"fan/top.xml"});
    EXPECT_EQ(fan.standard_output, banner);
    EXPECT_EQ(fan.exit_code, 0);
    ost::XMLDocument document;
    read_binary_form(temp_ / "fan/top.xmb", document);
    EXPECT_EQ(document.root().num_children(), 1 + (1 << 17));
}

// A binary form is read only from a regular file that can be opened; anything else at
// its name, newer than the text, gives way to the text, as a missing one does. Nor is
// the binary form of an included file written into anything but a regular file: a
// named pipe would keep the compile waiting for a reader.
TEST_F(CompileXml, ABinaryFormThatIsNoFileToReadGivesWayToTheText)
{
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a file the user may not read",
         [&](const fs::path& at) {
             temp_.write_file(at, z_xmb);
             fs::permissions(at, fs::perms::none);
         }},
        {"a link that leads nowhere", [](const fs::path& at) { fs::create_symlink("gone.xmb", at); }},
        {"a link in a loop", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }},
        {"a named pipe that the user may write",
         [](const fs::path& at) {
             ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
             fs::permissions(at, fs::perms(0666));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = temp_ / "case";
        fs::remove_all(folder);
        temp_.write_file(folder / "c.xml", "<c><x/></c>");
        temp_.write_file(folder / "top.xml", "<t><xi:include href=\"c.xml\"/></t>");
        set_time(folder / "c.xml", std::time(nullptr) - 100);
        c.make(folder / "c.xmb");
        for (const fs::path& path : {temp_.path(), folder, folder / "c.xml", folder / "top.xml"})
            test_support::give_to_plain_user(path);
        test_support::RunOptions options;
        options.working_directory = folder;
        options.timeout = std::chrono::seconds(20);
        const Texts command = test_support::as_plain_user({BUNDLER_PROGRAM, "compile-xml", "top.xml"});
        const RunResult result = test_support::run_program(command.front(), Texts(command.begin() + 1, command.end()), options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.standard_output, banner);
        EXPECT_EQ(result.exit_code, 0);
        if (!fs::exists(folder / "top.xmb")) {
            ADD_FAILURE() << "no top.xmb";
            continue;
        }
        ost::XMLDocument document;
        read_binary_form(folder / "top.xmb", document);
        EXPECT_EQ(test_support::dump(document.root()), "t[x]");
    }
}

// Each leading ".." of an include leaves one folder, down to the root of the compile,
// where it stops; a step inside the path that climbs above the root names a missing file.
TEST_F(CompileXml, ParentStepsOfAnIncludeLeaveOneFolderEachDownToTheRoot)
{
    temp_.write_file("game/b/c.xml", "<c><right/></c>");
    temp_.write_file("game/a/b/c.xml", "<c><wrong/></c>");
    temp_.write_file("game/c.xml", "<c><top/></c>");
    temp_.write_file("c.xml", "<c><outside/></c>");
    temp_.write_file("game/a/t.xml", "<t><xi:include href=\"../b/c.xml\"/><xi:include href=\"../c.xml\"/></t>");
    temp_.write_file("game/t.xml", "<t><xi:include href=\"../c.xml\"/><xi:include href=\"a/../../c.xml\"/></t>");
    const struct {
        const char* source;
        const char* tree;
    } cases[] = {{"game/a/t.xml", "t[right;top]"}, {"game/t.xml", "t[top]"}};
    for (const auto& c : cases) {
        const RunResult result = compile({"-r", "game", c.source});
        EXPECT_EQ(result.standard_output, banner) << c.source;
        EXPECT_EQ(result.exit_code, 0) << c.source;
        ost::XMLDocument document;
        read_binary_form(temp_ / fs::path(c.source).replace_extension(".xmb"), document);
        EXPECT_EQ(test_support::dump(document.root()), c.tree) << c.source;
    }
}

// A file that an include reads gets a binary form of its own where one can be written.
// Where the user may not write it (an old one that is read-only, or none in a folder
// that takes no new file) it is left as it is without a word, and the including file
// is compiled all the same. Named on the command line, the same file is refused.
TEST_F(CompileXml, AnIncludedFileWhoseBinaryFormCannotBeWrittenIsLeftAsItIs)
{
    const struct {
        const char* folder;
        bool old_binary_form;  // read-only; else the folder of the included file takes no new file
    } cases[] = {{"locked_file", true}, {"locked_folder", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = temp_ / c.folder;
        temp_.write_file(folder / "a.xml", "<a><x/><xi:include href=\"sub/b.xml\"/></a>");
        temp_.write_file(folder / "a.xmb", z_xmb);
        temp_.write_file(folder / "sub/b.xml", "<b><y/></b>");
        if (c.old_binary_form) temp_.write_file(folder / "sub/b.xmb", z_xmb);
        const std::time_t now = std::time(nullptr);
        for (const char* name : {"a.xmb", "sub/b.xmb"}) {
            if (fs::exists(folder / name)) set_time(folder / name, now - 200);
        }
        for (const fs::path& path : {temp_.path(), folder, folder / "a.xml", folder / "a.xmb", folder / "sub",
                                     folder / "sub/b.xml", folder / "sub/b.xmb"}) {
            if (fs::exists(path)) test_support::give_to_plain_user(path);
        }
        if (c.old_binary_form) fs::permissions(folder / "sub/b.xmb", fs::perms(0444));
        else fs::permissions(folder / "sub", fs::perms(0555));

        const RunResult included = compile_as_plain_user({"a.xml"}, folder);
        const RunResult named = compile_as_plain_user({"sub/b.xml"}, folder);
        fs::permissions(folder / "sub", fs::perms(0755));

        EXPECT_EQ(included.standard_output, banner);
        EXPECT_EQ(included.exit_code, 0);
        ost::XMLDocument compiled;
        read_binary_form(folder / "a.xmb", compiled);
        EXPECT_EQ(test_support::dump(compiled.root()), "a[x;y]");
        if (c.old_binary_form) {
            EXPECT_EQ(read(folder / "sub/b.xmb"), z_xmb);
            EXPECT_EQ(fs::status(folder / "sub/b.xmb").permissions(), fs::perms(0444));
        } else {
            EXPECT_EQ(names_in(folder / "sub"), (Texts{"b.xml"}));
        }

        EXPECT_EQ(named.exit_code, 1);
        EXPECT_NE(named.standard_output.find("Cannot create sub\\b.xmb"), std::string::npos) << named.standard_output;
    }
}

TEST_F(CompileXml, UnknownEntityGivesNoBinaryFormAndANote)
{
    temp_.write_file("a.xml", "<a>&zz;</a>");
    temp_.write_file("a.xmb", abcd_xmb);  // an old one, newer than the source
    set_time(temp_ / "a.xml", 1000);
    set_time(temp_ / "a.xmb", 2000);
    const RunResult result = compile({"a.xml"});
    EXPECT_EQ(result.standard_output,
              banner + "No binary form written for a.xml (the file is empty or holds unknown entity references)\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(exists("a.xmb"));
}

// The old binary form is never deleted before the compile: the new one replaces it
// in one step once it is whole. A link there is followed and the file it leads to
// replaced; a failed compile removes what is left only when it is a regular file.
TEST_F(CompileXml, TheOldBinaryFormIsReplacedWholeAndOnlyARegularOneIsRemoved)
{
    temp_.write_file("a.xml", abcd_xml);
    temp_.write_file("kept/a.xmb", z_xmb);
    fs::create_symlink("kept/a.xmb", temp_ / "a.xmb");
    const RunResult linked = compile({"a.xml"});
    EXPECT_EQ(linked.exit_code, 0) << linked.standard_output;
    EXPECT_TRUE(fs::is_symlink(temp_ / "a.xmb"));
    EXPECT_EQ(read("kept/a.xmb"), abcd_xmb);

    temp_.write_file("a.xml", "<a><b></c></a>");
    const RunResult failed_through_link = compile({"a.xml"});
    EXPECT_EQ(failed_through_link.exit_code, 1);
    EXPECT_TRUE(fs::is_symlink(temp_ / "a.xmb"));
    EXPECT_EQ(read("kept/a.xmb"), abcd_xmb);

    fs::remove(temp_ / "a.xmb");
    temp_.write_file("a.xmb", z_xmb);
    const RunResult failed = compile({"a.xml"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_FALSE(fs::exists(temp_ / "a.xmb"));
}

TEST_F(CompileXml, APipeAtTheBinaryFormIsWrittenIntoAndAFolderRefusesIt)
{
    temp_.write_file("a.xml", abcd_xml);
    ASSERT_EQ(::mkfifo((temp_ / "a.xmb").c_str(), 0666), 0);
    {
        test_support::PipeReader reader(temp_ / "a.xmb");
        const RunResult piped = compile({"a.xml"});
        EXPECT_EQ(piped.exit_code, 0) << piped.standard_output;
        EXPECT_EQ(reader.bytes(), abcd_xmb);
    }
    EXPECT_TRUE(fs::is_fifo(temp_ / "a.xmb"));

    fs::remove(temp_ / "a.xmb");
    temp_.make_directory("a.xmb");
    const RunResult refused = compile({"a.xml"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.standard_output.find("Cannot create a.xmb"), std::string::npos) << refused.standard_output;
    EXPECT_TRUE(fs::is_directory(temp_ / "a.xmb"));
}

// A binary form of an included file that cannot be written (here the disk takes no
// file past 256 bytes) is skipped, and the including file is compiled all the same;
// the old binary form of that file is replaced only by a whole new one. top.xml's
// binary form takes less than 256 bytes when it selects a small element of the
// included file, more when it takes all of it.
TEST_F(CompileXml, AnIncludedFileWhoseBinaryFormDoesNotFitIsSkipped)
{
    temp_.write_file("inc.xml", "<i><big>" + std::string(300, 'x') + "</big><small/></i>");
    const struct {
        const char* href;
        int exit_code;
        std::string top_xmb;  // empty: a new one, not the old one
    } cases[] = {
        {"inc.xml#xpointer(/i/small)", 0, ""},
        {"inc.xml", 1, z_xmb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        temp_.write_file("top.xml", std::string("<t><xi:include href=\"") + c.href + "\"/></t>");
        temp_.write_file("top.xmb", z_xmb);
        RunResult result;
        {
            const test_support::FileSizeLimit disk_room(256);
            result = compile({"top.xml"});
        }
        EXPECT_EQ(result.exit_code, c.exit_code) << result.standard_output;
        if (c.top_xmb.empty()) {
            ost::XMLDocument document;
            read_binary_form(temp_ / "top.xmb", document);
            EXPECT_EQ(test_support::dump(document.root()), "t[small]");
        } else {
            EXPECT_EQ(read("top.xmb"), c.top_xmb);
        }
        EXPECT_EQ(names_in(temp_.path()), (Texts{"inc.xml", "top.xmb", "top.xml"}));
    }
}

TEST_F(CompileXml, AWriteThatFailsLeavesTheOldBinaryForm)
{
    temp_.write_file("a.xml", "<a>" + std::string(200, 'x') + "</a>");
    temp_.write_file("a.xmb", z_xmb);
    RunResult result;
    {
        const test_support::FileSizeLimit disk_room(64);  // the new binary form takes 221 bytes
        result = compile({"a.xml"});
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("Cannot write to file a.xmb"), std::string::npos) << result.standard_output;
    EXPECT_EQ(read("a.xmb"), z_xmb);
    EXPECT_EQ(names_in(temp_.path()), (Texts{"a.xmb", "a.xml"}));
}

// A binary form whose name leads to a file that the compile reads (a link to its
// source or to a file it includes) would replace that file: it is refused before
// anything is written, with exit code 1. The binary form of a file read through an
// include that would land on such a file is left unwritten, as one that cannot be
// written, and the file that includes it is compiled all the same.
TEST_F(CompileXml, ABinaryFormThatLandsOnAFileTheCompileReadsIsRefused)
{
    temp_.write_file("x.xml", abcd_xml);
    temp_.write_file("c.xml", "<c><d/></c>");
    temp_.write_file("top.xml", "<t><xi:include href=\"c.xml\"/></t>");
    temp_.write_file("e.xml", "<e><xi:include href=\"f.xml\"/></e>");
    temp_.write_file("f.xml", "<f><g/></f>");
    // The binary form of k.xml, which l.xml includes first, would land on n.xml, which
    // l.xml includes after it.
    temp_.write_file("l.xml", "<l><xi:include href=\"k.xml\"/><xi:include href=\"n.xml\"/></l>");
    temp_.write_file("k.xml", "<k><k/></k>");
    temp_.write_file("n.xml", "<n><n/></n>");
    fs::create_symlink("x.xml", temp_ / "x.xmb");
    fs::create_symlink("c.xml", temp_ / "top.xmb");
    fs::create_symlink("e.xml", temp_ / "f.xmb");
    fs::create_symlink("n.xml", temp_ / "k.xmb");
    const struct {
        const char* source;
        std::string output;
        int exit_code;
    } cases[] = {
        {"x.xml", banner + error_block("Cannot write x.xmb: it is the source x.xml"), 1},
        {"top.xml", banner + error_block("Cannot write top.xmb: it is the included file c.xml"), 1},
        {"e.xml", banner, 0},
        {"l.xml", banner, 0},
    };
    for (const auto& c : cases) {
        const RunResult result = compile({c.source});
        EXPECT_EQ(result.standard_output, c.output) << c.source;
        EXPECT_EQ(result.exit_code, c.exit_code) << c.source;
    }
    EXPECT_EQ(read("x.xml"), abcd_xml);
    EXPECT_EQ(read("c.xml"), "<c><d/></c>");
    EXPECT_EQ(read("e.xml"), "<e><xi:include href=\"f.xml\"/></e>");
    EXPECT_TRUE(fs::is_symlink(temp_ / "f.xmb"));
    EXPECT_EQ(read("n.xml"), "<n><n/></n>");
    EXPECT_TRUE(fs::is_symlink(temp_ / "k.xmb"));
    for (const auto& [source, tree] : {std::pair{"e.xmb", "e[g]"}, std::pair{"l.xmb", "l[k;n]"}}) {
        ost::XMLDocument compiled;
        read_binary_form(temp_ / source, compiled);
        EXPECT_EQ(test_support::dump(compiled.root()), tree);
    }
}

// An included file read from its binary form reads that binary form: a binary form
// written over it would hand every later reader of the included file another tree.
TEST_F(CompileXml, ABinaryFormThatLandsOnABinaryFormTheCompileReadsIsRefused)
{
    temp_.write_file("b.xml", "<b><c/></b>");
    ASSERT_EQ(compile({"b.xml"}).exit_code, 0);
    const std::string included_form = read("b.xmb");
    // The text older than its binary form, which the include therefore reads.
    const auto older = fs::last_write_time(temp_ / "b.xmb") - std::chrono::seconds(10);
    fs::last_write_time(temp_ / "b.xml", older);
    temp_.write_file("top.xml", "<t><xi:include href=\"b.xml\"/></t>");
    fs::create_symlink("b.xmb", temp_ / "top.xmb");
    const RunResult result = compile({"top.xml"});
    EXPECT_EQ(result.standard_output, banner + error_block("Cannot write top.xmb: it is the binary form b.xmb of the included file b.xml"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read("b.xmb"), included_form);
}

// The same for the source mounted over its binary form's name.
TEST_F(CompileXml, ABinaryFormMountedOverItsSourceIsRefused)
{
    temp_.write_file("x.xml", abcd_xml);
    temp_.write_file("x.xmb", "placeholder");
    const auto child = test_support::run_with_private_mounts(
        [&] {
            test_support::bind_file(temp_ / "x.xml", temp_ / "x.xmb");
            const RunResult result = compile({"x.xml"});
            std::fputs((std::to_string(result.exit_code) + "\n" + result.standard_output).c_str(), stdout);
        },
        std::chrono::seconds(60));
    if (!child) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(child->standard_output, "1\n" + banner + error_block("Cannot write x.xmb: it is the source x.xml"));
    EXPECT_EQ(read("x.xml"), abcd_xml);
    EXPECT_EQ(read("x.xmb"), "placeholder");
}

// Many distinct large files included by one file, under a limit of address space: the
// parse holds the tree, and what it read of each file goes once that file is in. Ten
// files of 12.8 MB compile under 1.2 GB. Twenty under 1 GB run out of memory, and the
// run ends with "Out of memory", exit code 1 and no binary form, never as a crash.
TEST_F(CompileXml, ManyDistinctLargeIncludedFilesUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer maps more shadow memory than any address-space limit allows";
#else
    std::string entries = "<level>\n";
    for (int i = 0; entries.size() < 12'800'000; ++i)
        entries += "  <entry id=\"" + std::to_string(i) + "\">The quick brown fox jumps over the lazy dog</entry>\n";
    const fs::path first = temp_.write_file("big0.xml", entries + "</level>\n");
    std::string ten = "<t>\n";
    std::string twenty = "<t>\n";
    for (int file = 0; file < 20; ++file) {
        const std::string name = "big" + std::to_string(file) + ".xml";
        if (file > 0) fs::create_hard_link(first, temp_ / name);
        (file < 10 ? ten : twenty) += "<xi:include href=\"" + name + "\"/>\n";
    }
    temp_.write_file("ten.xml", ten + "</t>\n");
    temp_.write_file("twenty.xml", twenty + ten.substr(4) + "</t>\n");
    const auto compile_under = [&](const std::string& source, std::uint64_t limit) {
        test_support::RunOptions options;
        options.working_directory = temp_.path();
        options.address_space_limit = limit;
        return test_support::run_program(BUNDLER_PROGRAM, {"compile-xml", source}, options);
    };
    const RunResult ten_files = compile_under("ten.xml", 1'200'000'000);
    EXPECT_EQ(ten_files.exit_code, 0) << ten_files.standard_output;
    EXPECT_TRUE(exists("ten.xmb"));

    const RunResult twenty_files = compile_under("twenty.xml", 1'000'000'000);
    EXPECT_EQ(twenty_files.exit_code, 1) << twenty_files.signal_number;
    EXPECT_NE(twenty_files.standard_output.find("\nERROR: Out of memory allocating "), std::string::npos)
        << twenty_files.standard_output;
    EXPECT_FALSE(exists("twenty.xmb"));
#endif
}

TEST_F(CompileXml, RealKeyboardRulesRoundTrip)
{
    const fs::path source = "/usr/share/X11/xkb/rules/base.xml";
    if (!fs::exists(source)) GTEST_SKIP() << "needs " << source << " from the Debian package xkb-data";
    fs::copy_file(source, temp_ / "base.xml");
    const RunResult result = compile({"base.xml"});
    EXPECT_EQ(result.standard_output, banner);
    ASSERT_EQ(result.exit_code, 0);

    ost::XMLDocument text;
    read_text_form(temp_ / "base.xml", text);
    ost::XMLDocument binary;
    read_binary_form(temp_ / "base.xmb", binary);
    ASSERT_EQ(text.root().name(), "xkbConfigRegistry");
    expect_same_tree(text.root(), binary.root(), "xkbConfigRegistry");
}

TEST_F(CompileXml, RealMimeDatabaseFailsCleanly)
{
    const fs::path source = "/usr/share/mime/packages/freedesktop.org.xml";
    if (!fs::exists(source)) GTEST_SKIP() << "needs " << source << " from the Debian package shared-mime-info";
    temp_.make_directory("mime");
    fs::copy_file(source, temp_ / "mime/freedesktop.org.xml");
    temp_.write_file("mime/ok.xml", abcd_xml);

    // Named directly: the error ends the command. The element names hold '-', which
    // names of this dialect cannot; the line depends on the installed version.
    const RunResult direct = compile({"mime/freedesktop.org.xml"});
    EXPECT_TRUE(holds_mime_error(direct.standard_output)) << direct.standard_output;
    EXPECT_EQ(direct.exit_code, 1);

    // Inside a directory: reported, and the other file is compiled.
    const RunResult walked = compile({"-a", "mime"});
    EXPECT_TRUE(holds_mime_error(walked.standard_output)) << walked.standard_output;
    EXPECT_EQ(walked.exit_code, 1);  // reported errors, though the run went on
    EXPECT_FALSE(exists("mime/freedesktop.org.xmb"));
    EXPECT_EQ(read("mime/ok.xmb"), abcd_xmb);
}

}  // namespace
