#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "bundler_output.h"
#include "process_frame.h"
#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/utility/thread_manager.h"
#include "support/allocator_lock.h"
#include "support/child_process.h"

namespace {

// Death tests see the child's standard error; the report goes to standard output.
void crash_with_report_on_stderr(int signal_number)
{
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto thread_manager = create_thread_manager();
    std::raise(signal_number);
}

}  // namespace

TEST(ProcessFrameDeathTest, CrashPrintsTheMessageAsAnErrorBlockAndEndsWith255)
{
    EXPECT_EXIT(crash_with_report_on_stderr(SIGSEGV), testing::ExitedWithCode(255),
                error_text_block("Unhandled exception - access violation\n\n\n"));
    // An assertion that failed.
    EXPECT_EXIT(crash_with_report_on_stderr(SIGABRT), testing::ExitedWithCode(255),
                error_text_block("Unhandled exception - noncontinuable exception\n\n\n"));
}

// The whole report is written with plain writes, before anything that needs memory,
// and nothing that needs it follows: a crash while another thread holds the
// allocator's lock prints it all and ends the process at once, well before the
// report's time limit (which the child keeps at its full length).
TEST(ProcessFrame, CrashWhileTheAllocatorIsHeldPrintsTheWholeReportAndEndsWith255)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no lock to hold";
#endif
    const test_support::ChildResult result = test_support::run_in_child(
        [] {
            ::unsetenv(ost::platform::report_time_limit_test_variable);
            auto thread_manager = create_thread_manager();
            test_support::hold_allocator_lock_on_another_thread();
            std::raise(SIGSEGV);
        },
        std::chrono::seconds(ost::platform::report_time_limit_seconds / 2));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 255) << result.signal_number;
    EXPECT_EQ(result.standard_output, error_text_block("Unhandled exception - access violation\n\n\n"));
}

TEST(ProcessFrame, ReportFramesTheMessage)
{
    testing::internal::CaptureStdout();
    on_thread_error("boom");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), error_text_block("boom\n"));
}
