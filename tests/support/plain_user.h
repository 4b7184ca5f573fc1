#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a user without root's rights meets: a file it may not write, a folder that
// takes no new file. Root passes every such check, so when the tests run as root
// these run as nobody (65534:65534); otherwise as the user running the tests.
namespace test_support {

struct PlainUser {
    uid_t user;
    gid_t group;
};
PlainUser plain_user();

// A group that the plain user belongs to besides its own: "users" (100) given to
// nobody when the tests run as root, else one of the user's supplementary groups;
// nothing when the user has none.
std::optional<gid_t> plain_user_other_group();

// Makes `path` the plain user's (a folder that a test gives it to work in).
void give_to_plain_user(const std::filesystem::path& path);

// The argument vector that runs `command` (the program's path first) as the plain
// user with plain_user_other_group as its supplementary group: through setpriv when
// the tests run as root, else as it is.
std::vector<std::string> as_plain_user(const std::vector<std::string>& command);

// Runs `action` in a child process as the plain user, with plain_user_other_group
// as its supplementary group, and returns the text that it returns, or "exception: "
// and the message of what it throws.
std::string run_as_plain_user(const std::function<std::string()>& action);

// Runs an action in a child process as the plain user (as run_as_plain_user does)
// while the test goes on: another user at work beside the program under test. The
// action is handed its stop signal, a descriptor that reads end-of-file once the test
// calls finish, and a call that tells the test it is ready; the constructor returns
// once it is (or the action ended). finish returns what the action returned.
class PlainUserTask {
public:
    using Action = std::function<std::string(int stop, const std::function<void()>& ready)>;
    explicit PlainUserTask(const Action& action);
    ~PlainUserTask();
    PlainUserTask(const PlainUserTask&) = delete;
    PlainUserTask& operator=(const PlainUserTask&) = delete;

    std::string finish();

private:
    pid_t child_ = -1;
    int stop_ = -1;    // the test's end of the stop signal
    int result_ = -1;  // where the action's text comes from
};

}  // namespace test_support
