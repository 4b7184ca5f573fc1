/*
 * Starts a program with fork and execve, wires its three standard streams to pipes or /dev/null,
 * and collects its output and exit status. run_program builds argv and the environment before
 * forking, so the child only has to make async-signal-safe calls in start_child. A fourth
 * close-on-exec pipe tells the parent whether exec worked: a successful exec closes it with
 * nothing written, while a failure writes errno into it. exchange then feeds standard input and
 * drains both outputs through poll, with SIGPIPE blocked, until the outputs close or the time runs
 * out. The child is killed on time-out and is reaped in every case.
 */
#include "support/cli_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // Moving leaves the source at -1, so only one object ever closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // Without this check, self-assignment would close the very descriptor it then keeps.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Each end is closed when the Pipe goes away, unless it was reset or moved out first.
struct Pipe {
    Fd read_end;
    Fd write_end;
};

[[noreturn]] void throw_system_error(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// Both ends are close-on-exec, so exec drops every end that start_child has not copied onto
// descriptor 0, 1 or 2.
Pipe make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw_system_error("pipe", errno);
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// The parent's environment with the given variables set or replaced.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        const std::string_view name = variable.substr(0, variable.find('='));
        bool replaced = false;
        // Any override with the same name drops the inherited variable, and the override is
        // appended afterwards: PATH=/bin with the override {PATH, /x} leaves only PATH=/x, at the
        // end.
        for (const auto& [override_name, value] : overrides) replaced = replaced || name == override_name;
        if (!replaced) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
    return variables;
}

// The pointers point into texts and end with the nullptr that execve expects. They stay valid only
// while texts is unchanged, which is why run_program keeps its string vectors alive across fork.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the child between fork and exec: only async-signal-safe calls. A failure
// is reported to the parent as the errno value on `status`.
[[noreturn]] void start_child(const char* working_directory, int input, int output, int error, int status,
                              char* const* argv, char* const* envp, std::uint64_t address_space_limit)
{
    int failure = 0;
    if (working_directory != nullptr && chdir(working_directory) != 0) failure = errno;
    if (failure == 0 && address_space_limit != 0) {
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) != 0) failure = errno;
        // Only the soft limit changes and the hard limit read back is kept; a request above the
        // hard limit makes setrlimit fail and sets failure.
        limit.rlim_cur = static_cast<rlim_t>(address_space_limit);
        if (failure == 0 && setrlimit(RLIMIT_AS, &limit) != 0) failure = errno;
    }
    // When the test process runs with a standard stream closed, a pipe may sit on
    // descriptor 0, 1 or 2; moving all three up first keeps dup2 from clobbering one.
    const int sources[3] = {fcntl(input, F_DUPFD_CLOEXEC, 3), fcntl(output, F_DUPFD_CLOEXEC, 3),
                            fcntl(error, F_DUPFD_CLOEXEC, 3)};
    // sources[0], [1] and [2] go onto 0, 1 and 2. The copies above 2 are close-on-exec, while dup2
    // clears that flag on its target, so only 0, 1 and 2 reach the program.
    for (int target = 0; failure == 0 && target < 3; ++target) {
        if (sources[target] < 0 || dup2(sources[target], target) < 0) failure = errno;
    }
    if (failure == 0) {
        // The program starts with default signal handling, whatever the test did.
        sigset_t nothing;
        sigemptyset(&nothing);
        // A signal mask survives both fork and execve, so a signal the test blocked would
        // otherwise stay blocked in the program.
        sigprocmask(SIG_SETMASK, &nothing, nullptr);
        // An ignored signal stays ignored across execve; restoring the default lets a program that
        // writes to a closed pipe end the way it normally would.
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv, envp);
        failure = errno;
    }
    // Reached only after some step has failed. The errno goes to the parent through the status
    // pipe, and 127 becomes the child's exit status.
    [[maybe_unused]] const ssize_t written = write(status, &failure, sizeof failure);
    _exit(127);
}

// Writing to a program that has stopped reading raises SIGPIPE; for the duration of
// the exchange it is blocked on this thread and a pending one is discarded after.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
    }
    ~SigpipeBlock()
    {
        // Applies only when SIGPIPE was unblocked before. Any SIGPIPE raised during the exchange
        // is consumed with a zero timeout until none is pending, so restoring the mask does not
        // deliver it.
        if (!sigismember(&previous_, SIGPIPE)) {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            const timespec no_wait{};
            while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous_{};
};

// Reads what is available on `fd` into `into`; closes `fd` at the end of the data.
void drain(Fd& fd, std::string& into)
{
    char chunk[65536];
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    // EAGAIN, like EINTR, leaves the descriptor open for the next poll.
    if (got > 0) {
        into.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

// Feeds the program's standard input and collects its two outputs until both close
// or the time is up. Returns false on time-out.
bool exchange(Fd& input, std::string_view pending_input, Fd& output, Fd& error, RunResult& result,
              std::chrono::milliseconds timeout)
{
    // Blocked for the whole loop, so a write after the program has closed its input fails with
    // EPIPE instead of ending the test process.
    const SigpipeBlock sigpipe_block;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t input_written = 0;
    while (output.is_open() || error.is_open()) {
        pollfd watched[3];
        nfds_t count = 0;
        if (output.is_open()) watched[count++] = {output.get(), POLLIN, 0};
        if (error.is_open()) watched[count++] = {error.get(), POLLIN, 0};
        // Input is watched only while text remains to be sent; closing it is what gives the
        // program its end of file.
        if (input.is_open()) watched[count++] = {input.get(), POLLOUT, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked before every poll, so a program that keeps writing cannot keep the loop going
        // past the deadline.
        if (left.count() <= 0) return false;
        // The extra millisecond makes up for the truncating cast, so poll does not wake just
        // before the deadline and loop once more for nothing.
        const int ready = poll(watched, count, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) throw_system_error("poll", errno);
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (watched[i].revents == 0) continue;
            if (output.is_open() && watched[i].fd == output.get()) {
                drain(output, result.standard_output);
            } else if (error.is_open() && watched[i].fd == error.get()) {
                drain(error, result.standard_error);
            } else if (input.is_open() && watched[i].fd == input.get()) {
                const std::string_view rest = pending_input.substr(input_written);
                // The write end is non-blocking, so a write may put only part of rest.
                // input_written marks where the next POLLOUT resumes: 64 bytes put out of 250
                // leaves 186 for later.
                const ssize_t put = write(input.get(), rest.data(), rest.size());
                if (put > 0) input_written += static_cast<std::size_t>(put);
                // A program that stops reading (EPIPE) simply gets no more input.
                if ((put < 0 && errno != EINTR && errno != EAGAIN) || input_written == pending_input.size()) {
                    input.reset();
                }
            }
        }
    }
    return true;
}

}  // namespace

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const RunOptions& options)
{
    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    // Everything execve needs is built before fork, so the child does not need to allocate.
    std::vector<std::string> environment_texts = child_environment(options.environment);
    const std::vector<char*> argv = pointers_to(argument_texts);
    const std::vector<char*> envp = pointers_to(environment_texts);
    const std::string working_directory = options.working_directory.string();

    Pipe input;
    if (!options.standard_input.empty()) {
        input = make_pipe();
        // Non-blocking, so a large input cannot stall the loop while the program writes output and
        // is not reading; that would leave both sides waiting on each other.
        fcntl(input.write_end.get(), F_SETFL, O_NONBLOCK);
    } else {
        // With no input text the program reads /dev/null and sees end of file at once.
        // input.write_end stays closed, so exchange never watches it.
        input.read_end = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!input.read_end.is_open()) throw_system_error("open /dev/null", errno);
    }
    Pipe output = make_pipe();
    Pipe error = make_pipe();
    Pipe start_status = make_pipe();

    const pid_t child = fork();
    if (child < 0) throw_system_error("fork", errno);
    if (child == 0) {
        start_child(working_directory.empty() ? nullptr : working_directory.c_str(), input.read_end.get(),
                    output.write_end.get(), error.write_end.get(), start_status.write_end.get(), argv.data(),
                    envp.data(), options.address_space_limit);
    }
    // The parent has to drop the child's ends. Otherwise its own open write ends would keep the
    // outputs and the status pipe from ever reaching end of file, and the reads would wait
    // forever.
    input.read_end.reset();
    output.write_end.reset();
    error.write_end.reset();
    start_status.write_end.reset();

    RunResult result;
    int start_failure = 0;
    ssize_t got;
    // Returns 0 bytes when exec closes the status pipe, or the errno that start_child wrote,
    // sizeof(int) bytes, when a step failed.
    do {
        got = read(start_status.read_end.get(), &start_failure, sizeof start_failure);
    } while (got < 0 && errno == EINTR);
    // A failed start has nothing to exchange.
    const bool completed = got == sizeof start_failure
                               ? true
                               : exchange(input.write_end, options.standard_input,
                                          output.read_end, error.read_end, result, options.timeout);
    if (!completed) {
        kill(child, SIGKILL);
        result.timed_out = true;
    }

    int status = 0;
    // Reaped in every case, including before the throw below, so a failed start leaves no zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof start_failure) throw_system_error("cannot start " + program.string(), start_failure);
    // A program killed on time-out reports SIGKILL in signal_number as well as setting timed_out.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal_number = WTERMSIG(status);
    }
    return result;
}

RunResult run_bundler_program(const std::vector<std::string>& arguments, const RunOptions& options)
{
    return run_program(BUNDLER_PROGRAM, arguments, options);
}

}  // namespace test_support
