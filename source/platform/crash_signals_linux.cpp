#include "ostrelx/platform/crash_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

namespace ost::platform {
namespace {

constexpr std::array<int, 6> crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// Room for the whole crash report: the symbol engine reads module files and
// debug information, and the demangler recurses.
constexpr std::size_t alternate_stack_size = 1024 * 1024;

// A memory fault this close to the interrupted stack pointer ran off the end of
// the stack: the stack below the pointer grows on demand until its limit, so
// nothing else faults there.
constexpr std::uintptr_t stack_overflow_window = 64 * 1024;

std::atomic<CrashHandler> installed_handler{nullptr};

// Where a reported crash goes next: the installation's choice and the handlers it
// replaced.
struct CrashSuccessor {
    AfterCrash after = AfterCrash::end_process;
    std::array<struct sigaction, crash_signals.size()> actions{};
    std::terminate_handler terminate = nullptr;
};

std::atomic<const CrashSuccessor*> installed_successor{nullptr};

// The successors of installations that ended while a handler installed after them
// (by the host that loaded us) was still in place. That handler may hand a crash on
// to ours, which then hands it on to what the ended installation replaced, so they
// are kept for the life of the process (never destroyed, as a crash may come during
// the program's exit).
void keep_successor(std::unique_ptr<CrashSuccessor> successor) {
    struct Kept {
        std::mutex lock;
        std::vector<std::unique_ptr<CrashSuccessor>> successors;
    };
    static Kept& kept = *new Kept;
    const std::lock_guard guard(kept.lock);
    kept.successors.push_back(std::move(successor));
}

// The thread that is reporting a crash; 0 while none is.
std::atomic<std::uint32_t> crashing_thread{0};

// Lets the first crash through. A second crash on the same thread is a fault
// inside the crash handling itself: it ends the process at once, since trying the
// report again would fault again. A crash on another thread waits for the first
// report to end the process. All of this is async-signal-safe.
void claim_crash_or_stop() {
    const auto self = static_cast<std::uint32_t>(::gettid());
    std::uint32_t expected = 0;
    if (crashing_thread.compare_exchange_strong(expected, self)) return;
    if (expected == self) ::_exit(255);
    for (;;) ::pause();
}

void report_crash(const CrashRecord& record) {
    if (const CrashHandler handler = installed_handler.load()) handler(record);
}

bool passes_on(const CrashSuccessor* successor) {
    return successor != nullptr && successor->after == AfterCrash::pass_to_previous_handlers;
}

// The crash whose report runs, as the system gave it, where the time limit finds it
// when it has to hand the crash on. Written by the crashing thread (only one at a
// time, see claim_crash_or_stop) before the limit is set.
struct CrashInReport {
    int signal_number = 0;  // 0 for an exception that no handler caught
    siginfo_t* info = nullptr;
    void* machine_context = nullptr;
};
CrashInReport crash_in_report;

// The report's time limit in milliseconds, taken when the crash handling is put in place.
std::atomic<long long> report_time_limit_ms{
    std::chrono::milliseconds(std::chrono::seconds(report_time_limit_seconds)).count()};

void on_report_out_of_time(int);

// The timer that gives up a report that cannot finish. Set and cleared from the
// crashing thread with async-signal-safe calls only, and cleared from the timer's own
// handler too, so clearing it twice does no harm.
class ReportDeadline {
public:
    void arm() {
        struct sigaction action {};
        action.sa_handler = on_report_out_of_time;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGALRM, &action, &replaced_action_) != 0) return;
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
        const long long limit = report_time_limit_ms.load();
        itimerval once{};
        once.it_value.tv_sec = static_cast<time_t>(limit / 1000);
        once.it_value.tv_usec = static_cast<suseconds_t>(limit % 1000 * 1000);
        armed_.store(true);
        ::setitimer(ITIMER_REAL, &once, &earlier_timer_);
    }

    // The report is done and the crash goes on to a host's handlers, which keep their
    // own time: a timer the host had set and SIGALRM's action go back as they were.
    void disarm() {
        if (!armed_.exchange(false)) return;
        ::setitimer(ITIMER_REAL, &earlier_timer_, nullptr);
        ::sigaction(SIGALRM, &replaced_action_, nullptr);
    }

private:
    struct sigaction replaced_action_ {};
    itimerval earlier_timer_{};  // what was left of a timer set before the crash; zero for none
    std::atomic<bool> armed_{false};
};

ReportDeadline report_deadline;

void on_crash_signal(int signal_number, siginfo_t* info, void* machine_context);

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_crash_signal;
}

bool handler_is_ours(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && is_ours(current);
}

// Runs the handler that `action` names as the kernel would have run it, reset to the
// default action first when it asked for that; false when it names none (the default
// action or "ignore").
bool run_handler(const struct sigaction& action, int signal_number, siginfo_t* info, void* machine_context) {
    const bool with_info = (action.sa_flags & SA_SIGINFO) != 0;
    if (with_info ? action.sa_sigaction == nullptr : action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)
        return false;
    if (action.sa_flags & SA_RESETHAND) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        ::sigaction(signal_number, &default_action, nullptr);
    }
    with_info ? action.sa_sigaction(signal_number, info, machine_context) : action.sa_handler(signal_number);
    return true;
}

// A fault of the processor happens again when its handler returns: the faulting
// instruction runs again. A trap reports the instruction after it, and a signal that
// a program sent is not sent again.
bool happens_again_on_return(int signal_number, const siginfo_t& info) {
    return signal_number != SIGTRAP && info.si_code > 0;
}

// Runs the handler the signal had before ours. True when it put another action in
// place of ours and returned (typically the default action, to end the process with
// the signal once it has done its own report): it expects the signal to come again
// under that action.
bool run_previous_handler(const CrashSuccessor& successor, int signal_number, siginfo_t* info,
                          void* machine_context) {
    for (std::size_t i = 0; i < crash_signals.size(); ++i) {
        if (crash_signals[i] == signal_number)
            return run_handler(successor.actions[i], signal_number, info, machine_context) &&
                   !handler_is_ours(signal_number);
    }
    return false;
}

// Hands the signal on to the handler it had before ours. When that handler asks for
// the signal again under another action, it comes: by returning to the fault, or sent
// again. When the handler leaves ours in place, or there is none (the default action
// or "ignore" was there), the process ends here.
void hand_on_signal(int signal_number, siginfo_t* info, void* machine_context) {
    const CrashSuccessor* successor = installed_successor.load();
    if (passes_on(successor)) {
        report_deadline.disarm();
        if (run_previous_handler(*successor, signal_number, info, machine_context)) {
            if (!happens_again_on_return(signal_number, *info)) ::raise(signal_number);
            return;
        }
    }
    end_process();
}

[[noreturn]] void end_after_uncaught_exception() {
    const CrashSuccessor* successor = installed_successor.load();
    if (passes_on(successor) && successor->terminate != nullptr) {
        report_deadline.disarm();
        successor->terminate();
    }
    end_process();
}

// Hands the crash on from a report that stopped where it stood: the same as after a
// finished report, except that the crashing thread cannot go back to the fault, so a
// signal that the host's handler asks for again is always sent again.
[[noreturn]] void hand_on_unfinished_report(const CrashSuccessor& successor) {
    const CrashInReport crash = crash_in_report;
    if (crash.signal_number == 0) {
        if (successor.terminate != nullptr) successor.terminate();
    } else if (run_previous_handler(successor, crash.signal_number, crash.info, crash.machine_context)) {
        ::raise(crash.signal_number);
    }
    end_process();
}

// The report's time is up. Without a host to hand the crash to, the process ends
// here, on whichever thread the timer's signal reached. Inside a host the report is
// given up and the crash goes on to the host's handlers, which report it too and end
// the process: on the crashing thread, whose crash it is, on top of the report that
// waits there. Nothing here waits or allocates.
void on_report_out_of_time(int) {
    const CrashSuccessor* successor = installed_successor.load();
    if (!passes_on(successor)) end_process();
    const std::uint32_t reporting = crashing_thread.load();
    if (current_thread_id() != reporting) {
        if (::tgkill(static_cast<pid_t>(current_process_id()), static_cast<pid_t>(reporting), SIGALRM) != 0)
            end_process();
        return;
    }
    report_deadline.disarm();
    hand_on_unfinished_report(*successor);
}

std::uintptr_t interrupted_stack_pointer(const void* machine_context) {
    const auto* context = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.sp);
#else
#error "the stack pointer of a signal context is not known for this processor"
#endif
}

bool is_stack_overflow(int signal_number, const siginfo_t& info, const void* machine_context) {
    // Only a fault the kernel found carries a fault address; a signal sent by a
    // program (raise, kill) has the sender's ids in the same place.
    if (signal_number != SIGSEGV || (info.si_code != SEGV_MAPERR && info.si_code != SEGV_ACCERR)) return false;
    const auto fault = reinterpret_cast<std::uintptr_t>(info.si_addr);
    const std::uintptr_t stack_pointer = interrupted_stack_pointer(machine_context);
    const std::uintptr_t distance = fault > stack_pointer ? fault - stack_pointer : stack_pointer - fault;
    return distance <= stack_overflow_window;
}

void on_crash_signal(int signal_number, siginfo_t* info, void* machine_context) {
    claim_crash_or_stop();
    crash_in_report = {signal_number, info, machine_context};
    report_deadline.arm();
    CrashRecord record;
    record.code = exception_code_for_signal(signal_number, info->si_code,
                                            is_stack_overflow(signal_number, *info, machine_context));
    record.signal_number = signal_number;
    record.signal_code = info->si_code;
    record.fault_address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    record.machine_context = machine_context;
    report_crash(record);
    hand_on_signal(signal_number, info, machine_context);
}

void on_terminate() {
    claim_crash_or_stop();
    crash_in_report = {};
    report_deadline.arm();
    CrashRecord record;
    record.code = exception_code::uncaught_exception;
    report_crash(record);
    end_after_uncaught_exception();
}

int file_descriptor(StandardStream stream) {
    return stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

std::chrono::milliseconds report_time_limit(const char* test_setting) {
    const std::chrono::milliseconds product_limit = std::chrono::seconds(report_time_limit_seconds);
    if (test_setting == nullptr) return product_limit;
    const std::string_view text(test_setting);
    long long shorter = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), shorter);
    if (error != std::errc() || end != text.data() + text.size() || shorter < 1 || shorter > product_limit.count())
        return product_limit;
    return std::chrono::milliseconds(shorter);
}

std::uint32_t exception_code_for_signal(int signal_number, int signal_code, bool near_stack_pointer) {
    namespace code = exception_code;
    switch (signal_number) {
        case SIGSEGV: return near_stack_pointer ? code::stack_overflow : code::access_violation;
        case SIGBUS: return signal_code == BUS_ADRALN ? code::datatype_misalignment : code::in_page_error;
        case SIGFPE:
            switch (signal_code) {
                case FPE_INTOVF: return code::integer_overflow;
                case FPE_FLTDIV: return code::float_divide_by_zero;
                case FPE_FLTOVF: return code::float_overflow;
                case FPE_FLTUND: return code::float_underflow;
                case FPE_FLTRES: return code::float_inexact_result;
                case FPE_FLTINV: return code::float_invalid_operation;
                case FPE_FLTSUB: return code::array_bounds_exceeded;
                // Floating-point traps are masked unless a program unmasks them, so
                // an arithmetic fault without a code is an integer division.
                default: return code::integer_divide_by_zero;
            }
        case SIGILL:
            return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? code::privileged_instruction
                                                                          : code::illegal_instruction;
        // A breakpoint instruction (int3) arrives with SI_KERNEL.
        case SIGTRAP: return signal_code == TRAP_TRACE ? code::single_step : code::breakpoint;
        // The program (an assertion) or the C library (a damaged heap) stopped itself
        // because it cannot go on; "breakpoint" would make it look like a trap.
        case SIGABRT: return code::noncontinuable_exception;
        default: return code::noncontinuable_exception;
    }
}

struct CrashHandlerInstallation::Previous {
    CrashHandler handler = nullptr;
    // The replaced handlers, and what follows a crash while this installation lives.
    std::unique_ptr<CrashSuccessor> successor = std::make_unique<CrashSuccessor>();
    const CrashSuccessor* outer_successor = nullptr;
    std::uint32_t installing_thread = 0;
    stack_t alternate_stack{};
    void* our_stack = MAP_FAILED;
    void* our_stack_start = nullptr;  // above the inaccessible page
    std::size_t our_stack_mapping_size = 0;
};

CrashHandlerInstallation::CrashHandlerInstallation(CrashHandler handler, AfterCrash after)
    : previous_(std::make_unique<Previous>()) {
    Previous& previous = *previous_;
    previous.installing_thread = current_thread_id();
    previous.successor->after = after;
    report_time_limit_ms.store(report_time_limit(std::getenv(report_time_limit_test_variable)).count());

    // The alternate stack, with an inaccessible page below it, so that running off
    // its end faults rather than overwriting other memory. Without one the
    // handlers still run, on the thread's own stack.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    previous.our_stack_mapping_size = alternate_stack_size + page;
    previous.our_stack = ::mmap(nullptr, previous.our_stack_mapping_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (previous.our_stack != MAP_FAILED) {
        ::mprotect(previous.our_stack, page, PROT_NONE);
        stack_t stack{};
        previous.our_stack_start = static_cast<char*>(previous.our_stack) + page;
        stack.ss_sp = previous.our_stack_start;
        stack.ss_size = alternate_stack_size;
        if (::sigaltstack(&stack, &previous.alternate_stack) != 0) {
            ::munmap(previous.our_stack, previous.our_stack_mapping_size);
            previous.our_stack = MAP_FAILED;
        }
    }

    previous.handler = installed_handler.exchange(handler);
    previous.outer_successor = installed_successor.exchange(previous.successor.get());
    struct sigaction action {};
    action.sa_sigaction = on_crash_signal;
    // SA_NODEFER: a fault inside the handler must reach it again (and end the
    // process there); blocked, the kernel would kill the process with the signal.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < crash_signals.size(); ++i)
        ::sigaction(crash_signals[i], &action, &previous.successor->actions[i]);
    previous.successor->terminate = std::set_terminate(on_terminate);
}

// Only what is still ours is put back: a handler or an alternate stack that the host
// put in place since stays where it is.
CrashHandlerInstallation::~CrashHandlerInstallation() {
    Previous& previous = *previous_;
    bool all_put_back = true;
    if (std::get_terminate() == on_terminate) {
        std::set_terminate(previous.successor->terminate);
    } else {
        all_put_back = false;
    }
    for (std::size_t i = 0; i < crash_signals.size(); ++i) {
        if (handler_is_ours(crash_signals[i])) {
            ::sigaction(crash_signals[i], &previous.successor->actions[i], nullptr);
        } else {
            all_put_back = false;
        }
    }
    installed_handler.store(previous.handler);
    if (all_put_back) {
        installed_successor.store(previous.outer_successor);
    } else {
        keep_successor(std::move(previous.successor));
    }
    if (previous.our_stack == MAP_FAILED) return;
    // The alternate stack belongs to the installing thread. Destroyed on another
    // thread, the stack stays in place (and its memory with it): freeing memory
    // that thread may still run a handler on would be worse than the leak. So does a
    // stack that is no longer the thread's: whoever replaced it may put it back.
    if (current_thread_id() != previous.installing_thread) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != previous.our_stack_start) return;
    stack_t restored = previous.alternate_stack;
    if (restored.ss_sp == nullptr) restored.ss_flags = SS_DISABLE;
    ::sigaltstack(&restored, nullptr);
    ::munmap(previous.our_stack, previous.our_stack_mapping_size);
}

void end_process() {
    ::_exit(255);
}

void write_crash_text(StandardStream stream, std::string_view text) {
    const int target = file_descriptor(stream);
    while (!text.empty()) {
        const ssize_t written = ::write(target, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || errno != EINTR) {
            return;
        }
    }
}

void flush_standard_output_without_waiting() {
    // Only a thread that is writing there holds the stream's lock; a crash on that
    // thread itself finds it free (the lock counts its owner's entries), as the
    // standard streams would.
    if (::ftrylockfile(stdout) != 0) return;
    ::fflush_unlocked(stdout);
    ::funlockfile(stdout);
}

std::uint32_t current_thread_id() {
    return static_cast<std::uint32_t>(::gettid());
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uintptr_t current_thread_handle() {
    return static_cast<std::uintptr_t>(::pthread_self());
}

bool cancel_thread(std::uintptr_t handle) {
    return ::pthread_cancel(static_cast<pthread_t>(handle)) == 0;
}

std::string describe_crash(const CrashRecord& record) {
    std::ostringstream text;
    char line[128];
    std::snprintf(line, sizeof line, "Exception code: 0x%08X\n", record.code);
    text << line;
    if (record.signal_number == 0) {
        text << "Exception object that no handler caught\n";
        return text.str();
    }
    std::snprintf(line, sizeof line, "Signal: %d (%s), code %d\nFault address: 0x%016llx\n", record.signal_number,
                  ::sigabbrev_np(record.signal_number), record.signal_code,
                  static_cast<unsigned long long>(record.fault_address));
    text << line;
    if (record.machine_context == nullptr) return text.str();
    const auto& context = static_cast<const ucontext_t*>(record.machine_context)->uc_mcontext;
    text << "Registers:\n";
#if defined(__x86_64__)
    static constexpr std::pair<const char*, int> registers[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI},
        {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
        {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL},
    };
    for (const auto& [name, index] : registers) {
        std::snprintf(line, sizeof line, "  %-6s 0x%016llx\n", name,
                      static_cast<unsigned long long>(context.gregs[index]));
        text << line;
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        std::snprintf(line, sizeof line, "  x%-5d 0x%016llx\n", i, static_cast<unsigned long long>(context.regs[i]));
        text << line;
    }
    std::snprintf(line, sizeof line, "  sp     0x%016llx\n  pc     0x%016llx\n",
                  static_cast<unsigned long long>(context.sp), static_cast<unsigned long long>(context.pc));
    text << line;
#endif
    return text.str();
}

std::string memory_map_text() {
    std::ifstream maps("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

}  // namespace ost::platform
