#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/platform/large_stack.h"

namespace {

using ost::platform::run_on_large_stack;

int volatile never = -1;
// Recurses on frames of 4 KiB until `depth` reaches 0, or for ever from below 0.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == 0 || depth == never) return 0;
    return recurse(depth - 1) + frame[0];
}

TEST(LargeStack, WorkRecursesFarBeyondAThreadsUsualStack) {
    // 64 MiB of frames: eight times the stack a program's main thread is given.
    bool finished = false;
    run_on_large_stack(std::size_t{256} << 20, [&] {
        recurse(16 * 1024);
        finished = true;
    });
    EXPECT_TRUE(finished);
}

TEST(LargeStack, WhatTheWorkThrowsIsThrownAgain) {
    EXPECT_THROW(run_on_large_stack(std::size_t{1} << 20, [] { throw std::invalid_argument("no"); }),
                 std::invalid_argument);
}

void say_the_code(const ost::platform::CrashRecord& crash) {
    std::fprintf(stderr, "crash 0x%08X\n", crash.code);
    std::fflush(stderr);
}

// The thread has a signal stack of its own: the crash handling runs there, and tells
// a stack overflow, when the work runs off the end of its stack.
TEST(LargeStackDeathTest, RunningOffTheEndIsReportedAsAStackOverflow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ost::platform::CrashHandlerInstallation crash_handling(say_the_code);
            run_on_large_stack(std::size_t{1} << 20, [] { recurse(-2); });
        },
        testing::ExitedWithCode(255), "crash 0xC00000FD\n");
}

}  // namespace
