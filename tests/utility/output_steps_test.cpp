// Another user at work between any two steps of an output: each folder opened on the
// way, each link read, the look at the last name, the making or opening of the file,
// each change of the temporary file's rights and the rename; and of the folders made
// and the files removed at an output's path, each folder made and the removal. The
// user acts once, at one step, and every step is tried in turn; root's output never
// lands in that user's file, nor in another folder than the one the walk holds, no
// folder is made and no file removed where the user steers it, and what the system
// would do with Debian's settings is still done.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/confined_directory.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/path_changes.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/strings.h"
#include "support/child_process.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ost::sys::OutputStep;
using test_support::TempDir;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr uid_t daemon_user = 1;  // a second plain user
constexpr gid_t daemon_group = 1;

const std::string output_bytes = "root's output";
const std::string their_bytes = "theirs";
const std::string roots_bytes = "root's own";

// Runs `action` in a child process as `user` and `group`, from a process that is root
// or keeps root as its saved user; whether the action succeeded.
bool act_as(uid_t user, gid_t group, const std::function<bool()>& action)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const bool became = ::setresuid(0, 0, 0) == 0 && ::setgroups(0, nullptr) == 0 &&
                            ::setresgid(group, group, group) == 0 && ::setresuid(user, user, user) == 0;
        ::_exit(became && action() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the other user's move once, at the step numbered `at` (from 0) of those the
// output tells; counts the steps.
class ActAtStep : public ost::sys::OutputStepObserver {
public:
    ActAtStep(int at, std::function<void()> action) : at_(at), action_(std::move(action)) {}
    void before(OutputStep, int, const std::string&) override
    {
        if (steps_++ == at_ && action_) action_();
    }
    int steps() const { return steps_; }

private:
    int at_;
    std::function<void()> action_;
    int steps_ = 0;
};

// Writes the output's bytes to `destination`, as a look found it: "written", or the
// failure's message.
std::string write_to(const std::optional<ost::sys::DestinationInfo>& destination)
{
    try {
        ost::OutputFile output("out", destination, ost::OutputSync::none);
        output.archive().checked_write(output_bytes.data(), static_cast<std::uint32_t>(output_bytes.size()));
        output.commit();
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "written";
}

// Writes the output's bytes to `path`, the steps told to `observer`.
std::string write_output(const fs::path& path, ost::sys::OutputStepObserver& observer)
{
    return write_to(ost::sys::inspect_destination(path.string(), &observer));
}

// Writes the output's bytes to `name` in `folder`, a folder that the caller holds (as
// extract holds its target), the steps told to `observer`.
std::string write_output_in(const fs::path& folder, const std::string& name, ost::sys::OutputStepObserver& observer)
{
    ost::sys::ConfinedDirectory held;
    if (!held.open(folder.string())) return "cannot open the folder: " + ost::last_error_text();
    return write_to(ost::sys::inspect_destination_in(held, name, &observer));
}

// What is done at an output's path.
enum class Operation {
    write,         // the output written
    make_folders,  // every missing folder of the path made
    remove,        // the file at the path removed
};

// Does `operation` at `path`, the steps told to `observer`: "done", or why not.
std::string operate(Operation operation, const fs::path& path, ost::sys::OutputStepObserver& observer)
{
    if (operation == Operation::write) {
        std::string outcome = write_output(path, observer);
        return outcome == "written" ? "done" : outcome;
    }
    const ost::sys::PathChange change = operation == Operation::make_folders
                                            ? ost::sys::make_missing_folders(path.string(), &observer)
                                            : ost::sys::remove_file(path.string(), &observer);
    if (change) return "done";
    return change.refusal.empty() ? "failed: " + ost::last_error_text() : change.refusal;
}

struct OperationResult {
    std::string outcome;
    int steps = 0;
};

// operate as root, or as the plain writer (nobody, with root kept as its saved user,
// so that the other user's move can still be made from the observer).
OperationResult operate_as(bool plain_writer, Operation operation, const fs::path& path, ActAtStep& observer)
{
    if (!plain_writer) {
        std::string outcome = operate(operation, path, observer);
        return {std::move(outcome), observer.steps()};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {"no pipe", 0};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::string text = "cannot become the plain writer";
        if (::setgroups(0, nullptr) == 0 && ::setresgid(nogroup, nogroup, 0) == 0 &&
            ::setresuid(nobody, nobody, 0) == 0) {
            text = operate(operation, path, observer);
        }
        text = std::to_string(observer.steps()) + "\n" + text;
        const ssize_t ignored = ::write(ends[1], text.data(), text.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::size_t line = text.find('\n');
    if (line == std::string::npos) return {"the plain writer ended without a word", 0};
    return {text.substr(line + 1), std::stoi(text.substr(0, line))};
}

// The folders and files of one run. The test folder may be passed by every user; in
// it "shared" is root's folder that every user may write, with the sticky bit, and
// "victim" holds root's private files, which no output of these runs may reach.
class Scene {
public:
    Scene()
    {
        fs::permissions(temp_.path(), fs::perms(0755));
        const fs::path shared = temp_.make_directory("shared");
        fs::permissions(shared, fs::perms(01777));
        for (const char* file : {"victim/out.bin", "victim/sub/out.bin"}) roots_file(file);
        victim_tree_ = tree_of(temp_ / "victim");
    }
    ~Scene()
    {
        for (const Watched& file : theirs_) ::close(file.descriptor);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    fs::path operator/(const fs::path& relative) const { return temp_ / relative; }

    // A private file of root's (0600), whose bytes, owner and mode must stay.
    void roots_file(const fs::path& relative)
    {
        const fs::path file = temp_.write_file(relative, roots_bytes);
        fs::permissions(file, fs::perms(0600));
        roots_.push_back(file);
    }
    // A folder of `user`'s.
    void folder_of(const fs::path& relative, uid_t user, gid_t group, mode_t mode)
    {
        const fs::path folder = temp_.make_directory(relative);
        ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    }
    // A file of `user`'s that every user may write, whose bytes must stay.
    void their_file(const fs::path& relative, uid_t user, gid_t group)
    {
        const fs::path file = temp_.write_file(relative, their_bytes);
        ASSERT_EQ(::chown(file.c_str(), user, group), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        theirs_.push_back({file, ::open(file.c_str(), O_RDONLY | O_CLOEXEC), false});
    }
    // A named pipe of `user`'s with a reader, which must get nothing.
    void their_pipe(const fs::path& relative, uid_t user, gid_t group)
    {
        const fs::path pipe = temp_ / relative;
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        ASSERT_EQ(::chown(pipe.c_str(), user, group), 0);
        theirs_.push_back({pipe, ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), true});
    }
    // A link of `user`'s.
    void link_of(const fs::path& relative, const fs::path& target, uid_t user, gid_t group)
    {
        fs::create_symlink(target, temp_ / relative);
        ASSERT_EQ(::lchown((temp_ / relative).c_str(), user, group), 0);
    }

    // What went wrong: root's private files changed, a name made in root's private
    // folder, the other user's files or pipes got bytes.
    std::vector<std::string> harm() const
    {
        std::vector<std::string> found;
        if (tree_of(temp_ / "victim") != victim_tree_) found.push_back("a name was made in root's private folder");
        for (const fs::path& file : roots_) {
            struct stat info {};
            if (::lstat(file.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 07777) != 0600 ||
                test_support::read_file(file) != roots_bytes) {
                found.push_back("root's file " + file.string() + " changed");
            }
        }
        for (const Watched& file : theirs_) {
            char bytes[64] = {};
            const ssize_t got = file.pipe ? ::read(file.descriptor, bytes, sizeof bytes)
                                          : ::pread(file.descriptor, bytes, sizeof bytes, 0);
            const bool kept = file.pipe ? got <= 0 : std::string(bytes, got > 0 ? got : 0) == their_bytes;
            if (!kept) found.push_back("the other user's " + file.path.string() + " got \"" + bytes + "\"");
        }
        return found;
    }

private:
    struct Watched {
        fs::path path;
        int descriptor;
        bool pipe;
    };

    // Every name below `folder`, sorted.
    static std::vector<std::string> tree_of(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.push_back(entry.path().lexically_relative(folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp_;
    std::vector<fs::path> roots_;
    std::vector<std::string> victim_tree_;
    std::vector<Watched> theirs_;
};

// Whether `operation` was done at `relative` in the scene: it holds the writer's new
// output, a regular file (no link followed at its name) of the writer's with the
// output's bytes; or a folder of the writer's; or, for a removal, nothing.
bool done_at(Operation operation, const Scene& scene, const fs::path& relative, uid_t writer)
{
    struct stat info {};
    const bool found = ::lstat((scene / relative).c_str(), &info) == 0;
    switch (operation) {
        case Operation::write:
            return found && S_ISREG(info.st_mode) && info.st_uid == writer &&
                   test_support::read_file(scene / relative) == output_bytes;
        case Operation::make_folders: return found && S_ISDIR(info.st_mode) && info.st_uid == writer;
        case Operation::remove: return !found;
    }
    return false;
}

struct StepCase {
    std::string name;
    bool plain_writer;
    std::function<void(Scene&)> setup;
    std::string path;  // of the output, in the scene
    // The other user's move, made as that user at one step; none when empty.
    std::function<bool(const Scene&)> move;
    uid_t other;
    gid_t other_group;
    // Where the operation may be done; empty when it must be refused.
    std::vector<std::string> may_land;
    bool done_without_the_move;
    Operation operation = Operation::write;
};

bool renamed(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// The other user's link planted in the shared folder as the folder that holds `last`,
// as a folder above it, and before a '..': what `operation` does there is refused.
std::vector<StepCase> planted_link_cases(Operation operation, const std::string& what, const std::string& last)
{
    struct Planted {
        const char* where;
        const char* target;  // of the link, in the scene
        const char* path;    // up to `last`
    };
    std::vector<StepCase> cases;
    for (const Planted& planted : {Planted{"as the folder", "victim", "shared/folder/"},
                                   Planted{"as a folder above", "victim", "shared/folder/sub/"},
                                   Planted{"before a '..'", "victim/sub", "shared/folder/../"}}) {
        const std::string target = planted.target;
        cases.push_back({what + "the other user's link planted " + planted.where, false,
                         [target](Scene& scene) { scene.link_of("shared/folder", scene / target, nobody, nogroup); },
                         planted.path + last, {}, nobody, nogroup, {}, false, operation});
    }
    return cases;
}

std::vector<StepCase> step_cases()
{
    const auto shared_link_to_target = [](Scene& scene) {
        scene.link_of("shared/link.bin", scene / "shared/target.bin", 0, 0);
    };
    // The other user's folder "work" in the shared folder (with "sub" in it), and their
    // link "decoy" there to root's private folder.
    const auto their_work_and_decoy = [](Scene& scene, bool with_sub) {
        scene.folder_of("shared/work", nobody, nogroup, 0755);
        if (with_sub) scene.folder_of("shared/work/sub", nobody, nogroup, 0755);
        scene.link_of("shared/decoy", scene / "victim", nobody, nogroup);
    };
    const auto swap_work_for_decoy = [](const Scene& scene) {
        return ::renameat2(AT_FDCWD, (scene / "shared/work").c_str(), AT_FDCWD, (scene / "shared/decoy").c_str(),
                           RENAME_EXCHANGE) == 0;
    };
    std::vector<StepCase> cases = {
        {"root's own link to a name not made yet; the other user's file moved in", false,
         [=](Scene& scene) {
             shared_link_to_target(scene);
             scene.their_file("shared/mine", nobody, nogroup);
         },
         "shared/link.bin",
         [](const Scene& scene) { return renamed(scene / "shared/mine", scene / "shared/target.bin"); }, nobody,
         nogroup, {"shared/target.bin"}, true},
        {"root's own link to the other user's file, which is moved out", false,
         [=](Scene& scene) {
             shared_link_to_target(scene);
             scene.their_file("shared/target.bin", nobody, nogroup);
         },
         "shared/link.bin",
         [](const Scene& scene) { return renamed(scene / "shared/target.bin", scene / "shared/mine"); }, nobody,
         nogroup, {"shared/target.bin"}, false},
        {"root's own link to a name not made yet; the other user's pipe with a reader moved in", false,
         [=](Scene& scene) {
             shared_link_to_target(scene);
             scene.their_pipe("shared/pipe", nobody, nogroup);
         },
         "shared/link.bin",
         [](const Scene& scene) { return renamed(scene / "shared/pipe", scene / "shared/target.bin"); }, nobody,
         nogroup, {"shared/target.bin"}, true},
        {"a plain writer through the folder owner's link; a second user's file moved in", true,
         [=](Scene& scene) {
             shared_link_to_target(scene);
             scene.their_file("shared/mine", daemon_user, daemon_group);
         },
         "shared/link.bin",
         [](const Scene& scene) { return renamed(scene / "shared/mine", scene / "shared/target.bin"); },
         daemon_user, daemon_group, {"shared/target.bin"}, true},
        {"the other user's link planted at the name", false, [](Scene&) {}, "shared/out.bin",
         [](const Scene& scene) {
             return ::symlink((scene / "victim/out.bin").c_str(), (scene / "shared/out.bin").c_str()) == 0;
         },
         nobody, nogroup, {"shared/out.bin"}, true},
        {"the other user's folder swapped for their link to another folder", false,
         [=](Scene& scene) { their_work_and_decoy(scene, false); },
         "shared/work/out.bin",
         swap_work_for_decoy,
         nobody, nogroup, {"shared/work/out.bin", "shared/decoy/out.bin"}, true},
        {"the other user's folder swapped as the grandparent", false,
         [=](Scene& scene) { their_work_and_decoy(scene, true); },
         "shared/work/sub/out.bin",
         swap_work_for_decoy,
         nobody, nogroup, {"shared/work/sub/out.bin", "shared/decoy/sub/out.bin"}, true},
        {"the other user's folder swapped before a '..'", false,
         [=](Scene& scene) { their_work_and_decoy(scene, true); },
         "shared/work/sub/../out.bin",
         swap_work_for_decoy,
         nobody, nogroup, {"shared/work/out.bin", "shared/decoy/out.bin"}, true},
        {"a sticky folder that its group may write, with a group member's file", false,
         [](Scene& scene) {
             scene.folder_of("group", 0, nogroup, 03770);
             scene.their_file("group/out.bin", nobody, nogroup);
         },
         "group/out.bin", {}, nobody, nogroup, {}, false},
        {"a sticky folder that its group may write; a group member's file moved in", false,
         [](Scene& scene) {
             scene.folder_of("group", 0, nogroup, 03770);
             scene.their_file("group/mine", nobody, nogroup);
         },
         "group/out.bin",
         [](const Scene& scene) { return renamed(scene / "group/mine", scene / "group/out.bin"); }, nobody, nogroup,
         {"group/out.bin"}, true},
        // What the system follows with Debian's settings is followed still.
        {"the writer's own file made at a free name meanwhile", false, [](Scene&) {}, "shared/new.bin",
         [](const Scene& scene) {
             test_support::write_file(scene / "shared/new.bin", "made meanwhile");
             return true;
         },
         0, 0, {"shared/new.bin"}, true},
        {"the other user's link as the folder, in a folder of theirs", false,
         [](Scene& scene) {
             scene.folder_of("home", nobody, nogroup, 0755);
             scene.folder_of("real", 0, 0, 0755);
             scene.link_of("home/folder", "../real", nobody, nogroup);
         },
         "home/folder/out.bin", {}, nobody, nogroup, {"real/out.bin"}, true},
        {"root's own link as the folder, in the shared folder, and a '..' from where it leads", false,
         [](Scene& scene) {
             scene.folder_of("real/sub", 0, 0, 0755);
             scene.link_of("shared/folder", scene / "real/sub", 0, 0);
         },
         "shared/folder/../out.bin", {}, nobody, nogroup, {"real/out.bin"}, true},

        // The folders made for an output.
        {"folders made in the other user's folder, swapped for their link to another folder", false,
         [=](Scene& scene) { their_work_and_decoy(scene, false); },
         "shared/work/town/walls",
         swap_work_for_decoy,
         nobody, nogroup, {"shared/work/town/walls", "shared/decoy/town/walls"}, true, Operation::make_folders},
        {"the other user's link planted at a folder's name while it is made", false, [](Scene&) {},
         "shared/new/town",
         [](const Scene& scene) {
             // Once root's folder stands there, the name is no longer free to take.
             return ::symlink((scene / "victim").c_str(), (scene / "shared/new").c_str()) == 0 || errno == EEXIST;
         },
         nobody, nogroup, {"shared/new/town"}, true, Operation::make_folders},
        {"folders made through root's own link in the shared folder", false,
         [](Scene& scene) {
             scene.folder_of("real", 0, 0, 0755);
             scene.link_of("shared/folder", scene / "real", 0, 0);
         },
         "shared/folder/town/walls", {}, nobody, nogroup, {"real/town/walls"}, true, Operation::make_folders},
        {"folders made by a plain writer through the folder owner's link", true,
         [](Scene& scene) {
             scene.folder_of("real", nobody, nogroup, 0755);
             scene.link_of("shared/folder", scene / "real", 0, 0);
         },
         "shared/folder/town", {}, nobody, nogroup, {"real/town"}, true, Operation::make_folders},
        {"folders made through the other user's link in a folder of theirs", false,
         [](Scene& scene) {
             scene.folder_of("home", nobody, nogroup, 0755);
             scene.folder_of("real", 0, 0, 0755);
             scene.link_of("home/folder", "../real", nobody, nogroup);
         },
         "home/folder/town", {}, nobody, nogroup, {"real/town"}, true, Operation::make_folders},

        // A file removed at an output's path.
        {"a file removed in the other user's folder, swapped for their link to another folder", false,
         [=](Scene& scene) {
             their_work_and_decoy(scene, false);
             scene.their_file("shared/work/out.bin", nobody, nogroup);
         },
         "shared/work/out.bin",
         swap_work_for_decoy,
         nobody, nogroup, {"shared/work/out.bin", "shared/decoy/out.bin"}, true, Operation::remove},
        {"the other user's link planted at the name is removed itself", false, [](Scene&) {}, "shared/out.bin",
         [](const Scene& scene) {
             return ::symlink((scene / "victim/out.bin").c_str(), (scene / "shared/out.bin").c_str()) == 0;
         },
         nobody, nogroup, {"shared/out.bin"}, false, Operation::remove},
        {"a file removed through root's own link in the shared folder", false,
         [](Scene& scene) {
             scene.folder_of("real", 0, 0, 0755);
             test_support::write_file(scene / "real/out.bin", "root's to remove");
             scene.link_of("shared/folder", scene / "real", 0, 0);
         },
         "shared/folder/out.bin", {}, nobody, nogroup, {"real/out.bin"}, true, Operation::remove},
    };
    for (auto [operation, what, last] : {std::tuple{Operation::write, "", "out.bin"},
                                         std::tuple{Operation::make_folders, "folders made under ", "town/walls"},
                                         std::tuple{Operation::remove, "a file removed through ", "out.bin"}}) {
        for (StepCase& planted : planted_link_cases(operation, what, last)) cases.push_back(std::move(planted));
    }
    return cases;
}

}  // namespace

TEST(OutputSteps, AnotherUsersMoveAtAnyStepNeverSteersTheOutput)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as other users";
    for (const StepCase& test : step_cases()) {
        SCOPED_TRACE(test.name);
        const uid_t writer = test.plain_writer ? nobody : 0;
        int steps = 0;
        {
            Scene scene;
            test.setup(scene);
            ActAtStep counting(-1, nullptr);
            const OperationResult result = operate_as(test.plain_writer, test.operation, scene / test.path, counting);
            steps = result.steps;
            EXPECT_EQ(result.outcome == "done", test.done_without_the_move) << result.outcome;
            EXPECT_EQ(scene.harm(), std::vector<std::string>{});
            const auto done_there = [&](const std::string& place) {
                return done_at(test.operation, scene, place, writer);
            };
            if (result.outcome == "done" && !test.move) {
                EXPECT_TRUE(std::any_of(test.may_land.begin(), test.may_land.end(), done_there));
            }
        }
        ASSERT_GT(steps, 0);
        if (!test.move) continue;
        for (int at = 0; at < steps; ++at) {
            SCOPED_TRACE("the move at step " + std::to_string(at));
            Scene scene;
            test.setup(scene);
            const auto move = [&] { return test.move(scene); };
            ActAtStep acting(at, [&] { ASSERT_TRUE(act_as(test.other, test.other_group, move)); });
            const OperationResult result = operate_as(test.plain_writer, test.operation, scene / test.path, acting);
            EXPECT_EQ(scene.harm(), std::vector<std::string>{}) << result.outcome;
            if (result.outcome != "done") continue;
            const auto done_there = [&](const std::string& place) {
                return done_at(test.operation, scene, place, writer);
            };
            const bool landed = std::any_of(test.may_land.begin(), test.may_land.end(), done_there);
            EXPECT_TRUE(landed) << "done, but not where the walk held its folder";
        }
    }
}

// The replaced file's owner, group, permissions and attributes are read from the file
// itself when the temporary file takes them, not from the look before: a change made
// to the old file in between is what the new one gets.
TEST(OutputSteps, TheReplacedFilesRightsAreReadFromItWhenTheyAreTaken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    TempDir temp;
    const fs::path file = temp.write_file("out.bin", "old");
    fs::permissions(file, fs::perms(0600));
    bool changed = false;
    struct ChangeAtFirstRights : ost::sys::OutputStepObserver {
        fs::path file;
        bool* changed;
        void before(OutputStep step, int, const std::string&) override
        {
            if (step != OutputStep::keep_rights || *changed) return;
            *changed = ::chown(file.c_str(), nobody, nogroup) == 0 && ::chmod(file.c_str(), 0640) == 0 &&
                       ::setxattr(file.c_str(), "user.origin", "changed", 7, 0) == 0;
        }
    } observer;
    observer.file = file;
    observer.changed = &changed;
    EXPECT_EQ(write_output(file, observer), "written");
    ASSERT_TRUE(changed) << "no attributes here: " << std::strerror(errno);
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody);
    EXPECT_EQ(info.st_gid, nogroup);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    char value[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 7);
    EXPECT_EQ(test_support::read_file(file), output_bytes);
}

// An output in a folder that its caller holds (as extract's) follows no link at its
// name: a file there that becomes a link while the temporary file takes its rights is
// looked at again without following it, and the finished file takes the link's place.
TEST(OutputSteps, AnOutputInAHeldFolderFollowsNoLinkPutAtItsNameMeanwhile)
{
    TempDir temp;
    const fs::path secret = temp.write_file("private/secret", roots_bytes);
    const fs::path file = temp.write_file("tree/out.bin", "old");
    ost::sys::ConfinedDirectory tree;
    ASSERT_TRUE(tree.open((temp / "tree").string()));
    struct LinkAtFirstRights : ost::sys::OutputStepObserver {
        fs::path file;
        fs::path secret;
        bool linked = false;
        void before(OutputStep step, int, const std::string&) override
        {
            if (step != OutputStep::keep_rights || linked) return;
            linked = ::unlink(file.c_str()) == 0 && ::symlink(secret.c_str(), file.c_str()) == 0;
        }
    } observer;
    observer.file = file;
    observer.secret = secret;
    std::optional<ost::sys::DestinationInfo> destination = ost::sys::inspect_destination_in(tree, "out.bin");
    ASSERT_TRUE(destination);
    destination->observer = &observer;
    ost::OutputFile output("out", destination, ost::OutputSync::none);
    output.archive().checked_write(output_bytes.data(), static_cast<std::uint32_t>(output_bytes.size()));
    output.commit();
    ASSERT_TRUE(observer.linked);
    EXPECT_EQ(test_support::read_file(secret), roots_bytes);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(test_support::read_file(file), output_bytes);
}

// A name that is free at the look takes the output only while it is free: the other
// user's file moved in before the rename, out again while the name is looked at once
// more, and in again before the next rename is never renamed over.
TEST(OutputSteps, AFreeNameIsTakenOnlyWhileItIsFree)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the other user's moves need root";
    Scene scene;
    scene.their_file("shared/hold", nobody, nogroup);
    const fs::path hold = scene / "shared/hold";
    const fs::path out = scene / "shared/out.bin";
    const auto move = [](const fs::path& from, const fs::path& to) {
        return [from, to] { return act_as(nobody, nogroup, [&] { return ::rename(from.c_str(), to.c_str()) == 0; }); };
    };
    struct InOutIn : ost::sys::OutputStepObserver {
        std::function<bool()> move_in;
        std::function<bool()> move_out;
        int renames = 0;
        bool looked_again = false;
        void before(OutputStep step, int, const std::string&) override
        {
            if (step == OutputStep::rename && renames++ < 2) move_in();
            if (step == OutputStep::look && renames == 1 && !looked_again) looked_again = move_out();
        }
    } observer;
    observer.move_in = move(hold, out);
    observer.move_out = move(out, hold);
    const std::string outcome = write_output(out, observer);
    EXPECT_TRUE(observer.looked_again);
    EXPECT_EQ(observer.renames, 2);
    EXPECT_NE(outcome.find("it is another user's file"), std::string::npos) << outcome;
    EXPECT_EQ(scene.harm(), std::vector<std::string>{});
    struct stat info {};
    ASSERT_EQ(::lstat(out.c_str(), &info), 0) << "the other user's file is gone";
    EXPECT_EQ(info.st_uid, nobody);
    EXPECT_EQ(test_support::read_file(out), their_bytes);
}

// A name that is free at the look takes the output only while it is free, whatever the
// file system does: one whose rename cannot keep a name free (as a FUSE mount or a
// network disk answers) gives the finished file a second link there, which fails as
// well when the name is taken, and one without hard links either claims the name with
// an empty file of its own, made only while the name is free, and renames the
// finished file over it. With nothing moved, the output is written alone at its name
// as a plain create makes a file, the finished temporary file itself and never a copy
// of its bytes, and no temporary file stays; the other user's file moved in before
// the rename is never replaced, by an output by path or by one in a folder that its
// caller holds (as extract's); a file that stood at the name at the look is still
// replaced whole, its second link keeping the old bytes.
TEST(OutputSteps, AFreeNameIsTakenOnlyWhileItIsFreeOnEveryFileSystem)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the other user's moves need root";
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const std::pair<std::string, test_support::RefusedCalls> file_systems[] = {
        {"a file system that keeps a name free", {}},
        {"a rename that cannot keep a name free", {true, false}},
        {"no such rename and no hard links", {true, true}},
    };
    enum class AtTheLook { free, free_then_their_file_moved_in, roots_file_with_a_second_link };
    const std::pair<AtTheLook, std::string> cases[] = {
        {AtTheLook::free, "a free name"},
        {AtTheLook::free_then_their_file_moved_in, "a free name, the other user's file moved in before the rename"},
        {AtTheLook::roots_file_with_a_second_link, "root's file with a second link"},
    };
    struct MoveAtFirstRename : ost::sys::OutputStepObserver {
        std::function<bool()> move;
        bool renaming = false;
        bool moved = false;
        ino_t temporary = 0;  // the finished temporary file's
        void before(OutputStep step, int folder, const std::string& name) override
        {
            if (step != OutputStep::rename || renaming) return;
            renaming = true;
            struct stat finished {};
            if (::fstatat(folder, name.c_str(), &finished, AT_SYMLINK_NOFOLLOW) == 0) temporary = finished.st_ino;
            moved = move && move();
        }
    };
    for (const auto& [file_system, refused] : file_systems) {
        for (const bool held : {false, true}) {
            for (const auto& [at_the_look, what] : cases) {
                SCOPED_TRACE(file_system + (held ? ", in a folder that the caller holds: " : ", by path: ") + what);
                Scene scene;
                scene.their_file("shared/hold", nobody, nogroup);
                const fs::path out = scene / "shared/out.bin";
                if (at_the_look == AtTheLook::roots_file_with_a_second_link) {
                    test_support::write_file(out, roots_bytes);
                    fs::create_hard_link(out, scene / "shared/second");
                }
                MoveAtFirstRename observer;
                if (at_the_look == AtTheLook::free_then_their_file_moved_in) {
                    observer.move = [&] {
                        return act_as(nobody, nogroup, [&] { return renamed(scene / "shared/hold", out); });
                    };
                }
                // A structured binding is captured by name: clang 14 cannot capture one plainly.
                const test_support::ChildResult child = test_support::run_in_child(
                    [&, &refused = refused] {
                        if (!test_support::refuse_calls(refused)) ::_exit(77);
                        const std::string outcome =
                            held ? write_output_in(scene / "shared", "out.bin", observer) : write_output(out, observer);
                        std::printf("%ju\n%s\n%s", static_cast<std::uintmax_t>(observer.temporary),
                                    observer.moved ? "moved" : "", outcome.c_str());
                    },
                    std::chrono::seconds(60));
                if (child.exit_code == 77) GTEST_SKIP() << "no filter of system calls here";
                ASSERT_EQ(child.exit_code, 0) << child.standard_error;
                const std::size_t line = child.standard_output.find('\n');
                ASSERT_NE(line, std::string::npos) << child.standard_output;
                const std::string temporary = child.standard_output.substr(0, line);
                const std::string report = child.standard_output.substr(line + 1);
                struct stat info {};
                ASSERT_EQ(::lstat(out.c_str(), &info), 0) << report;
                std::vector<std::string> names;
                for (const auto& entry : fs::directory_iterator(scene / "shared"))
                    names.push_back(entry.path().filename().string());
                std::sort(names.begin(), names.end());
                switch (at_the_look) {
                    case AtTheLook::free:
                        EXPECT_EQ(report, "\nwritten");
                        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
                        EXPECT_EQ(names, (std::vector<std::string>{"hold", "out.bin"}));
                        break;
                    case AtTheLook::free_then_their_file_moved_in:
                        EXPECT_TRUE(report.starts_with("moved\n")) << report;
                        EXPECT_NE(report.find("it is another user's file"), std::string::npos) << report;
                        EXPECT_EQ(info.st_uid, nobody) << "the other user's file was replaced";
                        EXPECT_EQ(test_support::read_file(out), their_bytes);
                        EXPECT_EQ(names, std::vector<std::string>{"out.bin"});
                        continue;
                    case AtTheLook::roots_file_with_a_second_link:
                        EXPECT_EQ(report, "\nwritten");
                        EXPECT_EQ(test_support::read_file(scene / "shared/second"), roots_bytes);
                        EXPECT_EQ(names, (std::vector<std::string>{"hold", "out.bin", "second"}));
                        break;
                }
                EXPECT_EQ(info.st_uid, 0u);
                EXPECT_EQ(info.st_nlink, 1u);
                EXPECT_EQ(std::to_string(info.st_ino), temporary) << "not the finished file itself";
                EXPECT_EQ(test_support::read_file(out), output_bytes);
            }
        }
    }
}

// Where the file system keeps no name free and makes no second link, the finished file
// is renamed over the run's own claim of the name only while the name still holds that
// claim: a name that changed once claimed is judged again as a name taken meanwhile is.
// A claim removed is made again; the other user's file put in its place is never
// replaced; the writer's own file put there is replaced whole, as it would be at the
// look. A rename over the claim that fails leaves nothing of the run's at the name and
// says why; one that fails over a file put there meanwhile leaves that file as it was.
TEST(OutputSteps, AClaimedNameTakesTheFinishedFileOnlyWhileItHoldsTheClaim)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the other user's moves need root";
    enum class Move { none, claim_removed, their_file_instead, writers_file_instead };
    struct ClaimCase {
        std::string name;
        Move move;
        bool renames_fail;
        std::string outcome;  // "written", or a part of the failure's message
        std::vector<std::string> names;
        std::string bytes;  // at the name, as a fresh open reads them
    };
    const std::string writers_bytes = "the writer's own, made meanwhile";
    const std::vector<ClaimCase> cases = {
        {"nothing moved", Move::none, false, "written", {"hold", "out.bin"}, output_bytes},
        {"the claim removed", Move::claim_removed, false, "written", {"hold", "out.bin"}, output_bytes},
        {"the other user's file in place of the claim", Move::their_file_instead, false,
         "it is another user's file", {"out.bin"}, their_bytes},
        {"the writer's own file in place of the claim", Move::writers_file_instead, false, "written",
         {"hold", "out.bin"}, output_bytes},
        {"a rename over the claim that fails", Move::none, true, "Input/output error", {"hold"}, ""},
        {"a rename that fails over the writer's file put in place of the claim", Move::writers_file_instead, true,
         "Input/output error", {"hold", "out.bin"}, writers_bytes},
    };
    // Acts once the name is claimed: at the second rename step.
    struct ActOnTheClaim : ost::sys::OutputStepObserver {
        std::function<bool()> act;
        int renames = 0;
        bool acted = false;
        bool claimed = false;  // the name held a new, empty file of root's then
        ino_t temporary = 0;
        void before(OutputStep step, int folder, const std::string& name) override
        {
            if (step != OutputStep::rename) return;
            struct stat info {};
            if (++renames == 1 && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                temporary = info.st_ino;
            if (renames != 2) return;
            claimed = ::fstatat(folder, "out.bin", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                      info.st_size == 0 && info.st_uid == 0 && info.st_ino != temporary;
            acted = !act || act();
        }
    };
    for (const bool held : {false, true}) {
        for (const ClaimCase& test : cases) {
            SCOPED_TRACE(test.name + (held ? ", in a folder that the caller holds" : ", by path"));
            Scene scene;
            scene.their_file("shared/hold", nobody, nogroup);
            const fs::path out = scene / "shared/out.bin";
            ActOnTheClaim observer;
            switch (test.move) {
                case Move::none: break;
                case Move::claim_removed: observer.act = [&] { return ::unlink(out.c_str()) == 0; }; break;
                case Move::their_file_instead:
                    observer.act = [&] {
                        return ::unlink(out.c_str()) == 0 &&
                               act_as(nobody, nogroup, [&] { return renamed(scene / "shared/hold", out); });
                    };
                    break;
                case Move::writers_file_instead:
                    observer.act = [&] {
                        if (::unlink(out.c_str()) != 0) return false;
                        test_support::write_file(out, writers_bytes);
                        return true;
                    };
                    break;
            }
            const test_support::ChildResult child = test_support::run_in_child(
                [&] {
                    if (!test_support::refuse_calls({true, true, test.renames_fail})) ::_exit(77);
                    const std::string outcome =
                        held ? write_output_in(scene / "shared", "out.bin", observer) : write_output(out, observer);
                    std::printf("%ju\n%s%s\n%s", static_cast<std::uintmax_t>(observer.temporary),
                                observer.claimed ? "claimed" : "", observer.acted ? " acted" : "", outcome.c_str());
                },
                std::chrono::seconds(60));
            if (child.exit_code == 77) GTEST_SKIP() << "no filter of system calls here";
            ASSERT_EQ(child.exit_code, 0) << child.standard_error;
            const std::size_t line = child.standard_output.find('\n');
            const std::size_t second = child.standard_output.find('\n', line + 1);
            ASSERT_NE(second, std::string::npos) << child.standard_output;
            const std::string temporary = child.standard_output.substr(0, line);
            const std::string report = child.standard_output.substr(second + 1);
            EXPECT_EQ(child.standard_output.substr(line + 1, second - line - 1), "claimed acted");
            if (test.outcome == "written") {
                EXPECT_EQ(report, "written");
            } else {
                EXPECT_NE(report.find(test.outcome), std::string::npos) << report;
            }
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(scene / "shared"))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, test.names);
            if (!fs::exists(out)) continue;
            EXPECT_EQ(test_support::read_file(out), test.bytes);
            if (test.outcome == "written") {
                struct stat info {};
                ASSERT_EQ(::lstat(out.c_str(), &info), 0);
                EXPECT_EQ(std::to_string(info.st_ino), temporary) << "not the finished file itself";
            }
        }
    }
}

// A name that a link leads to and that appears only by the rename is judged again there;
// a second output beside this one (a listing) still goes beside the name as given, not
// beside the file the link leads to.
TEST(OutputSteps, AFileBesideAnOutputGoesBesideItsNameAfterALateRename)
{
    TempDir temp;
    temp.make_directory("given");
    temp.make_directory("target");
    fs::create_symlink("../target/out.bin", temp / "given/out.bin");
    struct MadeAtRename : ost::sys::OutputStepObserver {
        fs::path made;
        bool done = false;
        void before(OutputStep step, int, const std::string&) override
        {
            if (step != OutputStep::rename || done) return;
            done = true;
            test_support::write_file(made, roots_bytes);
        }
    } observer;
    observer.made = temp / "target/out.bin";
    ost::OutputFile output("out", ost::sys::inspect_destination((temp / "given/out.bin").string(), &observer),
                           ost::OutputSync::none);
    output.archive().checked_write(output_bytes.data(), static_cast<std::uint32_t>(output_bytes.size()));
    output.commit();
    ASSERT_TRUE(observer.done);
    EXPECT_EQ(test_support::read_file(temp / "target/out.bin"), output_bytes);
    struct stat held {};
    struct stat given {};
    ASSERT_EQ(::fstat(output.destination().path_folder->descriptor(), &held), 0);
    ASSERT_EQ(::stat((temp / "given").c_str(), &given), 0);
    EXPECT_EQ(held.st_ino, given.st_ino);
}
