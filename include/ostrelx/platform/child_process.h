#pragma once

#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

// A program started from an argument vector (never through a shell), whose
// standard input is a descriptor the caller gives and whose standard output goes
// nowhere. Destroying the object ends the child: it is given a moment to finish
// after its input closed, then killed, and always reaped.
namespace ost::sys {

class ChildProcess {
public:
    // Starts argv[0], looked up in PATH, with the arguments argv[1..]; its standard
    // input is `input_descriptor`, its standard error the program's own. Empty when
    // argv is empty or the program cannot be started.
    static std::optional<ChildProcess> start(std::span<const std::string> argv, int input_descriptor);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Whether the child still runs (reaps it when it has ended).
    bool running();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    void end();

    pid_t pid_ = -1;
};

}  // namespace ost::sys
