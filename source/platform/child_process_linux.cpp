#include "ostrelx/platform/child_process.h"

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

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

}  // namespace

std::optional<ChildProcess> ChildProcess::start(std::span<const std::string> argv, int input_descriptor) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    SpawnActions actions;
    if (!actions.ok() || ::posix_spawn_file_actions_adddup2(actions.get(), input_descriptor, STDIN_FILENO) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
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
