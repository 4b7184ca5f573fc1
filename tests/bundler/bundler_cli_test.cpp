// The real bundler program, run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"

namespace {

using test_support::RunOptions;
using test_support::run_bundler_program;

// The help text, expected byte for byte after the banner.
const std::string usage =
    "bundler [global-flags] command [command-flags]\n"
    "\n"
    "Global flags:\n"
    "\n"
    "    -h, --help             Print this help text.\n"
    "    -b, --break-on-error   Break on error.\n"
    "    -v, --verbose          Print more detailed information.\n"
    "    -w, --wait-when-done   Wait when compile is done.\n"
    "\n"
    "Commands:\n"
    "\n"
    "    compile-scripts        Compile script files.\n"
    "    compile-xml            Compile xml files.\n"
    "    merge-logs             Merge load logs.\n"
    "    bundle                 Create file bundle from file log.\n"
    "    quick-bundle           Create file bundle from directory.\n"
    "    make-patch             Compare two bundles and create a patch.\n"
    "    list                   List contents of a bundle.\n"
    "    extract                Extract contents from a bundle.\n"
    "\n"
    "Use:\n"
    "\n"
    "    bundler [command] -h\n"
    "\n"
    "to get help for individual commands.\n";

std::string unknown_command(const std::string& word)
{
    // The error block the program prints for a word it takes as a command but does not know.
    return error_block("Unknown command " + word + " -- use -h for help.");
}

struct CliCase {
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;
};

TEST(BundlerProgram, UsageAndUnknownCommands)
{
    // With no arguments, -h, --help or -w alone, the usage is printed and the exit code is 0.
    // Command names are case-sensitive. A flag the program does not know stands where the command
    // belongs and is reported as the unknown command, and under -w the wait prompt follows the
    // error.
    const CliCase cases[] = {
        {{}, 0, banner + usage},
        {{"-h"}, 0, banner + usage},
        {{"--help"}, 0, banner + usage},
        {{"-w"}, 0, banner + usage},
        {{"Bundle"}, 1, banner + unknown_command("Bundle")},
        {{"-r", "bundle"}, 1, banner + unknown_command("-r")},
        {{"-b", "--verbose=1"}, 1, banner + unknown_command("--verbose=1")},
        {{"-w", "unknown"}, 1, banner + unknown_command("unknown") + wait_prompt},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        RunOptions options;
        // A newline on standard input answers the wait prompt in the cases that use -w.
        options.standard_input = "\n";
        const auto result = run_bundler_program(c.arguments, options);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.standard_output, c.output);
        // In every case all output goes to standard output, and nothing to standard error.
        EXPECT_EQ(result.standard_error, "");
    }
}

TEST(BundlerProgram, WaitEndsAtTheEndOfInput)
{
    // Without standard input (as under CI) the wait returns at once.
    const auto result = run_bundler_program({"nothing", "-w"});
    // The run must end by itself rather than hang at the prompt, and -w after the command word
    // still brings the prompt.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, banner + unknown_command("nothing") + wait_prompt);
}

TEST(BundlerProgram, RunsInTheGivenFolder)
{
    test_support::TempDir folder;
    RunOptions options;
    options.working_directory = folder.path();
    // Help comes out the same when the program starts in another folder.
    const auto result = run_bundler_program({"-h"}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner + usage);
}

struct Outcome {
    // Stays -1 until run_writing_into returns the real exit code.
    int exit_code = -1;
    std::string standard_error;
};

// Runs the bundler with its standard output on the open descriptor `output` and
// standard input on /dev/null; standard error is collected through a file.
Outcome run_with_standard_output(const std::vector<std::string>& arguments, int output)
{
    // Holds the file that collects standard error; it is read before the folder goes away on
    // return.
    test_support::TempDir folder;
    std::vector<std::string> command{BUNDLER_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Outcome outcome;
    outcome.exit_code =
        test_support::run_writing_into(command, std::filesystem::current_path(), output, folder / "stderr");
    outcome.standard_error = test_support::read_file(folder / "stderr");
    return outcome;
}

// A bundle from the source tree, so list has output to write.
const std::string sample_bundle = std::string(OSTREL_SOURCE_DIR) + "/samples/bundles/sample.bundle";

TEST(BundlerProgram, AFailedWriteToStandardOutputIsAnError)
{
    // Every write to /dev/full fails with "No space left on device".
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Outcome outcome = run_with_standard_output({"list", "-r", sample_bundle}, full);
    ::close(full);
    EXPECT_EQ(outcome.exit_code, 1);
    // The failed write is reported on standard error, with the system's text for the error, and
    // the exit code is 1.
    EXPECT_EQ(outcome.standard_error, "Cannot write to standard output: No space left on device\n");
}

// As under "bundler list ... | head -1": the reader is gone, and the run ends without
// a word.
TEST(BundlerProgram, AClosedPipeEndsTheRunQuietly)
{
    int ends[2];
    // The read end is closed before the run, so the bundler's writes to the pipe find no reader.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const Outcome outcome = run_with_standard_output({"list", "-r", sample_bundle}, ends[1]);
    ::close(ends[1]);
    EXPECT_EQ(outcome.exit_code, 1);
    // The run still fails, but it leaves standard error empty, unlike the full-device case above.
    EXPECT_EQ(outcome.standard_error, "");
}

}  // namespace
