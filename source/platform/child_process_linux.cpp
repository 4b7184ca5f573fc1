#include "ostrelx/platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ost::sys {
namespace {

// How long a child whose input closed may take to finish before it is killed.
constexpr auto finish_grace = std::chrono::milliseconds(500);
constexpr auto poll_step = std::chrono::milliseconds(5);

// Closes a spawn's file actions on every way out.
class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

    // Makes `descriptor` the child's `target` stream, or /dev/null opened with `flags`.
    // A descriptor that is already `target` is still duplicated onto itself, which
    // keeps it open across the exec even when it is marked close-on-exec.
    bool route(int descriptor, int target, int flags) {
        if (descriptor == StandardStreams::inherited) return true;
        if (descriptor == StandardStreams::null_device)
            return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0) == 0;
        return ::posix_spawn_file_actions_adddup2(&actions_, descriptor, target) == 0;
    }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

}  // namespace

std::optional<ChildProcess> ChildProcess::start(std::span<const std::string> argv, int input_descriptor) {
    return start(argv, StandardStreams{.input = input_descriptor, .error = StandardStreams::inherited});
}

std::optional<ChildProcess> ChildProcess::start(std::span<const std::string> argv, const StandardStreams& streams) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    SpawnActions actions;
    if (!actions.ok() || !actions.route(streams.input, STDIN_FILENO, O_RDONLY) ||
        !actions.route(streams.output, STDOUT_FILENO, O_WRONLY) ||
        !actions.route(streams.error, STDERR_FILENO, O_WRONLY)) {
        return std::nullopt;
    }
    pid_t pid = -1;
    if (::posix_spawnp(&pid, arguments[0], actions.get(), nullptr, arguments.data(), environ) != 0) return std::nullopt;
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() { end(); }

bool ChildProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == 0) return true;
    pid_ = -1;  // ended (or not ours to wait for any more)
    return false;
}

std::optional<int> ChildProcess::wait() {
    if (pid_ < 0) return std::nullopt;
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    pid_ = -1;
    if (reaped < 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

void ChildProcess::end() {
    if (pid_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + finish_grace;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(poll_step);
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace ost::sys
