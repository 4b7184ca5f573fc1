#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

struct ChildResult {
    int exit_code = -1;     // the exit status, or -1 when ended by a signal
    int signal_number = 0;  // the signal that ended the child, or 0
    bool timed_out = false;  // killed after the time allowed
    std::string standard_output;
    std::string standard_error;
};

// Runs `body` in a child process made with fork, its standard output and error
// collected, and ends it with status 0 when `body` returns. A child still running
// after `timeout` is killed: unlike a death test, this tells a crash handling that
// hangs from one that ends the process. Call it while the test runs no other thread.
ChildResult run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout);

}  // namespace test_support
