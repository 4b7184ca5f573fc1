/*
 * Runs a function in a forked child and collects its output, or waits for a given child, each
 * within a time limit. run_in_child sends the child's standard output and error into two pipes and
 * polls both until each reaches its end. When the deadline passes it kills the child with SIGKILL
 * but still reads until the pipes close, then hands what is left of the deadline to wait_for_end.
 * wait_for_end watches a pidfd for the child's end, kills the child on time-out, and reaps it with
 * waitpid so that its status can be decoded.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

[[noreturn]] void throw_system_error(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// The read end of a pipe and the text read from it so far.
struct Collected {
    int fd = -1;
    std::string* text = nullptr;
};

// Appends whatever one read returns. At end of data, or on any error other than EINTR, it closes
// the descriptor and sets it to -1, which takes the stream out of the poll loop.
void read_available(Collected& from) {
    char chunk[65536];
    const ssize_t got = ::read(from.fd, chunk, sizeof chunk);
    if (got > 0) {
        from.text->append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        ::close(from.fd);
        from.fd = -1;
    }
}

// The time left until `deadline`, none when it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so 0.2 ms left gives 1 ms instead of a zero poll that would return at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

ChildEnd wait_for_end(pid_t child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Through syscall: this C library's header declares pidfd_open without C linkage.
    const auto handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (handle < 0) throw_system_error("pidfd_open", errno);
    ChildEnd end;
    for (;;) {
        pollfd ended{handle, POLLIN, 0};
        // A pidfd becomes readable when its process ends; a poll that returns 0 means the time ran
        // out first.
        const int ready = ::poll(&ended, 1, static_cast<int>(time_left(deadline).count()));
        if (ready > 0) break;
        if (ready == 0) {
            ::kill(child, SIGKILL);
            end.timed_out = true;
            break;
        }
        if (errno != EINTR) {
            const int error = errno;
            ::close(handle);
            throw_system_error("poll", error);
        }
    }
    ::close(handle);
    // Reaping after the kill keeps the killed child from staying a zombie, and its status then
    // shows SIGKILL.
    while (::waitpid(child, &end.status, 0) < 0) {
        if (errno != EINTR) throw_system_error("waitpid", errno);
    }
    return end;
}

ChildResult run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout) {
    int output[2];
    int error[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw_system_error("pipe", errno);
    if (::pipe2(error, O_CLOEXEC) != 0) throw_system_error("pipe", errno);
    // Flushes every stdio stream before fork, so that text still buffered is not written twice,
    // once by each process.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw_system_error("fork", errno);
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(error[1], STDERR_FILENO);
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(output[1]);
    ::close(error[1]);

    ChildResult result;
    std::array<Collected, 2> streams{Collected{output[0], &result.standard_output},
                                     Collected{error[0], &result.standard_error}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !result.timed_out) {
            // What it wrote so far is still read to the end.
            ::kill(child, SIGKILL);
            result.timed_out = true;
        }
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        for (const Collected& stream : streams)
            if (stream.fd >= 0) watched[count++] = {stream.fd, POLLIN, 0};
        // Once the child is killed, poll waits with no limit for its pipes to close. Otherwise the
        // extra millisecond makes up for the truncating cast, so that with 1.7 ms left the wait is
        // 2 ms and does not end just short of the deadline.
        const int ready = ::poll(watched.data(), count, result.timed_out ? -1 : static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) throw_system_error("poll", errno);
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (watched[i].revents == 0) continue;
            for (Collected& stream : streams)
                if (stream.fd == watched[i].fd) read_available(stream);
        }
    }
    // A child that closed its outputs may still run: it gets what is left of its time.
    const ChildEnd end = wait_for_end(child, time_left(deadline));
    result.timed_out = result.timed_out || end.timed_out;
    // A child ended by a signal keeps exit_code at -1; one that exited keeps signal_number at 0.
    if (WIFSIGNALED(end.status)) {
        result.signal_number = WTERMSIG(end.status);
    } else {
        result.exit_code = WEXITSTATUS(end.status);
    }
    return result;
}

}  // namespace test_support
