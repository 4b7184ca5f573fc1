#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/utility/thread_manager.h"
#include "support/allocator_lock.h"
#include "support/child_process.h"

using ost::ThreadManager;
namespace code = ost::platform::exception_code;

TEST(ThreadManager, ExceptionMessagesNameTheTwentyCodes) {
    const std::pair<std::uint32_t, const char*> names[] = {
        {0xC0000005, "access violation"},
        {0xC000008C, "out of array bounds"},
        {0x80000003, "breakpoint"},
        {0x80000002, "data misalignment"},
        {0xC000008D, "denormal floating point operation"},
        {0xC000008E, "divide by zero (float)"},
        {0xC000008F, "inexact floating point operation"},
        {0xC0000090, "invalid operation"},
        {0xC0000091, "floating point overflow"},
        {0xC0000092, "floating point stack overflow/underflow"},
        {0xC0000093, "floating point underflow"},
        {0xC000001D, "illegal instruction"},
        {0xC0000006, "page load error"},
        {0xC0000094, "divide by zero (integer)"},
        {0xC0000095, "integer overflow"},
        {0xC0000026, "invalid disposition"},
        {0xC0000025, "noncontinuable exception"},
        {0xC0000096, "privileged instruction"},
        {0x80000004, "single step"},
        {0xC00000FD, "stack overflow"},
    };
    for (const auto& [exception_code, text] : names) {
        EXPECT_EQ(ThreadManager::exception_message(exception_code),
                  std::string("Unhandled exception - ") + text + "\n\n");
    }
    // Codes without a name appear as signed decimal numbers.
    EXPECT_EQ(ThreadManager::exception_message(0xE06D7363), "Unhandled exception - -529697949\n\n");
    EXPECT_EQ(ThreadManager::exception_message(18), "Unhandled exception - 18\n\n");
}

TEST(ThreadManager, SignalsMapToExceptionCodes) {
    struct Case {
        int signal_number;
        int signal_code;
        bool near_stack_pointer;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, code::access_violation},
        {SIGSEGV, SEGV_MAPERR, true, code::stack_overflow},
        {SIGBUS, BUS_ADRALN, false, code::datatype_misalignment},
        {SIGBUS, BUS_ADRERR, false, code::in_page_error},
        {SIGBUS, BUS_OBJERR, false, code::in_page_error},
        {SIGFPE, FPE_INTDIV, false, code::integer_divide_by_zero},
        {SIGFPE, SI_TKILL, false, code::integer_divide_by_zero},
        {SIGFPE, FPE_INTOVF, false, code::integer_overflow},
        {SIGFPE, FPE_FLTDIV, false, code::float_divide_by_zero},
        {SIGFPE, FPE_FLTOVF, false, code::float_overflow},
        {SIGFPE, FPE_FLTUND, false, code::float_underflow},
        {SIGFPE, FPE_FLTRES, false, code::float_inexact_result},
        {SIGFPE, FPE_FLTINV, false, code::float_invalid_operation},
        {SIGFPE, FPE_FLTSUB, false, code::array_bounds_exceeded},
        {SIGILL, ILL_PRVOPC, false, code::privileged_instruction},
        {SIGILL, ILL_PRVREG, false, code::privileged_instruction},
        {SIGILL, ILL_ILLOPC, false, code::illegal_instruction},
        {SIGTRAP, TRAP_TRACE, false, code::single_step},
        {SIGTRAP, SI_KERNEL, false, code::breakpoint},
        {SIGABRT, SI_TKILL, false, code::noncontinuable_exception},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ost::platform::exception_code_for_signal(c.signal_number, c.signal_code, c.near_stack_pointer),
                  c.expected)
            << "signal " << c.signal_number << " code " << c.signal_code;
    }
}

TEST(ThreadManager, KnowsTheMainThreadByIdAndName) {
    {
        ThreadManager manager("bundler", nullptr);
        EXPECT_EQ(ThreadManager::instance(), &manager);
        EXPECT_EQ(manager.current_thread_name(), "bundler");
        std::string other_name;
        std::thread([&] { other_name = manager.current_thread_name(); }).join();
        EXPECT_EQ(other_name, "Unknown thread");
        try {
            manager.terminate_thread(ost::platform::current_thread_id() + 1);
            ADD_FAILURE() << "an unregistered thread was ended";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "Cannot access thread");
        }
    }
    EXPECT_EQ(ThreadManager::instance(), nullptr);
}

namespace {

void sentinel_signal_handler(int) {}
void sentinel_terminate_handler() {
    std::abort();
}

}  // namespace

TEST(ThreadManager, DestroyingItPutsBackTheHandlingThatWasThere) {
    struct sigaction original {};
    struct sigaction sentinel {};
    sentinel.sa_handler = sentinel_signal_handler;
    sigemptyset(&sentinel.sa_mask);
    ASSERT_EQ(sigaction(SIGFPE, &sentinel, &original), 0);
    const std::terminate_handler original_terminate = std::set_terminate(sentinel_terminate_handler);
    stack_t stack_before{};
    ASSERT_EQ(sigaltstack(nullptr, &stack_before), 0);

    {
        ThreadManager manager("bundler", nullptr);
        struct sigaction during {};
        sigaction(SIGFPE, nullptr, &during);
        EXPECT_NE(during.sa_handler, sentinel_signal_handler);
        EXPECT_NE(std::get_terminate(), sentinel_terminate_handler);
    }
    struct sigaction after {};
    sigaction(SIGFPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, sentinel_signal_handler);
    EXPECT_EQ(std::get_terminate(), sentinel_terminate_handler);
    stack_t stack_after{};
    sigaltstack(nullptr, &stack_after);
    EXPECT_EQ(stack_after.ss_sp, stack_before.ss_sp);
    EXPECT_EQ(stack_after.ss_flags, stack_before.ss_flags);

    std::set_terminate(original_terminate);
    sigaction(SIGFPE, &original, nullptr);
}

// A plug-in's thread manager inside a host: the host puts crash handling of its own
// in place after the plug-in's.
TEST(ThreadManager, DestroyingItLeavesAloneWhatTheHostInstalledSince) {
    struct sigaction original_fpe {};
    struct sigaction original_bus {};
    ASSERT_EQ(sigaction(SIGFPE, nullptr, &original_fpe), 0);
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &original_bus), 0);
    const std::terminate_handler original_terminate = std::get_terminate();
    stack_t original_stack{};
    ASSERT_EQ(sigaltstack(nullptr, &original_stack), 0);
    std::vector<char> host_stack(1 << 16);

    {
        ThreadManager manager("meshwright_main_thread", nullptr, nullptr,
                              ost::platform::AfterCrash::pass_to_previous_handlers);
        struct sigaction host {};
        host.sa_handler = sentinel_signal_handler;
        sigemptyset(&host.sa_mask);
        ASSERT_EQ(sigaction(SIGFPE, &host, nullptr), 0);
        std::set_terminate(sentinel_terminate_handler);
        stack_t stack{};
        stack.ss_sp = host_stack.data();
        stack.ss_size = host_stack.size();
        ASSERT_EQ(sigaltstack(&stack, nullptr), 0);
    }
    struct sigaction fpe {};
    struct sigaction bus {};
    sigaction(SIGFPE, nullptr, &fpe);
    sigaction(SIGBUS, nullptr, &bus);
    EXPECT_EQ(fpe.sa_handler, sentinel_signal_handler);
    EXPECT_EQ(std::get_terminate(), sentinel_terminate_handler);
    stack_t stack_after{};
    sigaltstack(nullptr, &stack_after);
    EXPECT_EQ(stack_after.ss_sp, host_stack.data());
    // What the host left alone is put back.
    EXPECT_EQ(bus.sa_handler, original_bus.sa_handler);

    std::set_terminate(original_terminate);
    sigaction(SIGFPE, &original_fpe, nullptr);
    if (original_stack.ss_sp == nullptr) original_stack.ss_flags = SS_DISABLE;
    sigaltstack(&original_stack, nullptr);
}

namespace {

struct FixedScriptStack final : ost::ScriptStackSource {
    explicit FixedScriptStack(std::string text) : text(std::move(text)) {}
    std::string script_stack_text() override {
        if (text.empty()) throw std::runtime_error("no script stack");
        return text;
    }
    std::string text;
};

}  // namespace

TEST(ThreadManager, ScriptStackComesFromTheCurrentSource) {
    EXPECT_EQ(ost::current_script_stack(), "");
    FixedScriptStack first("first.qsf(3)");
    FixedScriptStack second("second.qsf(9)");
    ost::set_current_script_stack_source(&first);
    EXPECT_EQ(ost::current_script_stack(), "first.qsf(3)");
    ost::set_current_script_stack_source(&second);
    ost::clear_current_script_stack_source(&first);  // no longer current: nothing changes
    EXPECT_EQ(ost::current_script_stack(), "second.qsf(9)");
    second.text.clear();  // producing the text throws
    EXPECT_EQ(ost::current_script_stack(), "");
    ost::clear_current_script_stack_source(&second);
    EXPECT_EQ(ost::current_script_stack(), "");
}

// Crashes, each run in a child process that must end with status 255 after the
// callback wrote the four texts to the standard error.
namespace crash_fixture {

void report_to_stderr(std::string thread, std::string message, std::string native, std::string script) {
    std::fprintf(stderr, "[thread] %s\n[message] %s[native]\n%s[script] %s\n[end]\n", thread.c_str(),
                 message.c_str(), native.c_str(), script.c_str());
    std::fflush(stderr);
}

// Faults are made in ways the sanitizers do not catch first.
__attribute__((noinline, no_sanitize("undefined"))) void write_through_null() {
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

int volatile zero = 0;
__attribute__((noinline, no_sanitize("undefined"))) int divide_by_zero() {
    return 7 / zero;
}

__attribute__((noinline)) void throw_error() {
    throw std::runtime_error("nobody catches this");
}
// The exception cannot leave: std::terminate, as for an exception no handler catches.
__attribute__((noinline)) void throw_past_noexcept() noexcept {
    throw_error();
}

int volatile never = -1;
__attribute__((noinline)) int overflow_stack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == never) return 0;
    return overflow_stack(depth + 1) + frame[0];
}

void fault_in_callback(std::string, std::string message, std::string, std::string) {
    std::fprintf(stderr, "[callback] %s", message.c_str());
    std::fflush(stderr);
    write_through_null();
}

void throw_in_callback(std::string, std::string message, std::string, std::string) {
    std::fprintf(stderr, "[callback] %s", message.c_str());
    std::fflush(stderr);
    throw std::runtime_error("callback failed");
}

FixedScriptStack script_stack("main.qsf(12) : main");

// As a program runs: a thread manager named "bundler" for the whole run.
template <typename Crash>
void run_bundler(Crash crash, ThreadManager::ErrorCallback callback = report_to_stderr) {
    ost::set_current_script_stack_source(&script_stack);
    ThreadManager manager("bundler", callback);
    crash();
}

}  // namespace crash_fixture

class ThreadManagerDeathTest : public ::testing::Test {
protected:
    // Each crash runs in a fresh process of this program.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

using ::testing::ExitedWithCode;

TEST_F(ThreadManagerDeathTest, AccessViolationOnTheMainThread) {
    EXPECT_EXIT(crash_fixture::run_bundler(crash_fixture::write_through_null), ExitedWithCode(255),
                "\\[thread\\] bundler\n"
                "\\[message\\] Unhandled exception - access violation\n\n"
                "\\[native\\]\n"
                " +thread_manager_test.cpp +\\([0-9]+\\) : crash_fixture::write_through_null\n"
                ".*\\[script\\] main.qsf\\(12\\) : main\n\\[end\\]");
}

TEST_F(ThreadManagerDeathTest, RaisedSegmentationFault) {
    EXPECT_EXIT(crash_fixture::run_bundler([] { std::raise(SIGSEGV); }), ExitedWithCode(255),
                "\\[message\\] Unhandled exception - access violation\n\n\\[native\\]\n.*thread_manager_test.cpp");
}

TEST_F(ThreadManagerDeathTest, IntegerDivisionByZero) {
    EXPECT_EXIT(crash_fixture::run_bundler([] { crash_fixture::divide_by_zero(); }), ExitedWithCode(255),
                "\\[message\\] Unhandled exception - divide by zero \\(integer\\)\n\n\\[native\\]\n"
                ".*crash_fixture::divide_by_zero\n");
}

// An assertion that failed, or the C library finding its heap damaged.
TEST_F(ThreadManagerDeathTest, Abort) {
    EXPECT_EXIT(crash_fixture::run_bundler([] { std::abort(); }), ExitedWithCode(255),
                "\\[thread\\] bundler\n\\[message\\] Unhandled exception - noncontinuable exception\n\n\\[native\\]\n"
                ".*abort\n.*\\[end\\]");
}

TEST_F(ThreadManagerDeathTest, ExceptionThatNoHandlerCatches) {
    EXPECT_EXIT(crash_fixture::run_bundler(crash_fixture::throw_past_noexcept), ExitedWithCode(255),
                "\\[thread\\] bundler\n\\[message\\] Unhandled exception - -529697949\n\n\\[native\\]\n"
                ".*crash_fixture::throw_past_noexcept\n.*\\[end\\]");
}

TEST_F(ThreadManagerDeathTest, StackOverflow) {
    EXPECT_EXIT(crash_fixture::run_bundler([] { crash_fixture::overflow_stack(0); }), ExitedWithCode(255),
                "\\[thread\\] bundler\n\\[message\\] Unhandled exception - stack overflow\n\n\\[native\\]\n"
                " +thread_manager_test.cpp +\\([0-9]+\\) : crash_fixture::overflow_stack\n"
                ".*crash_fixture::overflow_stack\n    \\.\\.\\.\n\\[script\\]");
}

TEST_F(ThreadManagerDeathTest, CrashOnAThreadThatWasNeverRegistered) {
    // Only the thread that created the manager gets its large alternate signal
    // stack. AddressSanitizer gives every other thread one of its own, too small
    // for a crash report, so the child runs without those.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const std::string saved = sanitizer_options ? sanitizer_options : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "use_sigaltstack=0").c_str(), 1);
    EXPECT_EXIT(crash_fixture::run_bundler([] { std::thread(crash_fixture::write_through_null).join(); }),
                ExitedWithCode(255),
                "\\[thread\\] Unknown thread\n\\[message\\] Unhandled exception - access violation\n");
    sanitizer_options ? ::setenv("ASAN_OPTIONS", saved.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
}

TEST_F(ThreadManagerDeathTest, CallbackThatThrowsStillEndsTheProcess) {
    EXPECT_EXIT(crash_fixture::run_bundler(crash_fixture::write_through_null, crash_fixture::throw_in_callback),
                ExitedWithCode(255), "\\[callback\\] Unhandled exception - access violation\n");
}

TEST_F(ThreadManagerDeathTest, FaultInsideTheCallbackEndsTheProcessAtOnce) {
    EXPECT_EXIT(crash_fixture::run_bundler(crash_fixture::write_through_null, crash_fixture::fault_in_callback),
                ExitedWithCode(255), "\\[callback\\] Unhandled exception - access violation\n");
    EXPECT_EXIT(crash_fixture::run_bundler(crash_fixture::throw_past_noexcept, crash_fixture::fault_in_callback),
                ExitedWithCode(255), "\\[callback\\] Unhandled exception - -529697949\n");
}

// A plug-in's thread manager inside a host whose crash handling came first: the
// plug-in reports the crash, then hands it to the host's handler.
namespace host_fixture {

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// Handlers as hosts write them: one that ends the process with the signal by putting
// the default action back and returning, so that the fault happens again under it...
void put_default_back_and_return(int signal_number) {
    say("host handler ran\n");
    ::signal(signal_number, SIG_DFL);
}
// ... one that leaves that to SA_RESETHAND, and one that only returns.
void only_return(int) { say("host handler ran\n"); }

void install_host_handler(void (*handler)(int), unsigned flags) {
    struct sigaction host {};
    host.sa_handler = handler;
    host.sa_flags = static_cast<int>(flags);
    sigemptyset(&host.sa_mask);
    ::sigaction(SIGSEGV, &host, nullptr);
}

void no_core_files() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

template <typename Crash>
void crash_in_host(void (*handler)(int), unsigned flags, Crash crash) {
    no_core_files();
    install_host_handler(handler, flags);
    ThreadManager manager("meshwright_main_thread", crash_fixture::report_to_stderr, nullptr,
                          ost::platform::AfterCrash::pass_to_previous_handlers);
    crash();
}

// A handler the host installs after the plug-in's, handing every crash on to the one
// it replaced, as a well-behaved crash handler does.
struct sigaction replaced_by_newer {};
void newer_host_handler(int signal_number, siginfo_t* info, void* context) {
    say("newer host handler ran\n");
    replaced_by_newer.sa_sigaction(signal_number, info, context);
}

// The plug-in's statics go while the newer host handler is in place; a crash later.
void crash_after_unload() {
    no_core_files();
    install_host_handler(put_default_back_and_return, 0u);
    {
        ThreadManager manager("meshwright_main_thread", crash_fixture::report_to_stderr, nullptr,
                              ost::platform::AfterCrash::pass_to_previous_handlers);
        struct sigaction newer {};
        newer.sa_sigaction = newer_host_handler;
        newer.sa_flags = SA_SIGINFO;
        sigemptyset(&newer.sa_mask);
        ::sigaction(SIGSEGV, &newer, &replaced_by_newer);
    }
    crash_fixture::write_through_null();
}

}  // namespace host_fixture

TEST_F(ThreadManagerDeathTest, AHostHandlerThatPutsTheDefaultBackGetsTheSignalAgainUnderIt) {
    using host_fixture::crash_in_host;
    const std::function<bool(int)> killed_by_the_signal = ::testing::KilledBySignal(SIGSEGV);
    const std::function<bool(int)> ended_by_us = ExitedWithCode(255);
    const struct {
        void (*handler)(int);
        unsigned flags;
        void (*crash)();
        const std::function<bool(int)>& ending;
    } cases[] = {
        {host_fixture::put_default_back_and_return, 0, crash_fixture::write_through_null, killed_by_the_signal},
        {host_fixture::only_return, SA_RESETHAND, crash_fixture::write_through_null, killed_by_the_signal},
        // A signal that a program sent does not come again by itself: it is sent again.
        {host_fixture::put_default_back_and_return, 0, [] { std::raise(SIGSEGV); }, killed_by_the_signal},
        // Returning with ours still in place would only fault again.
        {host_fixture::only_return, 0, crash_fixture::write_through_null, ended_by_us},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(crash_in_host(c.handler, c.flags, c.crash), c.ending,
                    "\\[message\\] Unhandled exception - access violation\n(.|\n)*\\[end\\]\nhost handler ran\n");
    }
}

TEST_F(ThreadManagerDeathTest, AHandlerTheHostInstalledSinceOutlivesThePlugInAndStillReachesTheOlderOne) {
    EXPECT_EXIT(host_fixture::crash_after_unload(), ::testing::KilledBySignal(SIGSEGV),
                "^newer host handler ran\nhost handler ran\n$");
}

// A crash that finds the allocator unable to serve: its lock held by another thread,
// or by the crashing thread itself when the allocator stops the process on a damaged
// heap. The headline comes out all the same, and the report that waits for memory
// is ended by the time limit. Each runs in a child, which would hang without it.
namespace allocator_fixture {

void headline_to_stderr(std::string_view message) {
    ost::platform::write_crash_text(ost::platform::StandardStream::error, "[headline] ");
    ost::platform::write_crash_text(ost::platform::StandardStream::error, message);
}

__attribute__((noinline)) void free_twice() {
    // The allocator takes its locks once the process has had a second thread.
    std::thread([] {}).join();
    // Too large for the per-thread cache: freed under the heap's lock, where the
    // second free is found out.
    void* volatile block = std::malloc(4096);
    void* volatile neighbour = std::malloc(4096);
    std::free(block);
    std::free(block);
    std::free(neighbour);
}

// Runs `crash` in a child under a thread manager like the bundler's, with a headline
// and a callback, whose call stack waits for the allocator until the time limit,
// shortened here through the test seam.
void expect_headline_then_end_at_the_time_limit(void (*crash)(), const std::string& headline) {
    constexpr std::chrono::milliseconds short_limit(300);
    const auto started = std::chrono::steady_clock::now();
    const test_support::ChildResult result = test_support::run_in_child(
        [&] {
            ::setenv(ost::platform::report_time_limit_test_variable, std::to_string(short_limit.count()).c_str(), 1);
            ThreadManager manager("bundler", crash_fixture::report_to_stderr, allocator_fixture::headline_to_stderr);
            crash();
        },
        std::chrono::seconds(ost::platform::report_time_limit_seconds / 2));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 255) << result.signal_number;
    EXPECT_NE(result.standard_error.find("[headline] " + headline), std::string::npos) << result.standard_error;
    // The report waited for the allocator: it could not have ended before the limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, short_limit);
}

}  // namespace allocator_fixture

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_allocator = true;
#else
constexpr bool sanitizer_allocator = false;
#endif
constexpr const char* sanitizer_allocator_reason =
    "the sanitizer's allocator has no lock to hold and finds a double free itself";

TEST(ThreadManagerCrashWithoutAllocator, FaultWhileAnotherThreadHoldsTheAllocatorsLock) {
    if (sanitizer_allocator) GTEST_SKIP() << sanitizer_allocator_reason;
    allocator_fixture::expect_headline_then_end_at_the_time_limit(
        [] {
            test_support::hold_allocator_lock_on_another_thread();
            crash_fixture::write_through_null();
        },
        "Unhandled exception - access violation\n\n");
}

TEST(ThreadManagerCrashWithoutAllocator, AllocatorStopsTheProcessOnADamagedHeapWhileHoldingItsLock) {
    if (sanitizer_allocator) GTEST_SKIP() << sanitizer_allocator_reason;
    allocator_fixture::expect_headline_then_end_at_the_time_limit(allocator_fixture::free_twice,
                                                                 "Unhandled exception - noncontinuable exception\n\n");
}

TEST(ThreadManager, TheTestSeamCanOnlyShortenTheReportsTimeLimit) {
    using std::chrono::milliseconds;
    const milliseconds product_limit = std::chrono::seconds(ost::platform::report_time_limit_seconds);
    const std::pair<const char*, milliseconds> settings[] = {
        {nullptr, product_limit},       {"250", milliseconds(250)},  {"1", milliseconds(1)},
        {"20000", product_limit},       {"20001", product_limit},    {"99999999999999999999", product_limit},
        {"0", product_limit},           {"-5", product_limit},       {"", product_limit},
        {"250ms", product_limit},       {" 250", product_limit},
    };
    for (const auto& [setting, limit] : settings)
        EXPECT_EQ(ost::platform::report_time_limit(setting), limit) << (setting ? setting : "(not set)");
}

// A plug-in's report that cannot finish (here its headline waits for good) is given up
// at the time limit, and the crash goes on to the host's handling as after a finished
// report: the host reports it too and ends the process its own way.
namespace unfinished_report_fixture {

void wait_for_good(std::string_view) {
    for (;;) ::pause();
}

void host_terminate_handler() {
    host_fixture::say("host terminate handler ran\n");
    ::_exit(42);
}

void fault_on_another_thread() {
    std::thread(crash_fixture::write_through_null).join();
}

}  // namespace unfinished_report_fixture

TEST(ThreadManagerCrashInHost, AReportThatCannotFinishHandsTheCrashToTheHostAtTheTimeLimit) {
    using namespace unfinished_report_fixture;
    const struct {
        const char* what;
        void (*host_handler)(int);
        void (*crash)();
        int exit_code;      // -1: ended by the signal
        int signal_number;  // 0: ended with the exit code
        const char* host_says;
    } cases[] = {
        {"fault, the host puts the default back", host_fixture::put_default_back_and_return,
         crash_fixture::write_through_null, -1, SIGSEGV, "host handler ran\n"},
        {"raised, the host puts the default back", host_fixture::put_default_back_and_return,
         [] { std::raise(SIGSEGV); }, -1, SIGSEGV, "host handler ran\n"},
        {"the host's handler leaves ours in place", host_fixture::only_return, crash_fixture::write_through_null,
         255, 0, "host handler ran\n"},
        // The limit's signal reaches the main thread, which hands it to the crashing one.
        {"fault on another thread", host_fixture::put_default_back_and_return, fault_on_another_thread, -1,
         SIGSEGV, "host handler ran\n"},
        {"exception that no handler catches", host_fixture::put_default_back_and_return,
         crash_fixture::throw_past_noexcept, 42, 0, "host terminate handler ran\n"},
    };
    for (const auto& c : cases) {
        const test_support::ChildResult result = test_support::run_in_child(
            [&] {
                ::setenv(ost::platform::report_time_limit_test_variable, "100", 1);
                host_fixture::no_core_files();
                host_fixture::install_host_handler(c.host_handler, 0u);
                std::set_terminate(host_terminate_handler);
                ThreadManager manager("meshwright_main_thread", crash_fixture::report_to_stderr, wait_for_good,
                                      ost::platform::AfterCrash::pass_to_previous_handlers);
                c.crash();
            },
            std::chrono::seconds(ost::platform::report_time_limit_seconds / 2));
        EXPECT_FALSE(result.timed_out) << c.what;
        EXPECT_EQ(result.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(result.signal_number, c.signal_number) << c.what;
        EXPECT_EQ(result.standard_error, c.host_says) << c.what;
    }
}
