// File logs as the bundle and merge-logs commands read them: the real bundler on logs
// in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"
#include "support/xml_test_support.h"

namespace {

using test_support::RunResult;
using test_support::TempDir;

std::string include_line(const std::string& href) { return "   <xi:include href=\"" + href + "\"/>\n"; }

// work\ holds a.txt, b.txt, c.txt and inc\more.xml, which logs b.txt; outside\secret.xml,
// beside work\, logs c.txt. The log names a.txt and includes more.xml, then secret.xml
// by its absolute path and by a path that climbs out of work\.
class FileLogIncludes : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) temp_.write_file(std::string("work/") + name, name);
        temp_.write_file("work/inc/more.xml", "<more>\n" + log_line("b.txt") + "</more>\n");
        const std::string secret = temp_.write_file("outside/secret.xml", "<s>\n" + log_line("c.txt") + "</s>\n");
        temp_.write_file("work/game.log", log_line("a.txt") + include_line("inc/more.xml") + include_line(secret) +
                                              include_line("../outside/secret.xml"));
    }

    TempDir temp_;
};

// Both commands read a log alike: an include is followed below the folder the command
// works in (bundle's root, the current folder of merge-logs) and never outside it.
TEST_F(FileLogIncludes, BundleAndMergeLogsFollowThemBelowTheirFolderOnly)
{
    const RunResult bundled =
        run_bundler_in({"bundle", "-r", ".", "-D", (temp_ / "out.bundle").string(), "game.log"}, temp_ / "work");
    EXPECT_EQ(bundled.exit_code, 0) << bundled.standard_output;
    EXPECT_EQ(temp_.read_file("out.bundle.log"),
              "a.txt\nb.txt\nc.txt (NO DATA)\ngame.log (NO DATA)\ninc/\n    more.xml (NO DATA)\n");

    const RunResult merged = run_bundler_in({"merge-logs", "../merged.xml", "game.log"}, temp_ / "work");
    EXPECT_EQ(merged.exit_code, 0) << merged.standard_output;
    EXPECT_EQ(temp_.read_file("merged.xml"), "\t<open path=\"a.txt\"/>\n\t<open path=\"b.txt\"/>\n");
}

// An include is read where it stands, under the macros in scope there: c.xml logs
// x@m.txt, and b.xml includes it. c.xml read first under m=one, and b.xml after it,
// do not stand for b.xml under m=two: both commands take xone.txt and xtwo.txt.
TEST(FileLogMacros, AnIncludeIsReadUnderTheMacrosWhereItStands)
{
    TempDir temp;
    for (const char* name : {"xone.txt", "xtwo.txt"}) temp.write_file(std::string("work/") + name, name);
    temp.write_file("work/c.xml", "<c>\n" + log_line("x@m.txt") + "</c>\n");
    temp.write_file("work/b.xml", "<b>\n" + include_line("c.xml") + "</b>\n");
    temp.write_file("work/game.log", "<xdefine name=\"m\" value=\"one\"/>\n" + include_line("c.xml#xpointer(/none)") +
                                         include_line("b.xml") + "<xdefine name=\"m\" value=\"two\"/>\n" +
                                         include_line("b.xml"));
    const RunResult bundled =
        run_bundler_in({"bundle", "-r", ".", "-D", (temp / "out.bundle").string(), "game.log"}, temp / "work");
    EXPECT_EQ(bundled.exit_code, 0) << bundled.standard_output;
    EXPECT_EQ(temp.read_file("out.bundle.log"), "b.xml (NO DATA)\nc.xml (NO DATA)\ngame.log (NO DATA)\nxone.txt\nxtwo.txt\n");

    const RunResult merged = run_bundler_in({"merge-logs", "../merged.xml", "game.log"}, temp / "work");
    EXPECT_EQ(merged.exit_code, 0) << merged.standard_output;
    EXPECT_EQ(temp.read_file("merged.xml"), "\t<open path=\"xone.txt\"/>\n\t<open path=\"xtwo.txt\"/>\n");
}

// Both commands read an include as compile-xml does: a binary form with no text beside
// it is the included file itself, read under macros too; anything at a binary form's
// name that is no file to read gives way to the text; and each ".." leaves one folder,
// down to the folder the command works in. game.log includes folder.xml (a folder
// stands at its binary form's name), then under a macro shipped.xml (only its binary
// form is there) and sub\t.xml, which includes ..\c.xml.
TEST(FileLogIncludesAsCompileXml, BinaryFormsAloneOrUnreadableAndParentSteps)
{
    TempDir temp;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) temp.write_file(std::string("work/") + name, name);
    temp.write_file("work/shipped.xml", "<s>\n" + log_line("a.txt") + "</s>\n");
    ASSERT_EQ(run_bundler_in({"compile-xml", "shipped.xml"}, temp / "work").exit_code, 0);
    std::filesystem::remove(temp / "work/shipped.xml");
    temp.write_file("work/folder.xml", "<f>\n" + log_line("b.txt") + "</f>\n");
    std::filesystem::last_write_time(temp / "work/folder.xml",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    std::filesystem::create_directory(temp / "work/folder.xmb");
    temp.write_file("work/c.xml", "<c>\n" + log_line("c.txt") + "</c>\n");
    temp.write_file("work/sub/c.xml", "<c>\n" + log_line("wrong.txt") + "</c>\n");
    temp.write_file("work/sub/t.xml", "<t>\n" + include_line("../c.xml") + "</t>\n");
    temp.write_file("work/game.log", include_line("folder.xml") + "<xdefine name=\"m\" value=\"1\"/>\n" +
                                         include_line("shipped.xml") + include_line("sub/t.xml"));

    const RunResult bundled =
        run_bundler_in({"bundle", "-r", ".", "-D", (temp / "out.bundle").string(), "game.log"}, temp / "work");
    EXPECT_EQ(bundled.exit_code, 0) << bundled.standard_output;
    EXPECT_EQ(temp.read_file("out.bundle.log"),
              "a.txt\nb.txt\nc.txt\nc.xml (NO DATA)\nfolder.xml (NO DATA)\ngame.log (NO DATA)\nshipped.xmb (NO DATA)\n"
              "sub/\n    c.xml (NO DATA)\n    t.xml (NO DATA)\n");

    const RunResult merged = run_bundler_in({"merge-logs", "../merged.xml", "game.log"}, temp / "work");
    EXPECT_EQ(merged.exit_code, 0) << merged.standard_output;
    EXPECT_EQ(temp.read_file("merged.xml"),
              "\t<open path=\"b.txt\"/>\n\t<open path=\"a.txt\"/>\n\t<open path=\"c.txt\"/>\n");
}

// A log that cannot be read is reported with the cause, as compile-xml reports a file:
// the parser's error, which names the file and line it stopped at (the log itself
// or a file it includes). A chain of includes too deep and more includes than one
// parse follows are such errors.
TEST_F(FileLogIncludes, ALogThatCannotBeReadIsReportedWithTheCause)
{
    test_support::write_include_chain(temp_, "work/chain", 200);
    temp_.write_file("work/chained.log", log_line("a.txt") + include_line("chain/f0.xml"));
    temp_.write_file("work/wide.log", log_line("a.txt") + test_support::include_lines("gone.xml", 100'001));
    temp_.write_file("work/broken.log", log_line("a.txt") + "   <open path=\"b.txt\">\n");
    const struct {
        const char* log;
        const char* error;
    } cases[] = {
        {"chained.log", "Could not load xml: chained.log: chain\\f98.xml (1): Include nesting too deep: chain\\f99.xml"},
        {"wide.log", "Could not load xml: wide.log: wide.log (100002): XML includes exceed 100000 files: gone.xml"},
        {"broken.log", "Could not load xml: broken.log: broken.log (3): Identifiers must match"},
    };
    for (const auto& c : cases) {
        for (const std::string command : {"bundle", "merge-logs"}) {
            SCOPED_TRACE(command + " " + c.log);
            const RunResult result =
                command == "bundle"
                    ? run_bundler_in({"bundle", "-r", ".", "-D", (temp_ / "out.bundle").string(), c.log}, temp_ / "work")
                    : run_bundler_in({"merge-logs", "../merged.xml", c.log}, temp_ / "work");
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.standard_output, banner + error_block(c.error));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(temp_ / "out.bundle"));
    EXPECT_FALSE(std::filesystem::exists(temp_ / "merged.xml"));
}

}  // namespace
