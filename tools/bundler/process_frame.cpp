#include "process_frame.h"

#include <iostream>
#include <new>

#include "ostrelx/utility/thread_manager.h"

void on_thread_error(std::string /*thread_name*/, std::string message, std::string /*native_stack*/,
                     std::string /*script_stack*/)
{
    const std::string rule(70, '-');
    std::cout << rule << std::endl;
    std::cout << "ERROR: " << message << std::endl;
    std::cout << rule << std::endl;
}

std::unique_ptr<ost::ThreadManager> create_thread_manager()
{
    try {
        return std::make_unique<ost::ThreadManager>("bundler", &on_thread_error);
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
