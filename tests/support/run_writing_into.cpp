/*
 * Starts a program with posix_spawn and waits for it with wait_for_end; the two public forms
 * differ only in how standard output is placed, handed to run_with as a function that adds its
 * file actions. The shared actions change the working folder, put standard input on /dev/null and
 * open the error file anew.
 */
#include "support/run_writing_into.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "support/child_process.h"

namespace test_support {
namespace {

// Spawns `command` with the file actions every run shares, and those that
// `place_standard_output` adds, and waits for it, at most `timeout`.
int run_with(const std::vector<std::string>& command, const std::filesystem::path& working_directory,
             const std::filesystem::path& errors, std::chrono::milliseconds timeout,
             const std::function<void(posix_spawn_file_actions_t&)>& place_standard_output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added, so the change of folder comes first and a
    // relative output or errors path is opened from the working folder.
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    place_standard_output(actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs non-const char pointers into strings that live until posix_spawn returns, so the
    // command is copied.
    std::vector<std::string> texts = command;
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns the error number instead of setting errno; argv[0] is taken as a path,
    // with no search of PATH.
    const int started = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("cannot start " + command.front() + ": " + std::strerror(started));
    const ChildEnd end = wait_for_end(child, timeout);
    if (end.timed_out)
        throw std::runtime_error(command.front() + " was still running after " + std::to_string(timeout.count()) +
                                 " ms and was killed");
    // A signal maps to 128 plus its number, as a shell reports it: SIGKILL (9) gives 137.
    return WIFSIGNALED(end.status) ? 128 + WTERMSIG(end.status) : WEXITSTATUS(end.status);
}

}  // namespace

int run_writing_into(const std::vector<std::string>& command, const std::filesystem::path& working_directory,
                     const std::filesystem::path& output, const std::filesystem::path& errors,
                     std::chrono::milliseconds timeout)
{
    return run_with(command, working_directory, errors, timeout, [&](posix_spawn_file_actions_t& actions) {
        // No O_CREAT or O_TRUNC: the output must exist already and is written from its start.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY, 0);
    });
}

int run_writing_into(const std::vector<std::string>& command, const std::filesystem::path& working_directory,
                     int output, const std::filesystem::path& errors, std::chrono::milliseconds timeout)
{
    return run_with(command, working_directory, errors, timeout, [&](posix_spawn_file_actions_t& actions) {
        // A negative output leaves descriptor 1 closed in the program, so its writes there fail.
        if (output < 0) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        }
    });
}

}  // namespace test_support
