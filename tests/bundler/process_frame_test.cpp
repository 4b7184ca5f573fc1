#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "bundler_output.h"
#include "process_frame.h"
#include "ostrelx/utility/thread_manager.h"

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
}

TEST(ProcessFrame, CallbackFramesTheMessageOnly)
{
    testing::internal::CaptureStdout();
    on_thread_error("bundler", "boom", "native stack", "script stack");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), error_text_block("boom\n"));
}
