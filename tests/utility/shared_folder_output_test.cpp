// Outputs written where another user can reach: a folder that every user may write
// and that has the sticky bit (as /tmp), a folder that another user owns, and the
// moment when a finished file is made beside the file it replaces. Root writes; the
// other user is the plain user of the test support, at work in a process of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/output_placement.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"
#include "support/file_attributes.h"
#include "support/plain_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ost::OutputFile;
using test_support::AccessEntry;
using test_support::TempDir;

constexpr ost::OutputSync rebuilt = ost::OutputSync::none;

// Writes `bytes` to `path` through an OutputFile; the failure's message, or "no failure".
std::string write_whole(const fs::path& path, const std::string& bytes)
{
    try {
        OutputFile output(path.filename().string(), path.string(), rebuilt);
        output.archive().checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        output.commit();
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "no failure";
}

struct stat status_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

void give_to(const fs::path& path, uid_t user, gid_t group)
{
    ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path << ": " << std::strerror(errno);
}

// A folder of the test that the plain user may go through, and a folder there that
// every user may write, with the sticky bit, owned by `owner`.
fs::path shared_sticky_folder(TempDir& temp, uid_t owner, gid_t group)
{
    fs::permissions(temp.path(), fs::perms(0755));
    const fs::path folder = temp.make_directory("shared");
    give_to(folder, owner, group);
    fs::permissions(folder, fs::perms(01777));
    return folder;
}

std::string contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos ? part : text;
}

}  // namespace

// Where the system would refuse root's plain write (its protections for shared folders
// on, as Debian has them), an output is refused whatever the host's settings, with a
// message that names the file, and nothing is written: another user's link there
// (root's 0600 file that it leads to keeps its bytes and its owner), another user's
// file there (it stays as it was, and theirs), another user's named pipe there (its
// reader gets nothing).
TEST(SharedFolderOutput, AnotherUsersLinkFileOrPipeInASharedStickyFolderIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
    TempDir temp;
    const test_support::PlainUser other = test_support::plain_user();
    const fs::path folder = shared_sticky_folder(temp, 0, 0);
    const fs::path secret = temp.write_file("private/secret.bin", "root's secret");
    fs::permissions(secret, fs::perms(0600));

    fs::create_symlink(secret, folder / "link.bundle");
    give_to(folder / "link.bundle", other.user, other.group);
    const fs::path empty = temp.write_file("shared/empty.bundle", "");
    give_to(empty, other.user, other.group);
    ASSERT_EQ(::mkfifo((folder / "pipe.bundle").c_str(), 0666), 0);
    give_to(folder / "pipe.bundle", other.user, other.group);
    const int reader = ::open((folder / "pipe.bundle").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const std::string reason = "in a folder that every user may write and that has the sticky bit";
    const std::string link = write_whole(folder / "link.bundle", "root's bundle");
    EXPECT_EQ(contains(link, "Cannot create link.bundle: it is another user's link " + reason),
              "Cannot create link.bundle: it is another user's link " + reason);
    const std::string file = write_whole(empty, "root's bundle");
    EXPECT_EQ(contains(file, "Cannot create empty.bundle: it is another user's file " + reason),
              "Cannot create empty.bundle: it is another user's file " + reason);
    const std::string pipe = write_whole(folder / "pipe.bundle", "root's bundle");
    EXPECT_EQ(contains(pipe, "Cannot create pipe.bundle: it is another user's named pipe " + reason),
              "Cannot create pipe.bundle: it is another user's named pipe " + reason);

    EXPECT_EQ(temp.read_file("private/secret.bin"), "root's secret");
    EXPECT_EQ(status_of(secret).st_uid, 0u);
    EXPECT_EQ(status_of(secret).st_mode & 07777, 0600u);
    EXPECT_EQ(temp.read_file("shared/empty.bundle"), "");
    EXPECT_EQ(status_of(empty).st_uid, other.user);
    std::array<char, 16> received{};
    EXPECT_LE(::read(reader, received.data(), received.size()), 0);
    ::close(reader);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.bundle", "link.bundle", "pipe.bundle"}));
}

// Links are still followed where the system would follow them, and a user's own files
// are written as before: root's own link in the shared folder; a link of the folder's
// owner there; another user's link in a folder of theirs that is not shared; and the
// plain user's own file in the shared folder, which it replaces whole.
TEST(SharedFolderOutput, WhatTheSystemWouldFollowOrWriteThereStillIs)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
    TempDir temp;
    const test_support::PlainUser other = test_support::plain_user();
    const fs::path shared = shared_sticky_folder(temp, 0, 0);
    const fs::path theirs = temp.make_directory("theirs");
    give_to(theirs, other.user, other.group);
    fs::permissions(theirs, fs::perms(01777));  // shared, but the other user's own
    const fs::path home = temp.make_directory("home");
    give_to(home, other.user, other.group);

    temp.write_file("targets/a.bin", "old");
    temp.write_file("targets/b.bin", "old");
    temp.write_file("targets/c.bin", "old");
    fs::create_symlink(temp / "targets/a.bin", shared / "roots-link.bin");
    fs::create_symlink(temp / "targets/b.bin", theirs / "owners-link.bin");
    give_to(theirs / "owners-link.bin", other.user, other.group);
    fs::create_symlink(temp / "targets/c.bin", home / "their-link.bin");
    give_to(home / "their-link.bin", other.user, other.group);

    EXPECT_EQ(write_whole(shared / "roots-link.bin", "a"), "no failure");
    EXPECT_EQ(write_whole(theirs / "owners-link.bin", "b"), "no failure");
    EXPECT_EQ(write_whole(home / "their-link.bin", "c"), "no failure");
    EXPECT_EQ(temp.read_file("targets/a.bin"), "a");
    EXPECT_EQ(temp.read_file("targets/b.bin"), "b");
    EXPECT_EQ(temp.read_file("targets/c.bin"), "c");
    EXPECT_TRUE(fs::is_symlink(shared / "roots-link.bin"));

    const fs::path own = shared / "own.bin";
    const std::string written = test_support::run_as_plain_user([&] {
        const std::string first = write_whole(own, "first");
        struct stat before {};
        ::lstat(own.c_str(), &before);
        const std::string second = write_whole(own, "second");
        struct stat after {};
        ::lstat(own.c_str(), &after);
        return first + ", " + second + (before.st_ino != after.st_ino ? ", replaced" : ", in place");
    });
    EXPECT_EQ(written, "no failure, no failure, replaced");
    EXPECT_EQ(temp.read_file("shared/own.bin"), "second");
    EXPECT_EQ(status_of(own).st_uid, other.user);
}

namespace {

// The other user's move: as soon as the program first opens `watched`, the folder on
// the output's path, it is swapped for `decoy`, a link to another folder
// (renameat2 with RENAME_EXCHANGE). Returns whether the swap was made.
std::string swap_on_first_open(const fs::path& watched, const fs::path& decoy, int stop,
                               const std::function<void()>& ready)
{
    const int events = ::inotify_init1(IN_CLOEXEC);
    if (events < 0 || ::inotify_add_watch(events, watched.c_str(), IN_OPEN) < 0) return "no watch";
    ready();
    std::array<pollfd, 2> waits{{{events, POLLIN, 0}, {stop, POLLIN, 0}}};
    std::string result = "not swapped";
    while (::poll(waits.data(), waits.size(), -1) >= 0 || errno == EINTR) {
        if ((waits[0].revents & POLLIN) != 0) {
            if (::renameat2(AT_FDCWD, watched.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0) {
                result = "swapped";
            }
            break;
        }
        if (waits[1].revents != 0) break;
    }
    ::close(events);
    return result;
}

}  // namespace

// A folder that the other user owns holds the folder the output goes to; the user
// swaps that folder for a link to a folder of root's the moment the run first opens
// it. Every step after the look goes to the folder looked at, so root's file in the
// other folder keeps its bytes, its owner and its mode, and the output lands where it
// was looked at. A folder full of files makes the moment between the steps wide.
TEST(SharedFolderOutput, AFolderSwappedDuringTheRunChangesNothingElsewhere)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
    TempDir temp;
    const test_support::PlainUser other = test_support::plain_user();
    fs::permissions(temp.path(), fs::perms(0755));
    const fs::path home = temp.make_directory("home");
    give_to(home, other.user, other.group);
    const fs::path victim = temp.make_directory("victim");
    const fs::path roots_file = temp.write_file("victim/out.bin", "root's own");
    fs::permissions(roots_file, fs::perms(0600));

    constexpr int files_in_the_folder = 20000;
    constexpr int attempts = 20;
    fs::path folder = home / "work0";
    fs::create_directory(folder);
    for (int index = 0; index < files_in_the_folder; ++index) test_support::write_file(folder / std::to_string(index), "");
    const fs::path theirs = folder / "out.bin";  // the other user's, as the look finds it
    test_support::write_file(theirs, "the other user's");
    fs::permissions(theirs, fs::perms(0666));
    give_to(theirs, other.user, other.group);
    give_to(folder, other.user, other.group);

    int swapped = 0;
    std::vector<std::string> faults;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A new name each time: a process reads a folder of its own name only once.
        const fs::path renamed = home / ("work" + std::to_string(attempt + 1));
        fs::rename(folder, renamed);
        folder = renamed;
        const fs::path decoy = home / "decoy";
        fs::create_directory_symlink(victim, decoy);
        give_to(decoy, other.user, other.group);

        test_support::PlainUserTask swapper(
            [&](int stop, const std::function<void()>& ready) { return swap_on_first_open(folder, decoy, stop, ready); });
        const std::string written = write_whole(folder / "out.bin", "root's output");
        const bool swap = swapper.finish() == "swapped";
        swapped += swap ? 1 : 0;
        const fs::path real_folder = swap ? decoy : folder;
        if (written != "no failure") faults.push_back("attempt " + std::to_string(attempt) + ": " + written);
        const struct stat kept = status_of(roots_file);
        if (temp.read_file("victim/out.bin") != "root's own" || kept.st_uid != 0 || (kept.st_mode & 07777) != 0600)
            faults.push_back("attempt " + std::to_string(attempt) + ": root's file in the other folder changed");
        if (test_support::read_file(real_folder / "out.bin") != "root's output")
            faults.push_back("attempt " + std::to_string(attempt) + ": the output is not where it was looked at");
        if (swap) {
            ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
        }
        fs::remove(decoy);
        test_support::write_file(folder / "out.bin", "the other user's");
    }
    EXPECT_GT(swapped, 0) << "the other user never got to swap the folder";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

namespace {

// The other user's watch: every name made in `folder` is opened at once, for reading
// and for writing. Returns the names (with "r" or "w") that opened although the old
// file would not have let the user do so.
std::string open_every_new_name(const fs::path& folder, bool may_read, bool may_write, int stop,
                                const std::function<void()>& ready)
{
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0 || ::inotify_add_watch(events, folder.c_str(), IN_CREATE) < 0) return "no watch";
    ready();
    std::string opened;
    std::array<pollfd, 2> waits{{{events, POLLIN, 0}, {stop, POLLIN, 0}}};
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (bool stopping = false;;) {
        if (::poll(waits.data(), waits.size(), stopping ? 0 : -1) < 0 && errno != EINTR) break;
        if (waits[1].revents != 0) stopping = true;
        const ssize_t got = ::read(events, buffer.data(), buffer.size());
        if (got <= 0) {
            if (stopping) break;
            continue;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const fs::path path = folder / event->name;
            const int reading = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            const int writing = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (reading >= 0 && !may_read) opened += std::string(event->name) + " r\n";
            if (writing >= 0 && !may_write) opened += std::string(event->name) + " w\n";
            if (reading >= 0) ::close(reading);
            if (writing >= 0) ::close(writing);
        }
    }
    ::close(events);
    return opened;
}

// The other user's try at the temporary file before every step that gives it more of
// the old file's rights, and before its rename: each open that the old file would not
// have let them make is returned, with the step's number. Deterministic, where the
// watch above depends on how fast the user is.
class TemporaryFileTries : public ost::sys::OutputStepObserver {
public:
    TemporaryFileTries(bool may_read, bool may_write) : may_read_(may_read), may_write_(may_write) {}

    void before(ost::sys::OutputStep step, int folder, const std::string& name) override
    {
        if (step != ost::sys::OutputStep::keep_rights && step != ost::sys::OutputStep::rename) return;
        ++tries_;
        opened_ += test_support::run_as_plain_user([&] {
            // The folder's descriptor is this process's too: the user opens by name there.
            const int reading = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            const int writing = ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            std::string opened;
            if (reading >= 0 && !may_read_) opened += name + " r at try " + std::to_string(tries_) + "\n";
            if (writing >= 0 && !may_write_) opened += name + " w at try " + std::to_string(tries_) + "\n";
            if (reading >= 0) ::close(reading);
            if (writing >= 0) ::close(writing);
            return opened;
        });
    }
    int tries() const { return tries_; }
    const std::string& opened() const { return opened_; }

private:
    bool may_read_;
    bool may_write_;
    int tries_ = 0;
    std::string opened_;
};

}  // namespace

// While root replaces many files, the other user opens every new name in their folder
// at once. The new file is made for root alone and given the old one's owner, group,
// access-control list and permissions in the order that never grants more, so the user
// opens no file that the old one would not let them open: files of mode 0600; files
// whose access-control list lets the owning group (the user's) read and not write; and
// files in a folder whose default list would give the user a new file. The first few
// files are also tried by the user at each step of their replacement, which finds any
// moment that grants too much whatever the timing.
TEST(SharedFolderOutput, NobodyOpensATemporaryFileThatTheOldFileWouldNotLetThemOpen)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
    const std::optional<gid_t> users = test_support::plain_user_other_group();
    ASSERT_TRUE(users.has_value());
    const uid_t nobody = test_support::plain_user().user;
    struct Case {
        const char* name;
        mode_t permissions;
        gid_t group;
        std::string access_list;          // of each old file, none when empty
        std::string folder_default_list;  // of the folder, none when empty
        bool may_read;
        bool may_write;
    };
    const std::vector<Case> cases = {
        {"private files", 0600, 0, {}, {}, false, false},
        {"a group that may only read", 0660, *users,
         test_support::access_list({{AccessEntry::owner, 6}, {AccessEntry::user, 6, 1}, {AccessEntry::owning_group, 4},
                                    {AccessEntry::mask, 6}, {AccessEntry::other, 0}}),
         {}, true, false},
        {"a folder that gives the user new files", 0600, 0, {},
         test_support::access_list({{AccessEntry::owner, 7}, {AccessEntry::user, 6, nobody},
                                    {AccessEntry::owning_group, 5}, {AccessEntry::mask, 7}, {AccessEntry::other, 5}}),
         false, false},
    };
    constexpr int files = 300;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir temp;
        fs::permissions(temp.path(), fs::perms(0755));
        const fs::path folder = temp.make_directory("out");
        if (!test.folder_default_list.empty() &&
            !test_support::set_attribute(folder, std::string(test_support::default_access_list_attribute),
                                         test.folder_default_list)) {
            GTEST_SKIP() << "no access-control lists here: " << std::strerror(errno);
        }
        for (int index = 0; index < files; ++index) {
            const fs::path file = temp.write_file("out/" + std::to_string(index), "old");
            ::removexattr(file.c_str(), std::string(test_support::access_list_attribute).c_str());
            give_to(file, 0, test.group);
            fs::permissions(file, fs::perms(test.permissions));
            if (!test.access_list.empty() &&
                !test_support::set_attribute(file, std::string(test_support::access_list_attribute), test.access_list)) {
                GTEST_SKIP() << "no access-control lists here: " << std::strerror(errno);
            }
        }
        test_support::PlainUserTask watcher([&](int stop, const std::function<void()>& ready) {
            return open_every_new_name(folder, test.may_read, test.may_write, stop, ready);
        });
        constexpr int tried_at_each_step = 5;
        TemporaryFileTries tries(test.may_read, test.may_write);
        for (int index = 0; index < files; ++index) {
            const fs::path file = folder / std::to_string(index);
            if (index < tried_at_each_step) {
                OutputFile output(file.filename().string(), ost::sys::inspect_destination(file.string(), &tries), rebuilt);
                output.archive().checked_write("new", 3);
                output.commit();
            } else {
                ASSERT_EQ(write_whole(file, "new"), "no failure");
            }
        }
        EXPECT_EQ(tries.tries(), tried_at_each_step * 4);  // three changes of rights and the rename, for each
        EXPECT_EQ(tries.opened(), "");
        const std::string opened = watcher.finish();
        EXPECT_TRUE(opened.empty()) << std::count(opened.begin(), opened.end(), '\n') << " opens of " << files
                                    << " files, the first: " << opened.substr(0, opened.find('\n'));
        EXPECT_EQ(status_of(folder / "0").st_mode & 07777, test.permissions);
        EXPECT_EQ(test_support::read_file(folder / "0"), "new");
    }
}
