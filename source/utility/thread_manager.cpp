#include "ostrelx/utility/thread_manager.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <charconv>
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

constexpr std::string_view unknown_thread_name = "Unknown thread";

// Room for a crash report's texts: the message, a call stack of the walker's
// deepest (a few hundred lines), and a script stack.
constexpr std::size_t reserved_message_size = 128;
constexpr std::size_t reserved_native_stack_size = 64 * 1024;
constexpr std::size_t reserved_script_stack_size = 16 * 1024;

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

class CharacterSink {
public:
    CharacterSink(char* first, char* last) : next_(first), last_(last) {}
    void append(std::string_view text) {
        const std::size_t count = std::min(text.size(), static_cast<std::size_t>(last_ - next_));
        next_ = std::copy_n(text.data(), count, next_);
    }
    void append_signed(std::int32_t value) { next_ = std::to_chars(next_, last_, value).ptr; }
    char* end() const { return next_; }

private:
    char* next_;
    char* last_;
};

}  // namespace

ExceptionMessage::ExceptionMessage(std::uint32_t code) {
    CharacterSink sink(characters_.data(), characters_.data() + characters_.size());
    sink.append("Unhandled exception - ");
    const auto* name = std::find_if(std::begin(exception_names), std::end(exception_names),
                                    [code](const ExceptionName& entry) { return entry.code == code; });
    if (name != std::end(exception_names)) {
        sink.append(name->text);
    } else {
        sink.append_signed(static_cast<std::int32_t>(code));
    }
    sink.append("\n\n");
    size_ = static_cast<std::size_t>(sink.end() - characters_.data());
}

ThreadManager::ReportTexts::ReportTexts() {
    thread_name.reserve(unknown_thread_name.size());
    message.reserve(reserved_message_size);
    native_stack.reserve(reserved_native_stack_size);
    script_stack.reserve(reserved_script_stack_size);
}

ThreadManager::ThreadManager(const char* main_thread_name, ErrorCallback callback, CrashHeadline headline,
                             platform::AfterCrash after)
    : main_thread_id_(platform::current_thread_id()), crash_callback_(callback), crash_headline_(headline) {
    manager_instance.store(this);
    threads_.push_back(std::make_unique<ThreadRecord>(ThreadRecord{
        main_thread_id_, main_thread_name != nullptr ? main_thread_name : "", -1, platform::current_thread_handle()}));
    report_.thread_name.reserve(threads_.back()->name.size());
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
    std::string name;
    find_current_thread_name(name);
    return name;
}

void ThreadManager::find_current_thread_name(std::string& name) {
    const std::uint32_t self = platform::current_thread_id();
    ScopedLock guard(lock_);
    for (const auto& record : threads_) {
        if (record->thread_id == self) {
            name.assign(record->name);
            return;
        }
    }
    name.assign(unknown_thread_name);
}

void ThreadManager::terminate_thread(std::uint32_t thread_id) {
    ScopedLock guard(lock_);
    for (const auto& record : threads_) {
        if (record->thread_id == thread_id && platform::cancel_thread(record->handle)) return;
    }
    throw std::runtime_error("Cannot access thread");
}

std::string ThreadManager::exception_message(std::uint32_t code) {
    return std::string(ExceptionMessage(code).text());
}

// Runs inside a signal handler or the terminate handler of the crashing thread.
// The first lines are written before anything that may wait, with calls that
// neither allocate nor wait on a lock: the report says what happened even when the
// crashed code held a lock that a later step needs. Every step after them (taking the manager's lock,
// reading module files and debug information for the call stack, writing the dump,
// asking the script environment, the program's callback) is not async-signal-safe.
// That is accepted because the process ends whatever happens: a step that fails
// throws and is passed over, a fault inside any of them re-enters the handler, which
// then ends the process at once with status 255, and a step that waits for good on
// a lock that the crashed code held runs into the crash handling's time limit,
// which gives the report up. So nothing is done that no one reads: without a
// callback the call stack and the script stack go nowhere, and the headline was the
// whole report.
void ThreadManager::unhandled_exception(const platform::CrashRecord& crash) {
    // The filter's own floating-point work must not trap on a pending status.
    std::feclearexcept(FE_ALL_EXCEPT);
    ThreadManager* const manager = instance();
    if (manager == nullptr) return;
    const ExceptionMessage message(crash.code);
    platform::flush_standard_output_without_waiting();
    // The walk's announcement has always come before the report.
    platform::write_crash_text(platform::StandardStream::output, StackWalker::walk_announcement());
    if (manager->crash_headline_ != nullptr) manager->crash_headline_(message.text());
    // Wait for any thread that is inside the manager.
    manager->lock_.enter();
    manager->lock_.leave();
    ReportTexts& texts = manager->report_;
    texts.message.assign(message.text());
    const bool texts_are_read = manager->crash_callback_ != nullptr;
    if (texts_are_read) {
        try {
            StackWalker walker(&texts.native_stack, crash_walk_options);
            walker.leave_out_announcement();
            walker.ShowCallstack(StackWalker::calling_thread, crash.machine_context);
        } catch (...) {
            // The text keeps what was written before the failure.
        }
    }
    try {
        write_minidump(&crash);
    } catch (...) {
    }
    if (!texts_are_read) return;
    try {
        texts.script_stack = current_script_stack();
    } catch (...) {
    }
    manager->call_crash_callback(texts);
}

void ThreadManager::call_crash_callback(ReportTexts& texts) {
    if (crash_callback_ == nullptr) return;
    try {
        find_current_thread_name(texts.thread_name);
        crash_callback_(std::move(texts.thread_name), std::move(texts.message), std::move(texts.native_stack),
                        std::move(texts.script_stack));
    } catch (...) {
        // The process ends all the same.
    }
}

void ThreadManager::terminate_process(const std::string& message, const std::string& native_stack,
                                      const std::string& script_stack) {
    try {
        report_.message = message;
        report_.native_stack = native_stack;
        report_.script_stack = script_stack;
    } catch (...) {
        // Out of memory: the callback gets what could be copied.
    }
    call_crash_callback(report_);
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
