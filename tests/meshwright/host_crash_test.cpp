#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/platform/crash_signals.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;

RunResult run_host(const test_support::TempDir& folder, const std::vector<std::string>& arguments,
                   std::vector<std::pair<std::string, std::string>> environment = {}) {
    test_support::RunOptions options;
    options.working_directory = folder.path();
    options.environment = std::move(environment);
    options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
    options.timeout = std::chrono::seconds(4 * ost::platform::report_time_limit_seconds);
    return test_support::run_program(MESHWRIGHT_HOST_PROGRAM, arguments, options);
}

// A triangle whose one face lists no corner: the model reader's triangulation step
// asserts on it and stops the process.
constexpr const char* face_without_corners = R"(ply
format ascii 1.0
element vertex 3
property float x
property float y
property float z
element face 1
property list uchar int vertex_indices
end_header
0 0 0
1 0 0
0 1 0
0
)";

// The lines of a call stack: file or module right-aligned, line, function.
const std::string stack_lines = "( +[^ \n]+ +\\([0-9?]+\\) : [^\n]+\n)+";

TEST(HostCrash, AnAssertionInTheModelReaderIsReportedAndEndsWith255) {
    test_support::TempDir folder;
    folder.write_file("damaged.ply", face_without_corners);
    const RunResult result = run_host(folder, {"damaged.ply", "out"});
    EXPECT_EQ(result.exit_code, 255) << result.signal_number << result.standard_error;
    EXPECT_TRUE(std::regex_search(
        result.standard_error,
        std::regex("meshwright_host: Unhandled exception - noncontinuable exception\n\n" + stack_lines + "\n")))
        << result.standard_error;
    EXPECT_NE(result.standard_error.find(" : abort\n"), std::string::npos);
    // The walk is announced where the plug-in's reports go, as for every crash.
    EXPECT_EQ(result.standard_output, "[Application] Generating C stack\n");
    EXPECT_FALSE(fs::exists(folder / "out.ostrel"));
}

// The report's first line does not wait for the allocator, and the rest of it, which
// does, is ended by the time limit.
TEST(HostCrash, AFaultWhileAnotherThreadHoldsTheAllocatorsLockStillEndsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the sanitizer's runtime stops the program";
#endif
    test_support::TempDir folder;
    // The host waits on opening its scene until the crash comes.
    ASSERT_EQ(::mkfifo((folder / "waiting.scene").c_str(), 0600), 0);
    const RunResult result = run_host(folder, {"waiting.scene", "out"},
                                      {{"LD_PRELOAD", CRASH_WHILE_ALLOCATOR_HELD_LIBRARY}});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 255) << result.signal_number;
    EXPECT_TRUE(result.standard_error.starts_with("meshwright_host: Unhandled exception - access violation\n\n"))
        << result.standard_error;
    EXPECT_EQ(result.standard_output, "[Application] Generating C stack\n");
}

}  // namespace
