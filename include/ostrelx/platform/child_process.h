#pragma once

#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

// A program started from an argument vector (never through a shell), with
// standard streams the caller chooses. Destroying the object ends a child that
// was not waited for: it is given a moment to finish after its input closed, then
// killed, and always reaped.
namespace ost::sys {

// Where a child's standard streams go: a descriptor of this process, which the
// child gets as that stream, /dev/null, or this process's own stream.
struct StandardStreams {
    static constexpr int null_device = -1;
    static constexpr int inherited = -2;
    int input = null_device;
    int output = null_device;
    int error = null_device;
};

class ChildProcess {
public:
    // Starts argv[0], looked up in PATH, with the arguments argv[1..]; its standard
    // input is `input_descriptor`, its standard error the program's own. Empty when
    // argv is empty or the program cannot be started.
    static std::optional<ChildProcess> start(std::span<const std::string> argv, int input_descriptor);
    // Starts argv[0], looked up in PATH, with its standard streams as given. Empty
    // when argv is empty or the program cannot be found or started.
    static std::optional<ChildProcess> start(std::span<const std::string> argv, const StandardStreams& streams);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Whether the child still runs (reaps it when it has ended).
    bool running();
    // Blocks until the child has ended and reaps it. Its exit status when it exited;
    // nothing when a signal ended it or it cannot be waited for.
    std::optional<int> wait();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    void end();

    pid_t pid_ = -1;
};

}  // namespace ost::sys
