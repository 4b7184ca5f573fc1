/*
 * Lets tests act as a user without root's rights: as root, a forked child gives up root for nobody
 * with the users group, or a started program does so through setpriv; otherwise the current user
 * stands in as it is. run_as_plain_user and PlainUserTask carry the action's text back over a pipe
 * that the parent reads to its end before it reaps the child.
 */
#include "support/plain_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {
namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr gid_t users = 100;

bool running_as_root() { return ::geteuid() == 0; }

// Gives up root's rights for good: the plain user, its own group and the other one.
bool become_plain_user()
{
    // Groups first, user last: once setresuid has dropped root, the two group calls would be
    // refused.
    const gid_t groups[] = {users};
    return ::setgroups(1, groups) == 0 && ::setresgid(nogroup, nogroup, nogroup) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

void write_all(int descriptor, const std::string& text)
{
    // write may take only part of the text, so it loops; any other failure, or a write of nothing,
    // stops silently and the reader gets a shorter text.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(descriptor, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

}  // namespace

PlainUser plain_user()
{
    if (running_as_root()) return {nobody, nogroup};
    return {::geteuid(), ::getegid()};
}

std::optional<gid_t> plain_user_other_group()
{
    if (running_as_root()) return users;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return std::nullopt;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgroups(count, groups.data()) != count) return std::nullopt;
    for (const gid_t group : groups) {
        if (group != ::getegid()) return group;
    }
    return std::nullopt;
}

void give_to_plain_user(const std::filesystem::path& path)
{
    const PlainUser user = plain_user();
    if (::chown(path.c_str(), user.user, user.group) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
}

std::vector<std::string> as_plain_user(const std::vector<std::string>& command)
{
    // As root, {"/bin/touch", "f"} becomes {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
    // "--groups=100", "/bin/touch", "f"}.
    if (!running_as_root()) return command;
    std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody),
                                  "--regid=" + std::to_string(nogroup), "--groups=" + std::to_string(users)};
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

namespace {

// Everything the descriptor gives until its end.
std::string read_to_end(int descriptor)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

std::string run_as_plain_user(const std::function<std::string()>& action)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        ::close(ends[0]);
        std::string result;
        // A child that cannot drop root reports that as its text and never runs the action as
        // root.
        if (running_as_root() && !become_plain_user()) {
            result = "cannot become the plain user";
        } else {
            try {
                result = action();
            } catch (const std::exception& failure) {
                result = std::string("exception: ") + failure.what();
            }
        }
        // _exit skips the atexit handlers and stream buffers copied from the parent; the status is
        // 0 even after a failure, which reaches the test through the text.
        write_all(ends[1], result);
        ::_exit(0);
    }
    ::close(ends[1]);
    // Read before waiting: the pipe ends when the child exits, while waiting first could leave a
    // child blocked on a full pipe.
    const std::string result = read_to_end(ends[0]);
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the plain user's process failed");
    return result;
}

PlainUserTask::PlainUserTask(const Action& action)
{
    int stop[2];
    int result[2];
    int ready[2];
    // stop reads end of file in the action once finish closes the test's end; result carries the
    // action's text; ready gets tell_ready's one byte.
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    child_ = ::fork();
    if (child_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child_ == 0) {
        ::close(stop[1]);
        ::close(result[0]);
        ::close(ready[0]);
        std::string text;
        // tell_ready closes its end after the byte, so the constructor goes on at once rather than
        // at the child's exit.
        const auto tell_ready = [&] {
            write_all(ready[1], "r");
            ::close(ready[1]);
        };
        if (running_as_root() && !become_plain_user()) {
            text = "cannot become the plain user";
        } else {
            try {
                text = action(stop[0], tell_ready);
            } catch (const std::exception& failure) {
                text = std::string("exception: ") + failure.what();
            }
        }
        write_all(result[1], text);
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(result[1]);
    ::close(ready[1]);
    stop_ = stop[1];
    result_ = result[0];
    read_to_end(ready[0]);  // the byte of a ready action, or the end of one that ended
    ::close(ready[0]);
}

PlainUserTask::~PlainUserTask()
{
    // child_ is -1 once finish ran, so only a task the test left running is finished here, its
    // text dropped.
    if (child_ > 0) finish();
}

std::string PlainUserTask::finish()
{
    if (child_ <= 0) return {};
    ::close(stop_);
    // With stop closed the action can return; its text is then read to the pipe's end and the
    // child reaped.
    const std::string text = read_to_end(result_);
    ::close(result_);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    return text;
}

}  // namespace test_support
