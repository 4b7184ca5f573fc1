#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/platform/large_stack.h"

namespace {

using ost::platform::run_on_large_stack;
using ost::platform::StackRequest;

constexpr std::size_t gib = std::size_t{1} << 30;

// Work that can use all of a stack of `size` bytes, and needs as much again beside it.
StackRequest stack_of(std::size_t size) { return StackRequest{size, size, size, false}; }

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
    run_on_large_stack(stack_of(std::size_t{256} << 20), [&] {
        recurse(16 * 1024);
        finished = true;
    });
    EXPECT_TRUE(finished);
}

TEST(LargeStack, WhatTheWorkThrowsIsThrownAgain) {
    EXPECT_THROW(run_on_large_stack(stack_of(std::size_t{1} << 20), [] { throw std::invalid_argument("no"); }),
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

// Under an address-space limit the whole stack counts, used or not. Work that can use
// more than the room allows beside what it needs there takes only a share of the
// room, and has the rest.
TEST(LargeStack, UnderAnAddressSpaceLimitTheStackLeavesTheWorkMostOfTheRoom) {
    if (!address_space_limits_work) GTEST_SKIP() << why_no_limit;
    const std::size_t room = 64 * default_thread_stack_size();
    const pthread_t caller = ::pthread_self();
    bool on_own_thread = false;
    std::size_t stack_size = 0;
    void* rest_of_the_room = MAP_FAILED;
    {
        const AddressSpaceRoom limit(room);
        run_on_large_stack(stack_of(gib), [&] {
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

// Work that says how much stack it can use and how much room it needs beside it gets
// all that stack, beyond the share, where the limit leaves room for both.
TEST(LargeStack, UnderAnAddressSpaceLimitTheStackHoldsWhatTheWorkCanUseWhereTheRoomAllows) {
    if (!address_space_limits_work) GTEST_SKIP() << why_no_limit;
    const std::size_t usual = default_thread_stack_size();
    const std::size_t room = 64 * usual;
    std::size_t stack_size = 0;
    void* beside = MAP_FAILED;
    {
        const AddressSpaceRoom limit(room);
        run_on_large_stack(StackRequest{gib, 24 * usual, 16 * usual, false}, [&] {
            stack_size = stack_size_of_this_thread();
            recurse(static_cast<int>(20 * usual / 4096));
            beside = ::mmap(nullptr, 16 * usual, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        });
    }
    EXPECT_GE(stack_size, 24 * usual);
    EXPECT_LT(stack_size, 25 * usual);
    EXPECT_NE(beside, MAP_FAILED) << "the stack took the room that the work needs beside it";
    if (beside != MAP_FAILED) ::munmap(beside, 16 * usual);
}

// A stack beyond the share may leave the work too little room. Work that fails there
// runs once more with the share for its stacks, when it may; what it throws then is
// what the caller sees. Work that may not run again fails once.
TEST(LargeStack, WorkThatFailsBesideAStackBeyondTheShareRunsOnceMoreWithTheShare) {
    if (!address_space_limits_work) GTEST_SKIP() << why_no_limit;
    const std::size_t usual = default_thread_stack_size();
    const std::size_t room = 64 * usual;
    for (const bool may_run_again : {true, false}) {
        SCOPED_TRACE(may_run_again ? "may run again" : "runs once");
        std::vector<std::size_t> stacks;
        {
            const AddressSpaceRoom limit(room);
            EXPECT_THROW(run_on_large_stack(StackRequest{gib, 24 * usual, 16 * usual, may_run_again},
                                            [&] {
                                                stacks.push_back(stack_size_of_this_thread());
                                                if (stacks.size() == 1) throw std::bad_alloc();
                                                throw std::invalid_argument("again");
                                            }),
                         std::exception);
        }
        ASSERT_EQ(stacks.size(), may_run_again ? 2U : 1U);
        EXPECT_GE(stacks[0], 24 * usual);
        if (may_run_again) {
            EXPECT_LE(stacks[1], room / 8);
            EXPECT_GE(stacks[1], usual);
        }
    }
    // The second run's failure is the one thrown.
    const AddressSpaceRoom limit(room);
    int runs = 0;
    EXPECT_THROW(run_on_large_stack(StackRequest{gib, 24 * usual, 16 * usual, true},
                                    [&] {
                                        if (++runs == 1) throw std::bad_alloc();
                                        throw std::invalid_argument("again");
                                    }),
                 std::invalid_argument);
}

// Where the share of the room cannot hold even a thread's usual stack, or the work can
// use no more than such a stack, the work runs where it would have run without a stack
// of its own.
TEST(LargeStack, UnderAnAddressSpaceLimitTheWorkRunsOnTheCallingThreadWhereNoLargeStackIsOfUse) {
    if (!address_space_limits_work) GTEST_SKIP() << why_no_limit;
    const std::size_t usual = default_thread_stack_size();
    const struct {
        const char* what;
        std::size_t room;
        StackRequest request;
    } cases[] = {
        {"no usual stack fits the share", 4 * usual, stack_of(gib)},
        {"the work uses no more than a usual stack", 64 * usual, StackRequest{gib, usual, 0, true}},
    };
    for (const auto& c : cases) {
        const pthread_t caller = ::pthread_self();
        bool on_calling_thread = false;
        {
            const AddressSpaceRoom limit(c.room);
            run_on_large_stack(c.request, [&] { on_calling_thread = ::pthread_equal(::pthread_self(), caller); });
        }
        EXPECT_TRUE(on_calling_thread) << c.what;
    }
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
            run_on_large_stack(stack_of(std::size_t{1} << 20), [] { recurse(-2); });
        },
        testing::ExitedWithCode(255), "crash 0xC00000FD\n");
}

}  // namespace
