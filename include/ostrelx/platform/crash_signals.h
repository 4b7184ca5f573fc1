#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The process's last line of defence: one crash handler that every fault of the
// machine (access violation, division by zero, illegal instruction, stack
// overflow, ...) and every exception that no handler caught ends in. Faults are
// reported with the engine's exception codes, the ones the crash report names.
namespace ost::platform {

namespace exception_code {
inline constexpr std::uint32_t access_violation = 0xC0000005;
inline constexpr std::uint32_t array_bounds_exceeded = 0xC000008C;
inline constexpr std::uint32_t breakpoint = 0x80000003;
inline constexpr std::uint32_t datatype_misalignment = 0x80000002;
inline constexpr std::uint32_t float_denormal_operand = 0xC000008D;
inline constexpr std::uint32_t float_divide_by_zero = 0xC000008E;
inline constexpr std::uint32_t float_inexact_result = 0xC000008F;
inline constexpr std::uint32_t float_invalid_operation = 0xC0000090;
inline constexpr std::uint32_t float_overflow = 0xC0000091;
inline constexpr std::uint32_t float_stack_check = 0xC0000092;
inline constexpr std::uint32_t float_underflow = 0xC0000093;
inline constexpr std::uint32_t illegal_instruction = 0xC000001D;
inline constexpr std::uint32_t in_page_error = 0xC0000006;
inline constexpr std::uint32_t integer_divide_by_zero = 0xC0000094;
inline constexpr std::uint32_t integer_overflow = 0xC0000095;
inline constexpr std::uint32_t invalid_disposition = 0xC0000026;
inline constexpr std::uint32_t noncontinuable_exception = 0xC0000025;
inline constexpr std::uint32_t privileged_instruction = 0xC0000096;
inline constexpr std::uint32_t single_step = 0x80000004;
inline constexpr std::uint32_t stack_overflow = 0xC00000FD;
// A thrown C++ exception that no handler caught.
inline constexpr std::uint32_t uncaught_exception = 0xE06D7363;
}  // namespace exception_code

// What the system tells the crash handler about a crash.
struct CrashRecord {
    std::uint32_t code = 0;
    int signal_number = 0;  // 0 for an exception that no handler caught
    int signal_code = 0;    // the signal's si_code
    std::uintptr_t fault_address = 0;
    // The interrupted thread's machine context (a ucontext_t); null without a signal.
    const void* machine_context = nullptr;
};

// Reports the crash. Runs on the crashing thread, for a signal on the alternate
// signal stack of the thread that installed it. When it returns, the installation
// ends the process as its AfterCrash says. A report that has not returned within the
// time limit (it waits on a lock that the crashed code held, the allocator's or the
// loader's) is given up: what follows is then the same as after a report that
// returned, only from where the report stands.
using CrashHandler = void (*)(const CrashRecord& record);

// What follows a reported crash: the process ends with exit status 255, or the
// crash goes on to the handlers that were installed before (those of a host that
// loaded this code as a plug-in). A signal handler of the host that puts another
// action in place (the default one, typically) and returns gets the signal again
// under that action; the process ends with 255 when the host's handlers return
// without that, or there were none.
enum class AfterCrash { end_process, pass_to_previous_handlers };

// A report reads the programs' debug information, in well under a second even with
// the sanitizers; the limit leaves room for a slow disk and a busy machine.
inline constexpr unsigned report_time_limit_seconds = 20;

// A seam for tests, which run the programs as child processes and would otherwise
// wait the whole limit for a report that cannot finish: this environment variable,
// read when the crash handling is put in place, gives the limit in milliseconds.
// Only a whole number from 1 up to the limit above is taken, so the variable can
// shorten the limit, never lengthen it or switch it off; any other value is ignored.
inline constexpr const char* report_time_limit_test_variable = "OSTREL_TEST_CRASH_REPORT_LIMIT_MS";

// The limit that a value of that variable gives (null: the variable is not set).
std::chrono::milliseconds report_time_limit(const char* test_setting);

// The exception code of a crash signal. `near_stack_pointer` says that the fault
// address of a memory fault lies next to the interrupted stack pointer.
std::uint32_t exception_code_for_signal(int signal_number, int signal_code, bool near_stack_pointer);

// Makes `handler` the process's crash handler for as long as it lives: handlers for
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGABRT (an assertion, or the C
// library finding its heap damaged) running on an alternate signal stack
// of the installing thread (so that a stack overflow can be reported), and the
// terminate handler for exceptions that no handler caught. The handlers that were
// there before come back when it is destroyed, but only where ours are still in
// place: a handler that the host installed since stays, and may still hand a crash
// on to ours, which hands it on to what ours replaced. A second crash while the first is
// being reported ends the process at once when it happens on the crashing thread,
// and waits for the end when it happens on another thread.
class CrashHandlerInstallation {
public:
    explicit CrashHandlerInstallation(CrashHandler handler, AfterCrash after = AfterCrash::end_process);
    ~CrashHandlerInstallation();
    CrashHandlerInstallation(const CrashHandlerInstallation&) = delete;
    CrashHandlerInstallation& operator=(const CrashHandlerInstallation&) = delete;

private:
    struct Previous;
    std::unique_ptr<Previous> previous_;
};

// Ends the process at once with exit status 255: no exit handlers, no static
// destructors, no flushing of streams.
[[noreturn]] void end_process();

// The standard streams, as a crash report writes them.
enum class StandardStream { output, error };

// Writes `text` to the stream with plain write calls, going on after an interruption
// or a partial write: no lock, no allocation, no locale, so that a crash report can
// write before anything that may wait. A failure is passed over.
void write_crash_text(StandardStream stream, std::string_view text);

// Pushes out what the C library holds in standard output's buffer, so that what the
// program printed comes before the crash report, as it would through the standard
// streams. Nothing waits: while another thread writes there, it is left alone.
void flush_standard_output_without_waiting();

// The system's ids of the calling thread and of this process.
std::uint32_t current_thread_id();
std::uint32_t current_process_id();

// A handle through which another thread can be ended, and the ending itself (false
// when the thread is gone).
std::uintptr_t current_thread_handle();
bool cancel_thread(std::uintptr_t handle);

// Text for a crash dump: the signal, its code, the fault address and the
// interrupted thread's registers; and the process's memory map.
std::string describe_crash(const CrashRecord& record);
std::string memory_map_text();

}  // namespace ost::platform
