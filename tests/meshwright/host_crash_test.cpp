#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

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
