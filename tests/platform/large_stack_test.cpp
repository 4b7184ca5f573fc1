#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_limits_work = false;
#else
constexpr bool address_space_limits_work = true;
#endif
constexpr const char* why_no_limit = "the address sanitizer maps more shadow memory than any address-space limit allows";

// The address space this process has mapped, as the address-space limit counts it.
std::size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t default_thread_stack_size() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

std::size_t stack_size_of_this_thread() {
    pthread_attr_t attributes;
    void* address = nullptr;
    std::size_t size = 0;
    ::pthread_getattr_np(::pthread_self(), &attributes);
    ::pthread_attr_getstack(&attributes, &address, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

// While it lives, this process may map only `room` bytes beyond what it has mapped
// now (`ulimit -v`); the previous limit comes back at the end.
class AddressSpaceRoom {
public:
    explicit AddressSpaceRoom(std::size_t room) {
        ::getrlimit(RLIMIT_AS, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = address_space_in_use() + room;
        EXPECT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    }
    ~AddressSpaceRoom() { ::setrlimit(RLIMIT_AS, &previous_); }
    AddressSpaceRoom(const AddressSpaceRoom&) = delete;
    AddressSpaceRoom& operator=(const AddressSpaceRoom&) = delete;

private:
    rlimit previous_{};
};

// Under an address-space limit the whole stack counts, used or not: it takes only a
// share of the room, and the work beside it has the rest.
TEST(LargeStack, UnderAnAddressSpaceLimitTheStackLeavesTheWorkMostOfTheRoom) {
    if (!address_space_limits_work) GTEST_SKIP() << why_no_limit;
    const std::size_t room = 64 * default_thread_stack_size();
    const pthread_t caller = ::pthread_self();
    bool on_own_thread = false;
    std::size_t stack_size = 0;
    void* rest_of_the_room = MAP_FAILED;
    {
        const AddressSpaceRoom limit(room);
        run_on_large_stack(std::size_t{1} << 30, [&] {
            on_own_thread = !::pthread_equal(::pthread_self(), caller);
            stack_size = stack_size_of_this_thread();
            recurse(static_cast<int>(2 * default_thread_stack_size() / 4096));
            rest_of_the_room = ::mmap(nullptr, room / 4 * 3, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        });
    }
    EXPECT_TRUE(on_own_thread);
    EXPECT_GE(stack_size, 2 * default_thread_stack_size());
    EXPECT_NE(rest_of_the_room, MAP_FAILED) << "the stack took room that the work needs";
    if (rest_of_the_room != MAP_FAILED) ::munmap(rest_of_the_room, room / 4 * 3);
}

// Where the share of the room cannot hold even a thread's usual stack, the work runs
// where it would have run without a stack of its own.
TEST(LargeStack, WhereNoUsualStackFitsTheWorkRunsOnTheCallingThread) {
    if (!address_space_limits_work) GTEST_SKIP() << why_no_limit;
    const pthread_t caller = ::pthread_self();
    bool on_calling_thread = false;
    {
        const AddressSpaceRoom limit(4 * default_thread_stack_size());
        run_on_large_stack(std::size_t{1} << 30, [&] { on_calling_thread = ::pthread_equal(::pthread_self(), caller); });
    }
    EXPECT_TRUE(on_calling_thread);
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
