// File logs as the bundle and merge-logs commands read them: the real bundler on logs
// in a temporary folder.
#include <gtest/gtest.h>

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

TEST_F(FileLogIncludes, AChainTooLongForTheParseIsALogThatCannotBeRead)
{
    test_support::write_include_chain(temp_, "work/chain", 200);
    temp_.write_file("work/chained.log", log_line("a.txt") + include_line("chain/f0.xml"));
    for (const char* command : {"bundle", "merge-logs"}) {
        SCOPED_TRACE(command);
        const RunResult result =
            std::string(command) == "bundle"
                ? run_bundler_in({"bundle", "-r", ".", "-D", (temp_ / "out.bundle").string(), "chained.log"},
                                 temp_ / "work")
                : run_bundler_in({"merge-logs", "../merged.xml", "chained.log"}, temp_ / "work");
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + error_block("Could not load xml: chained.log"));
    }
}

}  // namespace
