#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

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
    const std::string rule(70, '-');
    EXPECT_EXIT(crash_with_report_on_stderr(SIGSEGV), testing::ExitedWithCode(255),
                rule + "\nERROR: Unhandled exception - access violation\n\n\n" + rule + "\n");
}

TEST(ProcessFrame, CallbackFramesTheMessageOnly)
{
    testing::internal::CaptureStdout();
    on_thread_error("bundler", "boom", "native stack", "script stack");
    const std::string rule(70, '-');
    EXPECT_EQ(testing::internal::GetCapturedStdout(), rule + "\nERROR: boom\n" + rule + "\n");
}
