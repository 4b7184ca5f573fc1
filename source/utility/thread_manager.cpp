#include "ostrelx/utility/thread_manager.h"

#include <atomic>
#include <cfenv>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/utility/stack_walker.h"

namespace ost {
namespace {

std::atomic<ThreadManager*> manager_instance{nullptr};
std::atomic<ScriptStackSource*> current_script_stack_source{nullptr};

// Every walker option but the symbol server.
constexpr std::uint32_t crash_walk_options = 0x1F;

struct ExceptionName {
    std::uint32_t code;
    std::string_view text;
};

constexpr ExceptionName exception_names[] = {
    {platform::exception_code::access_violation, "access violation"},
    {platform::exception_code::array_bounds_exceeded, "out of array bounds"},
    {platform::exception_code::breakpoint, "breakpoint"},
    {platform::exception_code::datatype_misalignment, "data misalignment"},
    {platform::exception_code::float_denormal_operand, "denormal floating point operation"},
    {platform::exception_code::float_divide_by_zero, "divide by zero (float)"},
    {platform::exception_code::float_inexact_result, "inexact floating point operation"},
    {platform::exception_code::float_invalid_operation, "invalid operation"},
    {platform::exception_code::float_overflow, "floating point overflow"},
    {platform::exception_code::float_stack_check, "floating point stack overflow/underflow"},
    {platform::exception_code::float_underflow, "floating point underflow"},
    {platform::exception_code::illegal_instruction, "illegal instruction"},
    {platform::exception_code::in_page_error, "page load error"},
    {platform::exception_code::integer_divide_by_zero, "divide by zero (integer)"},
    {platform::exception_code::integer_overflow, "integer overflow"},
    {platform::exception_code::invalid_disposition, "invalid disposition"},
    {platform::exception_code::noncontinuable_exception, "noncontinuable exception"},
    {platform::exception_code::privileged_instruction, "privileged instruction"},
    {platform::exception_code::single_step, "single step"},
    {platform::exception_code::stack_overflow, "stack overflow"},
};

}  // namespace

ThreadManager::ThreadManager(const char* main_thread_name, ErrorCallback callback, platform::AfterCrash after)
    : main_thread_id_(platform::current_thread_id()), crash_callback_(callback) {
    manager_instance.store(this);
    threads_.push_back(std::make_unique<ThreadRecord>(ThreadRecord{
        main_thread_id_, main_thread_name != nullptr ? main_thread_name : "", -1, platform::current_thread_handle()}));
    crash_handling_ = std::make_unique<platform::CrashHandlerInstallation>(&ThreadManager::unhandled_exception, after);
}

ThreadManager::~ThreadManager() {
    {
        ScopedLock guard(lock_);
        crash_handling_.reset();
        for (auto record = threads_.rbegin(); record != threads_.rend(); ++record) {
            if ((*record)->thread_id == main_thread_id_) continue;
            try {
                terminate_thread((*record)->thread_id);
            } catch (const std::exception&) {
                // A thread that is already gone needs no ending.
            }
        }
        threads_.clear();
    }
    ThreadManager* self = this;
    manager_instance.compare_exchange_strong(self, nullptr);
}

ThreadManager* ThreadManager::instance() {
    return manager_instance.load();
}

std::string ThreadManager::current_thread_name() {
    const std::uint32_t self = platform::current_thread_id();
    ScopedLock guard(lock_);
    for (const auto& record : threads_) {
        if (record->thread_id == self) return record->name;
    }
    return "Unknown thread";
}

void ThreadManager::terminate_thread(std::uint32_t thread_id) {
    ScopedLock guard(lock_);
    for (const auto& record : threads_) {
        if (record->thread_id == thread_id && platform::cancel_thread(record->handle)) return;
    }
    throw std::runtime_error("Cannot access thread");
}

std::string ThreadManager::exception_message(std::uint32_t code) {
    std::string message = "Unhandled exception - ";
    bool named = false;
    for (const ExceptionName& name : exception_names) {
        if (name.code == code) {
            message += name.text;
            named = true;
            break;
        }
    }
    if (!named) message += std::to_string(static_cast<std::int32_t>(code));
    message += "\n\n";
    return message;
}

// Runs inside a signal handler or the terminate handler of the crashing thread.
// Only the platform layer's entry and the final _exit are async-signal-safe; every
// step in between (taking the lock, allocating, reading module files and debug
// information for the call stack, writing the dump, asking the script environment,
// the program's callback) is not. That is accepted because the process ends
// whatever happens: a step that fails throws and is passed over, and a fault
// inside any of them re-enters the handler, which then ends the process at once
// with status 255. The worst left is a deadlock on a lock the crashing code held
// (the allocator's, the loader's), which would keep the report from being written.
void ThreadManager::unhandled_exception(const platform::CrashRecord& crash) {
    // The filter's own floating-point work must not trap on a pending status.
    std::feclearexcept(FE_ALL_EXCEPT);
    ThreadManager* const manager = instance();
    if (manager != nullptr) {
        // Wait for any thread that is inside the manager.
        manager->lock_.enter();
        manager->lock_.leave();
    }
    std::string message;
    std::string native_stack;
    std::string script_stack;
    try {
        message = exception_message(crash.code);
    } catch (...) {
        // Out of memory: the callback gets an empty message.
    }
    try {
        StackWalker walker(&native_stack, crash_walk_options);
        walker.ShowCallstack(StackWalker::calling_thread, crash.machine_context);
    } catch (...) {
        // The text keeps what was written before the failure.
    }
    try {
        write_minidump(&crash);
    } catch (...) {
    }
    try {
        script_stack = current_script_stack();
    } catch (...) {
    }
    if (manager != nullptr) manager->call_crash_callback(message, native_stack, script_stack);
}

void ThreadManager::call_crash_callback(const std::string& message, const std::string& native_stack,
                                        const std::string& script_stack) {
    if (crash_callback_ == nullptr) return;
    try {
        crash_callback_(current_thread_name(), message, native_stack, script_stack);
    } catch (...) {
        // The process ends all the same.
    }
}

void ThreadManager::terminate_process(const std::string& message, const std::string& native_stack,
                                      const std::string& script_stack) {
    call_crash_callback(message, native_stack, script_stack);
    platform::end_process();
}

void set_current_script_stack_source(ScriptStackSource* source) {
    current_script_stack_source.store(source);
}

void clear_current_script_stack_source(ScriptStackSource* source) {
    current_script_stack_source.compare_exchange_strong(source, nullptr);
}

std::string current_script_stack() {
    return current_script_stack_if_present().value_or("");
}

std::optional<std::string> current_script_stack_if_present() {
    try {
        ScriptStackSource* const source = current_script_stack_source.load();
        if (source != nullptr && source->has_script_stack()) return source->script_stack_text();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace ost
