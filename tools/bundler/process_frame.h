#pragma once

#include <memory>
#include <string_view>

namespace ost {
class ThreadManager;
}

// What the bundler keeps alive around a command: the thread manager, which turns a
// crash into a report and the end of the process.

// The crash report: the message framed as an error block (70 dashes, "ERROR: " and
// the message, 70 dashes) on standard output. The thread name and both call stacks
// are not printed, so the whole report is the thread manager's headline, written
// with plain writes before anything that may wait on a lock the crashed code held.
void on_thread_error(std::string_view message);

// Creates the thread manager under the name "bundler" with on_thread_error. When it
// cannot be created the run goes on without one (null).
std::unique_ptr<ost::ThreadManager> create_thread_manager();

// Leaves the thread manager's crash handling in place for the rest of the process
// (the usage path does not delete it).
void keep_thread_manager(std::unique_ptr<ost::ThreadManager> thread_manager);
