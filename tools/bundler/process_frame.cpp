#include "process_frame.h"

#include <new>

#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/utility/thread_manager.h"

void on_thread_error(std::string_view message)
{
    using ost::platform::StandardStream;
    using ost::platform::write_crash_text;
    constexpr std::string_view rule = "----------------------------------------------------------------------\n";
    static_assert(rule.size() == 71);
    write_crash_text(StandardStream::output, rule);
    write_crash_text(StandardStream::output, "ERROR: ");
    write_crash_text(StandardStream::output, message);
    write_crash_text(StandardStream::output, "\n");
    write_crash_text(StandardStream::output, rule);
}

std::unique_ptr<ost::ThreadManager> create_thread_manager()
{
    try {
        // The report is the message alone, so all of it is written before anything
        // that may wait; no callback is left with anything to print.
        return std::make_unique<ost::ThreadManager>("bundler", nullptr, &on_thread_error);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {
// The thread manager left in place; held here so it stays reachable to the end.
ost::ThreadManager* kept_thread_manager = nullptr;
}  // namespace

void keep_thread_manager(std::unique_ptr<ost::ThreadManager> thread_manager)
{
    if (thread_manager) kept_thread_manager = thread_manager.release();
}
