#pragma once

#include <sys/types.h>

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

// How a child process ended: its wait status, or that it was still running when its
// time was up and was killed.
struct ChildEnd {
    int status = 0;  // as waitpid gives it
    bool timed_out = false;
};

// Waits for `child` to end, at most `timeout`; a child still running then is killed
// (SIGKILL) and reaped all the same. Throws std::runtime_error when it cannot wait.
ChildEnd wait_for_end(pid_t child, std::chrono::milliseconds timeout);

// Runs `body` in a child process made with fork, its standard output and error
// collected, and ends it with status 0 when `body` returns. A child still running
// after `timeout` is killed: unlike a death test, this tells a crash handling that
// hangs from one that ends the process. Call it while the test runs no other thread.
ChildResult run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout);

}  // namespace test_support
