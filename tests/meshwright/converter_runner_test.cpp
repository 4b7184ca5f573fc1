/*
 * Runs real programs through run_process, which returns the exit status and fills one stream with
 * everything the program wrote to standard output and standard error. Shell scripts in a temporary
 * folder act as the converter, covering start failures, exit codes, death by signal, argument
 * passing and large output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "converter_runner.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Captured {
    int result = 0;
    std::string output;
};

// Wraps run_process so each test gets the status and the captured text as one value.
Captured run(const std::vector<std::string>& argv) {
    std::ostringstream output;
    const int result = run_process(argv, output);
    return {result, output.str()};
}

// A stand-in converter: a script in the test's folder, made executable.
fs::path write_script(const test_support::TempDir& folder, const std::string& name, const std::string& body) {
    // Owner read, write and execute, so the script can be started.
    const fs::path script = folder.write_file(name, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST(ConverterRunner, SystemProgramsGiveTheirExitStatusAndNoOutput) {
    // cat reads its standard input: it ends at once only because that is /dev/null.
    for (const auto& [program, status] : std::vector<std::pair<std::string, int>>{
             {"/bin/true", 0}, {"/bin/false", 1}, {"true", 0}, {"cat", 0}}) {
        // Bare names such as true and cat are found through the search path.
        const Captured result = run({program});
        EXPECT_EQ(result.result, status) << program;
        EXPECT_EQ(result.output, "") << program;
    }
}

TEST(ConverterRunner, ProgramThatCannotStartGivesTheStartFailure) {
    test_support::TempDir folder;
    const fs::path not_executable = folder.write_file("plain.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    // A missing path, an unknown name, a file without execute permission and a directory all fail
    // to start, giving converter_failure::start and no output.
    for (const std::string& program : {(folder / "missing").string(), std::string("ostrel-no-such-converter"),
                                       not_executable.string(), folder.path().string()}) {
        const Captured result = run({program, "-r", "-x", "scene.brine"});
        EXPECT_EQ(result.result, converter_failure::start) << program;
        EXPECT_EQ(result.output, "") << program;
    }
    // An empty argument list fails the same way.
    EXPECT_EQ(run({}).result, converter_failure::start);
}

TEST(ConverterRunner, ConverterExitCodesAndBothStreamsComeBack) {
    test_support::TempDir folder;
    // The script echoes its third argument on standard output, writes to standard error and exits
    // with its fourth, so each code passed in comes straight back.
    const fs::path converter = write_script(folder, "brinetoostrel",
                                            "printf '<report brine=\"%s\"/>' \"$3\"\n"
                                            "printf 'on the error stream' >&2\n"
                                            "exit \"$4\"\n");
    for (const int code : {0, 1, 3, 5, 6, 255}) {
        const Captured result = run({converter.string(), "-r", "-x", "ship.brine", std::to_string(code)});
        EXPECT_EQ(result.result, code);
        EXPECT_NE(result.output.find("<report brine=\"ship.brine\"/>"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("on the error stream"), std::string::npos) << result.output;
        // The exact size shows that nothing beyond the two writes is captured.
        EXPECT_EQ(result.output.size(), std::string("<report brine=\"ship.brine\"/>on the error stream").size());
    }
}

TEST(ConverterRunner, ProgramEndedBySignalGivesTheWaitFailure) {
    test_support::TempDir folder;
    // The script kills itself with SIGKILL after writing, so there is no exit status: the result
    // is converter_failure::wait, yet the text already written is kept.
    const fs::path converter = write_script(folder, "crashes", "printf 'started'\nkill -KILL $$\n");
    const Captured result = run({converter.string()});
    EXPECT_EQ(result.result, converter_failure::wait);
    EXPECT_EQ(result.output, "started");
}

TEST(ConverterRunner, FileNameWithShellCharactersReachesTheProgramAsOneArgument) {
    test_support::TempDir folder;
    const fs::path marker = folder / "marker";
    const fs::path converter = write_script(folder, "brinetoostrel",
                                            "printf '%s\\n' \"$#\"\n"
                                            "for argument; do printf '[%s]\\n' \"$argument\"; done\n");
    // The name holds quotes, command substitution, backticks, a semicolon, an ampersand and pipes;
    // if any shell read it, touch would create marker.
    const std::string brine = "my \"ship\" $(touch " + marker.string() + ") `touch " + marker.string() +
                              "`; touch " + marker.string() + " & |x| 'q'.brine";
    const Captured result = run({converter.string(), "-r", "-x", brine});
    EXPECT_EQ(result.result, 0);
    // The script sees exactly three arguments, the last being the whole name.
    EXPECT_EQ(result.output, "3\n[-r]\n[-x]\n[" + brine + "]\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ConverterRunner, OutputIsKeptWholeWithZeroBytesAndLargeVolumesOnBothStreams) {
    test_support::TempDir folder;
    // Far more than a pipe holds, on both streams at once: a reader that waited on one
    // stream while the other filled up would never finish.
    const fs::path converter = write_script(folder, "chatty",
                                            "printf 'a\\000b'\n"
                                            "head -c 300000 /dev/zero | tr '\\000' e >&2 &\n"
                                            "head -c 300000 /dev/zero | tr '\\000' o\n"
                                            "wait\n");
    const Captured result = run({converter.string()});
    ASSERT_EQ(result.result, 0);
    // The three bytes a, NUL and b, plus 300000 bytes on each stream: 3 + 300000 + 300000 =
    // 600003.
    ASSERT_EQ(result.output.size(), 600003u);
    EXPECT_EQ(result.output.substr(0, 3), std::string("a\0b", 3));
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), 'e'), 300000);
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), 'o'), 300000);
}

}  // namespace
