// The shared test support that every end-to-end test leans on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

using test_support::RunOptions;
using test_support::run_program;
using test_support::TempDir;

TEST(CliHarness, FeedsInputAndCollectsLargeOutputWithoutDeadlock)
{
    std::string input;
    for (int i = 0; input.size() < 1 << 20; ++i) input += "line " + std::to_string(i) + '\n';
    RunOptions options;
    options.standard_input = input;
    const auto result = run_program("/bin/cat", {}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output.size(), input.size());
    EXPECT_TRUE(result.standard_output == input);
}

TEST(CliHarness, KeepsStandardErrorApartAndReportsTheExitStatus)
{
    const auto missing = run_program("/bin/ls", {"/nonexistent-ostrel-path"});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_EQ(missing.standard_output, "");
    EXPECT_NE(missing.standard_error.find("nonexistent-ostrel-path"), std::string::npos);

    EXPECT_EQ(run_program("/bin/false", {}).exit_code, 1);
    EXPECT_THROW(run_program("/nonexistent/program", {}), std::runtime_error);
}

TEST(CliHarness, SetsFolderAndEnvironment)
{
    TempDir folder;
    RunOptions options;
    options.working_directory = folder.path();
    options.environment = {{"OSTREL_TEST_VARIABLE", "a value"}};
    EXPECT_EQ(run_program("/bin/pwd", {"-P"}, options).standard_output,
              std::filesystem::canonical(folder.path()).string() + "\n");
    EXPECT_NE(run_program("/usr/bin/env", {}, options).standard_output.find("\nOSTREL_TEST_VARIABLE=a value\n"),
              std::string::npos);
}

TEST(CliHarness, KillsAProgramThatOverstays)
{
    RunOptions options;
    options.timeout = std::chrono::milliseconds(200);
    const auto result = run_program("/bin/sleep", {"30"}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal_number, SIGKILL);
}

TEST(TempDir, RemovesItsTreeWithoutFollowingLinks)
{
    TempDir outside;
    const auto kept = outside.write_file("kept/file.txt", "keep me");
    std::filesystem::path inside_path;
    {
        TempDir inside;
        inside_path = inside.path();
        inside.write_file("a/b/c.bin", std::string("\0\1\2", 3));
        EXPECT_EQ(inside.read_file("a/b/c.bin"), std::string("\0\1\2", 3));
        std::filesystem::create_directory_symlink(outside / "kept", inside / "a/link");
        std::filesystem::create_symlink(kept, inside / "file-link");
        std::filesystem::permissions(inside / "a/b", std::filesystem::perms::none);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(inside_path)));
    EXPECT_EQ(test_support::read_file(kept), "keep me");
}

}  // namespace
