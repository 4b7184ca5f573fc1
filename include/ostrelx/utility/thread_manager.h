#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/utility/locks.h"

namespace ost {

struct ThreadRecord {
    std::uint32_t thread_id = 0;  // the system's thread id
    std::string name;
    std::int32_t processor = -1;  // the processor the thread is tied to; -1 for none
    std::uintptr_t handle = 0;    // what ends the thread (ThreadManager::terminate_thread)
};

// "Unhandled exception - " and the exception's name (or its code as a signed decimal
// number), then two line ends: the crash report's message, made in a buffer of its
// own, without allocating, so that it can be written before anything that may wait.
class ExceptionMessage {
public:
    explicit ExceptionMessage(std::uint32_t code);
    std::string_view text() const { return {characters_.data(), size_}; }

private:
    std::array<char, 96> characters_{};
    std::size_t size_ = 0;
};

// The program's threads by id and name, and its last line of defence: while a
// thread manager lives, a crash on any thread (a machine fault, an assertion, or an
// exception that no handler caught) is named, the first lines of the report written,
// its call stack written into a text, a crash dump written (when a dump name is set),
// the program's crash callback called, and the process ended with exit status 255
// (or, for a plug-in inside a host, the crash handed on to the host's own handlers).
// A report that cannot finish is given up after the crash handling's time limit, and
// what follows it follows all the same. One exists per process,
// created first thing by the program's entry on its main thread and destroyed at its
// end.
class ThreadManager {
public:
    // The crashing thread's name, the message, the native call stack text and the
    // script call stack text.
    using ErrorCallback = void (*)(std::string thread_name, std::string message, std::string native_stack,
                                   std::string script_stack);
    // Writes the first lines of the crash report, those made of the message alone. It
    // runs before anything that may wait on a lock that the crashed code held (the
    // allocator's, a stream's), so it may only format into fixed buffers and write
    // with platform::write_crash_text.
    using CrashHeadline = void (*)(std::string_view message);

    // Registers the calling thread as the main thread under `main_thread_name` and
    // installs the crash handling; `callback` and `headline` may be null. `after`
    // says what follows a reported crash.
    ThreadManager(const char* main_thread_name, ErrorCallback callback, CrashHeadline headline = nullptr,
                  platform::AfterCrash after = platform::AfterCrash::end_process);
    // Puts the crash handling back as it was and ends every other registered thread.
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    static ThreadManager* instance();

    // The calling thread's registered name, or "Unknown thread".
    std::string current_thread_name();

    // Ends a registered thread; throws std::runtime_error "Cannot access thread" when
    // it is not registered or cannot be ended.
    void terminate_thread(std::uint32_t thread_id);

    // The crash filter: reports the crash; the crash handling then ends the process.
    // What can be written safely comes first: what standard output holds, then the
    // headline. Then the call stack, the dump, the script stack and the callback,
    // whose texts take their memory from the reserve while it lasts; without a
    // callback, the two stacks, which only it would read, are not made.
    static void unhandled_exception(const platform::CrashRecord& crash);

    // Calls the crash callback (an exception it throws is ignored) and ends the
    // process; nothing of the program runs after it.
    [[noreturn]] void terminate_process(const std::string& message, const std::string& native_stack,
                                        const std::string& script_stack);

    // "Unhandled exception - " and the exception's name (or its code as a signed
    // decimal number), then two line ends.
    static std::string exception_message(std::uint32_t code);

private:
    // The texts of a crash report, with room set aside when the manager is made: a
    // crash may come while the allocator cannot serve (its lock held, its heap
    // damaged).
    struct ReportTexts {
        ReportTexts();
        std::string thread_name;
        std::string message;
        std::string native_stack;
        std::string script_stack;
    };

    // Calls the crash callback with the texts, which it takes over; an exception it
    // throws is ignored.
    void call_crash_callback(ReportTexts& texts);
    // current_thread_name, into the reserved text.
    void find_current_thread_name(std::string& name);

    CriticalSection lock_{CriticalSection::default_spin_count};
    std::vector<std::unique_ptr<ThreadRecord>> threads_;
    std::uint32_t main_thread_id_;
    ErrorCallback crash_callback_;
    CrashHeadline crash_headline_;
    ReportTexts report_;
    std::unique_ptr<platform::CrashHandlerInstallation> crash_handling_;  // keeps the handling it replaced
};

// Whatever can tell the script call stack: the current script run-time
// environment makes itself the source when it is created.
class ScriptStackSource {
public:
    // The stack text; empty while no script runs.
    virtual std::string script_stack_text() = 0;
    // Whether the source has a script stack at all just now (a Lua state has one only
    // while it is the main state).
    virtual bool has_script_stack() { return true; }

protected:
    ~ScriptStackSource() = default;
};

// Makes `source` the current one (null for none).
void set_current_script_stack_source(ScriptStackSource* source);
// Clears the current source when it is still `source`.
void clear_current_script_stack_source(ScriptStackSource* source);

// The current source's script call stack text; empty when there is none or when
// producing the text throws.
std::string current_script_stack();
// The same, but nothing when there is no stack to tell, so that an empty text says
// that a stack exists with no script running.
std::optional<std::string> current_script_stack_if_present();

}  // namespace ost
