// The merge-logs command: the real bundler on file logs in a temporary folder, and
// the genetic search in process with a fixed number of generations.
//
// Single-letter paths are engine start-up names with ids in alphabetical order, so
// neighbour ties (which go to the larger id) are predictable with them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "argument_list.h"
#include "bundler_output.h"
#include "merge_logs_command.h"
#include "output_capture.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "support/cli_harness.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using test_support::RunOptions;
using test_support::RunResult;
using test_support::run_bundler_program;
using test_support::TempDir;
using Texts = std::vector<std::string>;

const std::string help_text =
    "bundler merge-logs merged_log log1 [log2] ... \n"
    "\n"
    "    -g, --genetic [seconds]   If specified bundler will use genetic merge algorithm and work for specified "
    "amounts of seconds.\n"
    "\n"
    "Merges the specified logs into merged_log.\n";
const std::string usage_message =
    "A target log and at least one source log must be specified. Supply flag -h for help.\n";

// A file log as the virtual file system writes it.
std::string file_log(const Texts& paths)
{
    std::string text;
    for (const std::string& path : paths) text += log_line(path);
    return text;
}

// The merged log the command writes.
std::string merged_log(const Texts& paths)
{
    std::string text;
    for (const std::string& path : paths) text += "\t<open path=\"" + path + "\"/>\n";
    return text;
}

// Writes one file log per entry as log1.xml, log2.xml ... and gives their paths.
Texts write_logs(const TempDir& dir, const std::vector<Texts>& logs)
{
    Texts names;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const std::string name = "log" + std::to_string(i + 1) + ".xml";
        dir.write_file(name, file_log(logs[i]));
        names.push_back((dir / name).string());
    }
    return names;
}

RunResult merge(const Texts& flags, const std::string& target, const Texts& sources)
{
    Texts arguments{"merge-logs"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back(target);
    arguments.insert(arguments.end(), sources.begin(), sources.end());
    return run_bundler_program(arguments);
}

TEST(MergeLogsCommand, PrintsItsHelpWithExitCode1)
{
    // The bare command, -h, --help, and --help followed by a target and a source all print the
    // help; the trace is the argument count, so the -h and --help cases both show 2.
    for (const Texts& arguments : {Texts{"merge-logs"}, Texts{"merge-logs", "-h"}, Texts{"merge-logs", "--help"},
                                   Texts{"merge-logs", "--help", "out.xml", "in.xml"}}) {
        SCOPED_TRACE(arguments.size());
        const RunResult result = run_bundler_program(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + help_text);
    }
}

TEST(MergeLogsCommand, WantsATargetAndASource)
{
    TempDir dir;
    RunOptions options;
    options.working_directory = dir.path();
    // In the second list "5" is taken as the seconds of -g, which leaves only the target and so
    // still fails the target-and-source rule.
    for (const Texts& arguments : {Texts{"merge-logs", "out.xml"}, Texts{"merge-logs", "-g", "5", "out.xml"}}) {
        const RunResult result = run_bundler_program(arguments, options);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + usage_message);
    }
    // The working directory is the temporary folder, so a relative out.xml that had been created
    // would show up here.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.xml"));
}

TEST(MergeLogsCommand, ReportsEveryStepWhenVerbose)
{
    TempDir dir;
    // The second log's b and c are both in the first, so x has matching neighbours on both sides
    // and goes between them, as the expected merge shows.
    const Texts sources = write_logs(dir, {{"a", "b", "c", "d"}, {"b", "x", "c"}});
    const std::string target = (dir / "merged.xml").string();
    const RunResult result = merge({"-v"}, target, sources);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner +
                                          "Parsing logs...\n"
                                          "Parsing log " + sources[0] + "... done (4 paths)\n"
                                          "Parsing log " + sources[1] + "... done (3 paths)\n"
                                          "Finding the largest log... done\n"
                                          "Filling ordering with largest log contents... done\n"
                                          "Inserting other logs... *\n"
                                          "Merge score: 0.333333\n"
                                          "Writing merged log... done\n");
    EXPECT_EQ(test_support::read_file(target), merged_log({"a", "b", "x", "c", "d"}));

    // The quiet run writes the same target again, and without -v nothing follows the banner.
    const RunResult quiet = merge({}, target, sources);
    EXPECT_EQ(quiet.standard_output, banner);
}

// One greedy merge: the logs written as log1.xml, log2.xml and so on, the paths expected in the
// merged log, and the score text printed after "Merge score: ".
struct GreedyCase {
    const char* name;
    std::vector<Texts> logs;
    Texts merged;
    // Kept as text, because it is compared with the printed line character for character, as in
    // "2.66667".
    const char* score;
};

TEST(MergeLogsCommand, MergesGreedily)
{
    const std::vector<GreedyCase> cases{
        {"duplicates are kept in the log, once in the order", {{"a", "b", "a"}}, {"a", "b"}, "0.666667"},
        {"both neighbours match", {{"a", "b", "c", "d"}, {"b", "x", "c"}}, {"a", "b", "x", "c", "d"}, "0.333333"},
        // q comes after b once and after e once, before c once and before f once:
        // the ties go to the larger ids e and f.
        {"neighbour ties go to the larger id",
         {{"a", "b", "c", "d", "e", "f"}, {"b", "q", "c"}, {"e", "q", "f"}},
         {"a", "b", "c", "d", "e", "q", "f"},
         "2.66667"},
        {"of equally long logs the later seeds the order", {{"a", "b"}, {"c", "d"}}, {"a", "c", "d", "b"}, "1"},
        // q's neighbours c and a are not adjacent: the last gap matching one of them.
        {"one matching neighbour, last such gap", {{"a", "b", "c", "d"}, {"c", "q", "a"}}, {"a", "b", "c", "q", "d"},
         "2"},
        {"the start marker matches at the front, the end marker at the end",
         {{"a", "b", "c", "d"}, {"x", "y", "z"}},
         {"x", "y", "a", "b", "c", "d", "z"},
         "1.33333"},
        {"all logs empty", {{}, {}}, {}, "0"},
        {"an empty log costs nothing", {{}, {"b", "a"}}, {"b", "a"}, "0"},
    };
    for (const GreedyCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const std::string target = (dir / "merged.xml").string();
        const RunResult result = merge({"-v"}, target, write_logs(dir, test.logs));
        EXPECT_EQ(result.exit_code, 0);
        // The newlines on both sides make a score such as "1" match only a whole line, and not the
        // start of "1.33333".
        EXPECT_NE(result.standard_output.find("\nMerge score: " + std::string(test.score) + "\n"), std::string::npos)
            << result.standard_output;
        EXPECT_EQ(test_support::read_file(target), merged_log(test.merged));
    }
}

TEST(MergeLogsCommand, ReadsRecordsInCanonicalForm)
{
    TempDir dir;
    // Only open records appear in the expected merge: a path is lowered and given backslashes, a
    // dir is used when the path is missing or empty and loses its doubled and trailing separators,
    // and a record with neither gives an empty path.
    dir.write_file("first.xml",
                   "<open path=\"Data/X.xml\" flags=\"r\" />\n"
                   "<close path=\"not\\a\\record\" />\n"
                   "<open dir=\"Levels//One/\" />\n"
                   "<open path=\"\" dir=\"D2\" />\n"
                   "<open flags=\"r\" />\n");
    // The tab, the different case and the CRLF ending still give the same path as Data/X.xml in
    // the first log, so the merge lists it once.
    dir.write_file("second.xml", "\t<open path=\"data\\x.xml\"/>\r\n");
    const std::string target = (dir / "merged.xml").string();
    const RunResult result =
        merge({}, target, {(dir / "first.xml").string(), (dir / "second.xml").string()});
    EXPECT_EQ(result.exit_code, 0);
    // The order is the first log's, since the second log's only path is already in it.
    EXPECT_EQ(test_support::read_file(target), merged_log({"data\\x.xml", "levels\\one", "d2", ""}));
}

TEST(MergeLogsCommand, PathsWithMarkupAndNonAsciiLettersRoundTrip)
{
    TempDir dir;
    // UTF-8 letters keep their case; only ASCII letters are lowered.
    dir.write_file("log.xml", file_log({"Art/Caf\xC3\xA9 &amp; Cr\xC3\xA8me/&quot;\xC3\x9C&quot; &lt;1>.TGA", "b"}));
    const std::string target = (dir / "merged.xml").string();
    // The name keeps its entity text and non-ASCII bytes, and only the ASCII letters and the
    // separator change.
    ASSERT_EQ(merge({}, target, {(dir / "log.xml").string()}).exit_code, 0);
    const std::string expected =
        merged_log({"art\\caf\xC3\xA9 &amp; cr\xC3\xA8me\\&quot;\xC3\x9C&quot; &lt;1>.tga", "b"});
    EXPECT_EQ(test_support::read_file(target), expected);

    const std::string again = (dir / "again.xml").string();
    // Feeding the merged log back in as the only source must give the same bytes, so what the
    // writer produces is read back to the same paths.
    ASSERT_EQ(merge({}, again, {target}).exit_code, 0);
    EXPECT_EQ(test_support::read_file(again), expected);
}

TEST(MergeLogsCommand, TakesRelativeAndAbsolutePaths)
{
    TempDir dir;
    dir.write_file("logs/one.xml", file_log({"a", "b"}));
    dir.write_file("logs/two.xml", file_log({"b", "c"}));
    dir.make_directory("work");
    RunOptions options;
    options.working_directory = dir / "work";
    const RunResult result = run_bundler_program(
        {"merge-logs", "../Merged.xml", "../logs/one.xml", (dir / "logs" / "two.xml").string()}, options);
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    // Engine paths are lower case, so the new file is too.
    EXPECT_EQ(test_support::read_file(dir / "merged.xml"), merged_log({"a", "b", "c"}));
}

// The merged log's path is walked as the system walks it: a ".." after a link steps
// out of the folder the link leads to, not out of the one holding the link. With
// a/b/l a link to ../../c, a/b/l/.. is the folder that holds c, as for touch.
TEST(MergeLogsCommand, ADotDotAfterALinkStepsOutOfWhereTheLinkLeads)
{
    TempDir dir;
    dir.write_file("log.xml", file_log({"a", "b"}));
    dir.make_directory("c");
    dir.make_directory("a/b");
    // The link is relative to the folder that holds it, so a/b/l leads to dir/c, and a/b/l/.. is
    // dir itself.
    std::filesystem::create_directory_symlink("../../c", dir / "a" / "b" / "l");
    RunOptions options;
    options.working_directory = dir.path();
    // The same target is tried relative to the working directory and absolute, and the two
    // spellings differ in letter case.
    for (const std::string& target : {std::string("a/b/l/../Out.xml"), (dir / "a/b/l/../out.xml").string()}) {
        SCOPED_TRACE(target);
        const RunResult result = run_bundler_program({"merge-logs", target, "log.xml"}, options);
        EXPECT_EQ(result.exit_code, 0) << result.standard_output;
        EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "out.xml"));
        ASSERT_TRUE(std::filesystem::exists(dir / "out.xml"));
        EXPECT_EQ(test_support::read_file(dir / "out.xml"), merged_log({"a", "b"}));
        // The file is removed so that the second spelling has to create it again.
        std::filesystem::remove(dir / "out.xml");
    }
}

TEST(MergeLogsCommand, AnUnreadableLogStopsBeforeAnythingIsWritten)
{
    TempDir dir;
    dir.write_file("good.xml", file_log({"a"}));
    dir.write_file("broken.xml", "<open path=\"a\"\n");
    dir.make_directory("folder.xml");
    const std::string target = (dir / "merged.xml").string();
    // The target already has contents, so a failed run can be seen to have left it alone.
    dir.write_file("merged.xml", "previous contents");
    // A log that opens but does not parse says why.
    const std::string broken = (dir / "broken.xml").string();
    // Only the log that opens but does not parse adds a reason after its path; a missing file and
    // a folder give the bare message.
    for (const auto& [path, error] : std::vector<std::pair<std::string, std::string>>{
             {(dir / "missing.xml").string(), ""},
             {broken, ": " + broken + " (2): Expected identifier"},
             {(dir / "folder.xml").string(), ""}}) {
        SCOPED_TRACE(path);
        // The good log comes first, so the failure is still reported when an earlier source has
        // been read.
        const RunResult result = merge({}, target, {(dir / "good.xml").string(), path});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + error_block("Could not load xml: " + path + error));
        EXPECT_EQ(test_support::read_file(target), "previous contents");
    }
}

TEST(MergeLogsCommand, AMergedLogThatCannotBeWrittenIsAnError)
{
    TempDir dir;
    dir.write_file("log.xml", file_log({"a"}));
    // The folders above the target do not exist, so the write cannot succeed.
    const RunResult result = merge({}, (dir / "no" / "such" / "merged.xml").string(), {(dir / "log.xml").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("ERROR: "), std::string::npos) << result.standard_output;
}

// A merged log whose write fails part-way (a disk with room for 64 bytes) leaves the
// previous merged log byte for byte, and nothing beside it.
TEST(MergeLogsCommand, AWriteThatFailsHalfwayLeavesThePreviousMergedLog)
{
    TempDir dir;
    // The greedy merge runs in this process, so the disk is mounted here as the command mounts it.
    ost::VirtualFileSystem file_system;
    file_system.mount("", std::make_unique<ost::DiskFileSystem>("/"));
    const Texts sources = write_logs(dir, {{"levels\\a.xml", "levels\\b.xml", "levels\\c.xml", "levels\\d.xml"}});
    dir.write_file("merged.xml", "previous contents");
    {
        OutputCapture output;
        // The limit holds only inside this block, while the merge runs, and is lifted before the
        // files are read back.
        const test_support::FileSizeLimit disk_room(64);
        EXPECT_THROW(run_greedy_merge((dir / "merged.xml").string(), sources), ost::DiskError);
        // Flushed while the capture is still active, so the cut-off progress text goes into the
        // capture.
        verbose_stream.flush();  // the progress line the failure cut short
    }
    EXPECT_EQ(test_support::read_file(dir / "merged.xml"), "previous contents");
    // Only the source log and the untouched target remain, so whatever the failed write created
    // has been removed.
    EXPECT_EQ(names_in(dir.path()), (Texts{"log1.xml", "merged.xml"}));
}

TEST(MergeLogsCommand, GeneticSearchWithoutTimeEqualsTheGreedyMerge)
{
    TempDir dir;
    const Texts sources = write_logs(dir, {{"a", "b", "c", "d", "e"}, {"e", "d", "c", "b", "a"}, {"c", "a", "e"}});
    const RunResult greedy = merge({"-v"}, (dir / "greedy.xml").string(), sources);
    ASSERT_EQ(greedy.exit_code, 0);
    // A zero, a non-number and a negative number of seconds must each behave exactly like the
    // greedy merge.
    for (const char* seconds : {"0", "abc", "-3"}) {
        SCOPED_TRACE(seconds);
        // This run writes the same target as the greedy run, so the verbose output, which names
        // only the sources, must match it line for line.
        const RunResult genetic = merge({"-v", "-g", seconds}, (dir / "greedy.xml").string(), sources);
        EXPECT_EQ(genetic.exit_code, 0);
        EXPECT_EQ(genetic.standard_output, greedy.standard_output);
        // The quiet run writes a separate file so that its bytes can be compared with the greedy
        // result.
        ASSERT_EQ(merge({"-g", seconds}, (dir / "genetic.xml").string(), sources).exit_code, 0);
        EXPECT_EQ(test_support::read_file(dir / "genetic.xml"), test_support::read_file(dir / "greedy.xml"));
    }
}

TEST(MergeLogsCommand, GeneticSearchOnLogsWithoutNeighbourPairsRuns)
{
    // Every move draws a log with no pair of neighbours; the search must go on.
    TempDir dir;
    const Texts sources = write_logs(dir, {{"q"}, {}});
    const RunResult result = merge({"-g", "1"}, (dir / "merged.xml").string(), sources);
    // A signal number of 0 shows that the search ended normally and was not killed.
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(test_support::read_file(dir / "merged.xml"), merged_log({"q"}));
}

TEST(MergeRandom, IsTheClassicLinearCongruentialSequence)
{
    MergeRandom random;
    // A fresh generator always starts from the same state, so these first eight draws are fixed.
    const std::vector<int> expected{41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    std::vector<int> drawn;
    for (std::size_t i = 0; i < expected.size(); ++i) drawn.push_back(random.draw());
    EXPECT_EQ(drawn, expected);
}

// The genetic search in this process, with the disk mounted as the command mounts it.
class GeneticMerge : public ::testing::Test {
protected:
    // Mounts the disk at the empty prefix as the command does, so the in-process search can read
    // and write real paths.
    GeneticMerge() { file_system_.mount("", std::make_unique<ost::DiskFileSystem>("/")); }

    // Runs `generations` generations with a fresh generator at verbosity 2 and
    // returns what was printed.
    std::string run(const std::vector<Texts>& logs, std::uint64_t generations, const std::string& target)
    {
        // Two -v flags give verbosity 2, so each generation prints its progress.
        ArgumentList arguments(Texts{"-v", "-v"});
        OutputCapture output;
        // The cap bounds the search by generations instead of seconds, so the printed moves do not
        // depend on how fast the machine is.
        GenerationCap cap(generations);
        // A new generator for each run makes two runs with the same logs and cap repeat each other
        // exactly.
        MergeRandom random;
        run_genetic_merge(target, write_logs(dir_, logs), cap, random);
        return output.take();
    }

    TempDir dir_;
    ost::VirtualFileSystem file_system_;
};

TEST_F(GeneticMerge, MakesTheSameMovesForTheSameNumberOfGenerations)
{
    const std::vector<Texts> logs{
        {"a", "b", "c", "d", "e", "f", "g", "h"}, {"h", "g", "f", "e", "d", "c", "b", "a"}, {"c", "f", "a", "h"}};
    const std::string first = (dir_ / "first.xml").string();
    const std::string printed = run(logs, 30, first);

    // The groups of dots, 4 + 3 + 23, add up to 30, the cap given to run, with each new lower
    // score printed between them.
    const std::string search = "\nMerge score: 3.75\n....\nMerge score: 2.75\n...\nMerge score: 2.5\n" +
                               std::string(23, '.');
    // The search starts from the greedy score of 3.75 and ends at 2.5, which is printed once more
    // before the write.
    EXPECT_NE(printed.find("Inserting other logs... **\n" + search + "Merge score: 2.5\nWriting merged log... done\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(test_support::read_file(first), merged_log({"g", "h", "b", "c", "f", "a", "d", "e"}));

    const std::string second = (dir_ / "second.xml").string();
    // The second run writes a different target, yet its printed text and file must be the same,
    // because the generator starts fresh each time.
    EXPECT_EQ(run(logs, 30, second), printed);
    EXPECT_EQ(test_support::read_file(second), test_support::read_file(first));
}

TEST_F(GeneticMerge, SkipsMovesOnLogsWithoutNeighbourPairs)
{
    const std::string target = (dir_ / "merged.xml").string();
    // Two of the three logs have no pair of neighbours, but all 50 generations still print.
    const std::string printed = run({{"q"}, {}, {"a", "b"}}, 50, target);
    EXPECT_NE(printed.find(std::string(50, '.')), std::string::npos) << printed;
    // The two-path log seeds the order, and q goes at the end.
    EXPECT_EQ(test_support::read_file(target), merged_log({"a", "b", "q"}));
}

}  // namespace
