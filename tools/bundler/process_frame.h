#pragma once

#include <memory>
#include <string>

namespace ost {
class ThreadManager;
}

// What the bundler keeps alive around a command: the thread manager, which turns a
// crash into a report and the end of the process.

// The crash callback: the message framed as an error block. The thread name and
// both call stacks are not printed. Every line is flushed: the process ends right
// after the callback without flushing anything.
void on_thread_error(std::string thread_name, std::string message, std::string native_stack,
                     std::string script_stack);

// Creates the thread manager under the name "bundler" with on_thread_error. When it
// cannot be created the run goes on without one (null).
std::unique_ptr<ost::ThreadManager> create_thread_manager();

// Leaves the thread manager's crash handling in place for the rest of the process
// (the usage path does not delete it).
void keep_thread_manager(std::unique_ptr<ost::ThreadManager> thread_manager);
