/*
 * Runs run_bundler in-process against its own table of small commands, each of which ends one way:
 * by returning, by throwing one of several error types, by reporting through error_stream or
 * print_failure_line, or by losing the reader with EPIPE. OutputCapture collects everything
 * printed, banner included. The tests check the exit code and output of each outcome, which
 * arguments and verbosity a command sees, how -w reads input, and that usage never waits. After
 * every run, error_stream must be good again and ArgumentList::current() must be null.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "argument_list.h"
#include "bundler_output.h"
#include "commands.h"
#include "output_capture.h"
#include "ostrelx/utility/errors.h"
#include "streams.h"

namespace {

using Texts = std::vector<std::string>;

// What the injected command saw of the current argument list.
Texts seen_arguments;
// Starts at -1 and only changes when record_arguments runs; the tests read it only after a run of
// record.
int seen_verbosity = -1;

int record_arguments()
{
    // ArgumentList::current() is null once run_bundler returns, so the command copies what it
    // needs while it is still running.
    seen_arguments = ArgumentList::current()->arguments();
    seen_verbosity = ArgumentList::current()->verbosity();
    return 0;
}
// Returns 1 and prints nothing; the case table expects exactly that, with no error block after the
// banner.
int print_own_help() { return 1; }
int throw_runtime_error() { throw std::runtime_error("boom"); }
int throw_engine_error() { throw ost::ErrorWithCStack("engine trouble"); }
int throw_out_of_range() { throw std::out_of_range("index"); }
int throw_bundler_error() { throw BundlerError("already printed"); }
int report_error()
{
    error_stream << "Cannot open x" << std::endl;
    return 0;
}
int print_failure()
{
    print_failure_line("Failed to copy 'x'");
    return 0;
}
// EPIPE stands for a reader that went away; the case table expects exit code 1 and nothing printed
// after the banner.
int lose_the_reader() { throw StandardOutputError(EPIPE); }

// Every word here is lower case, so the "Record" case shows that lookup goes by exact case.
const CommandEntry test_commands[] = {
    {"record", record_arguments},     {"help", print_own_help},          {"runtime", throw_runtime_error},
    {"engine", throw_engine_error},   {"range", throw_out_of_range},     {"stopped", throw_bundler_error},
    {"report", report_error},         {"failure", print_failure},        {"closed", lose_the_reader},
};

struct RunOutcome {
    int exit_code;
    std::string output;
};

RunOutcome run(const Texts& arguments, std::istream& input)
{
    OutputCapture output;
    // The capture is still alive here, so take() gets everything run_bundler printed, banner
    // included.
    const int exit_code = run_bundler(arguments, input, test_commands);
    return {exit_code, output.take()};
}

RunOutcome run(const Texts& arguments)
{
    // Empty, so a -w prompt finds no line to read and the run still ends.
    std::istringstream no_input;
    return run(arguments, no_input);
}

struct OutcomeCase {
    Texts arguments;
    int exit_code;
    std::string output_after_banner;
};

TEST(Dispatch, TurnsEveryOutcomeIntoAnExitCode)
{
    // Cases run in order in one loop, so state left by one run would show in the next; in the last
    // case, -r is no global flag and becomes the command word.
    const OutcomeCase cases[] = {
        {{"record"}, 0, ""},
        {{"help"}, 1, ""},
        {{"runtime"}, 1, error_text_block("boom\n")},
        {{"engine"}, 1, error_text_block("engine trouble\n")},
        {{"range"}, 1, error_text_block("unknown error\n")},
        {{"stopped"}, 1, ""},
        // A command that reported errors and went on ends with exit code 1; the next
        // run starts counting afresh.
        {{"report"}, 1, error_text_block("Cannot open x\n")},
        {{"record"}, 0, ""},
        {{"-b", "report"}, 1, error_text_block("Cannot open x\n")},
        {{"failure"}, 1, "Failed to copy 'x'\n"},
        // A reader that went away hears nothing more, not even an error block.
        {{"closed"}, 1, ""},
        {{"Record"}, 1, error_text_block("Unknown command Record -- use -h for help.\n")},
        {{"-b", "-r", "record"}, 1, error_text_block("Unknown command -r -- use -h for help.\n")},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const RunOutcome result = run(c.arguments);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.output, banner + c.output_after_banner);
        EXPECT_TRUE(error_stream.good());
        EXPECT_EQ(ArgumentList::current(), nullptr);
    }
}

TEST(Dispatch, CommandSeesTheListWithoutGlobalFlagsAndCommandWord)
{
    // -v and --wait-when-done are removed even after the command word, while the command's own -D
    // and its value stay in place.
    EXPECT_EQ(run({"record", "-v", "x", "-D", "out", "--wait-when-done"}).exit_code, 0);
    EXPECT_EQ(seen_arguments, (Texts{"x", "-D", "out"}));
    EXPECT_EQ(seen_verbosity, 1);
    EXPECT_EQ(run({"-vv", "record"}).exit_code, 0);
    EXPECT_EQ(seen_arguments, Texts{});
    EXPECT_EQ(seen_verbosity, 2);
}

TEST(Dispatch, WaitPrintsThePromptAndReadsOneLine)
{
    std::istringstream input("first line\nsecond line\n");
    // Only "first line" is read: the "second line" left in the stream shows the prompt consumes
    // one line.
    const RunOutcome failed = run({"-w", "runtime"}, input);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.output, banner + error_text_block("boom\n") + wait_prompt);
    std::string rest;
    std::getline(input, rest);
    EXPECT_EQ(rest, "second line");

    std::istringstream empty_input;
    // -w still applies when it follows an unknown command.
    const RunOutcome unknown = run({"nothing", "-w"}, empty_input);
    EXPECT_EQ(unknown.output, banner + error_text_block("Unknown command nothing -- use -h for help.\n") + wait_prompt);
}

TEST(Dispatch, UsageEndsTheRunWithoutWaiting)
{
    // A lone -w also prints usage; tellg staying at 0 shows no input was read.
    for (const Texts& arguments : {Texts{}, Texts{"-h"}, Texts{"--help", "x"}, Texts{"-w"}, Texts{"-v", "-h"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        std::istringstream input("line\n");
        const RunOutcome result = run(arguments, input);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.output.starts_with(banner + "bundler [global-flags] command [command-flags]\n"));
        EXPECT_EQ(result.output.find("Press return"), std::string::npos);
        EXPECT_EQ(input.tellg(), 0);
    }
}

TEST(Dispatch, HandlersAreCommandWordsInTableOrder)
{
    std::vector<std::string_view> words;
    for (const CommandUsage& command : command_usage()) words.push_back(command.word);
    ASSERT_EQ(words.size(), 8u);
    auto next = words.begin();
    for (const CommandEntry& handler : command_handlers()) {
        // The search resumes from the previous match, so handler words must appear in the same
        // order as the usage words; a usage word with no handler passes.
        next = std::find(next, words.end(), handler.word);
        EXPECT_NE(next, words.end()) << handler.word << " is not a command word or is out of order";
        EXPECT_NE(handler.handler, nullptr);
    }
}

}  // namespace
