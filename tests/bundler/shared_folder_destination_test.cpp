// Bundles and listings that root writes into a folder that every user may write and
// that has the sticky bit (as /tmp), where another user has put something at the
// name, run through the real bundler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/plain_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;

void give_to_other_user(const fs::path& path)
{
    const test_support::PlainUser other = test_support::plain_user();
    ASSERT_EQ(::lchown(path.c_str(), other.user, other.group), 0) << path << ": " << std::strerror(errno);
}

}  // namespace

// Another user's link at the bundle's name is not followed, and root's file that it
// leads to keeps its bytes: the command is refused with exit code 1 and writes
// nothing. Another user's link at the listing's name leaves the bundle written and
// the listing out, as any listing that cannot be made.
TEST(SharedFolderDestination, AnotherUsersLinkIsNotFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write_file("root/a.txt", "alpha");
    const fs::path secret = temp.write_file("private/secret", "root's");
    fs::permissions(secret, fs::perms(0600));
    const fs::path shared = temp.make_directory("shared");
    fs::permissions(shared, fs::perms(01777));
    fs::create_symlink(secret, shared / "x.bundle");
    give_to_other_user(shared / "x.bundle");
    fs::create_symlink(secret, shared / "y.bundle.log");
    give_to_other_user(shared / "y.bundle.log");

    const std::string refusal = "it is another user's link in a folder that every user may write and that has the "
                                "sticky bit, which this program does not follow";
    const RunResult bundle = run_bundler_in({"quick-bundle", "-r", "root", "-D", "shared/x.bundle"}, temp.path());
    EXPECT_EQ(bundle.exit_code, 1);
    EXPECT_NE(bundle.standard_output.find("Cannot create shared/x.bundle: " + refusal), std::string::npos)
        << bundle.standard_output;
    const RunResult listing = run_bundler_in({"quick-bundle", "-r", "root", "-D", "shared/y.bundle"}, temp.path());
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_NE(listing.standard_output.find("Bundle listing not written: "), std::string::npos) << listing.standard_output;
    EXPECT_NE(listing.standard_output.find("Cannot create shared/y.bundle.log: " + refusal), std::string::npos)
        << listing.standard_output;
    EXPECT_TRUE(fs::is_regular_file(shared / "y.bundle"));
    EXPECT_EQ(temp.read_file("private/secret"), "root's");
    EXPECT_TRUE(fs::is_symlink(shared / "x.bundle"));
}

// Another user's link in a shared sticky folder is not followed in the folder part of
// the path either: as the folder, as a folder above it, or before a '..'. The command
// is refused with exit code 1, and root's bundle in the folder the link leads to keeps
// its bytes.
TEST(SharedFolderDestination, AnotherUsersLinkOnTheWayIsNotFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write_file("root/a.txt", "alpha");
    for (const char* file : {"private/x.bundle", "private/sub/x.bundle"}) {
        fs::permissions(temp.write_file(file, "root's"), fs::perms(0600));
    }
    const fs::path shared = temp.make_directory("shared");
    fs::permissions(shared, fs::perms(01777));
    fs::create_directory_symlink(temp / "private", shared / "folder");
    give_to_other_user(shared / "folder");
    fs::create_directory_symlink(temp / "private/sub", shared / "below");
    give_to_other_user(shared / "below");

    const std::string refusal = "x.bundle: its path goes through another user's link '{}' in a folder that every "
                                "user may write and that has the sticky bit, which this program does not follow";
    struct Case {
        const char* destination;
        const char* link;
    };
    for (const Case& test : {Case{"shared/folder/x.bundle", "folder"}, Case{"shared/folder/sub/x.bundle", "folder"},
                             Case{"shared/below/../x.bundle", "below"}}) {
        SCOPED_TRACE(test.destination);
        const RunResult run = run_bundler_in({"quick-bundle", "-r", "root", "-D", test.destination}, temp.path());
        EXPECT_EQ(run.exit_code, 1);
        std::string expected = refusal;
        expected.replace(expected.find("{}"), 2, test.link);
        EXPECT_NE(run.standard_output.find(expected), std::string::npos) << run.standard_output;
    }
    EXPECT_EQ(temp.read_file("private/x.bundle"), "root's");
    EXPECT_EQ(temp.read_file("private/sub/x.bundle"), "root's");
    EXPECT_EQ(names_in(temp / "private"), (std::vector<std::string>{"sub", "x.bundle"}));
}

// The root's bundles folder is made, and an old binary form of an XML file removed,
// only through the folders that a path reaches without another user's link in a
// shared sticky folder: through such a link, bundle says that it cannot create the
// folder and compile-xml that it cannot delete the file, each with the reason (exit
// code 1), and nothing changes in the folder that the link leads to.
TEST(SharedFolderDestination, NoFolderIsMadeAndNoFileRemovedThroughAnotherUsersLink)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write_file("private/game/a.txt", "alpha");
    temp.write_file("private/game/b.xml", "<b>&zz;</b>");  // gives no binary form
    temp.write_file("private/game/b.xmb", "old");
    const fs::path shared = temp.make_directory("shared");
    fs::permissions(shared, fs::perms(01777));
    fs::create_directory_symlink(temp / "private/game", shared / "game");
    give_to_other_user(shared / "game");
    const std::string refusal = "(its path goes through another user's link 'game' in a folder that every user may "
                                "write and that has the sticky bit, which this program does not follow)";

    const RunResult bundle = run_bundler_in({"quick-bundle", "-r", "shared/game"}, temp.path());
    EXPECT_EQ(bundle.exit_code, 1);
    EXPECT_NE(bundle.standard_output.find("Cant create directory \""), std::string::npos) << bundle.standard_output;
    EXPECT_NE(bundle.standard_output.find("\\shared\\game\\bundles\" " + refusal), std::string::npos)
        << bundle.standard_output;
    const RunResult compiled = run_bundler_in({"compile-xml", "shared/game/b.xml"}, temp.path());
    EXPECT_EQ(compiled.exit_code, 1);
    EXPECT_NE(compiled.standard_output.find("Cant delete \"shared\\game\\b.xmb\" " + refusal), std::string::npos)
        << compiled.standard_output;
    EXPECT_EQ(names_in(temp / "private/game"), (std::vector<std::string>{"a.txt", "b.xmb", "b.xml"}));
    EXPECT_EQ(temp.read_file("private/game/b.xmb"), "old");
}

// Extract reaches its target folder as the other outputs reach theirs: through another
// user's link in a shared sticky folder, as the target, above it or before a '..',
// nothing is extracted (exit code 1, the link named) and the folder it leads to stays
// as it was; through root's own link there, the files are extracted.
TEST(SharedFolderDestination, AnExtractionIsNotLedThroughAnotherUsersLink)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write_file("root/a.txt", "alpha");
    ASSERT_EQ(run_bundler_in({"quick-bundle", "-r", "root", "-D", "x.bundle"}, temp.path()).exit_code, 0);
    temp.make_directory("private/sub");
    const fs::path shared = temp.make_directory("shared");
    fs::permissions(shared, fs::perms(01777));
    fs::create_directory_symlink(temp / "private", shared / "folder");
    give_to_other_user(shared / "folder");
    fs::create_directory_symlink(temp / "private", shared / "mine");

    const std::string refusal = "(its path goes through another user's link 'folder' in a folder that every user may "
                                "write and that has the sticky bit, which this program does not follow)";
    for (const char* target : {"shared/folder", "shared/folder/sub", "shared/folder/../private/sub"}) {
        SCOPED_TRACE(target);
        const RunResult run = run_bundler_in({"extract", "x.bundle", "/", target}, temp.path());
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.standard_output.find("Cannot open directory \"" + std::string(target) + "\" " + refusal),
                  std::string::npos)
            << run.standard_output;
    }
    EXPECT_EQ(names_in(temp / "private"), std::vector<std::string>{"sub"});
    EXPECT_EQ(names_in(temp / "private/sub"), std::vector<std::string>{});

    const RunResult own = run_bundler_in({"extract", "x.bundle", "/", "shared/mine/sub"}, temp.path());
    EXPECT_EQ(own.exit_code, 0) << own.standard_output;
    EXPECT_EQ(temp.read_file("private/sub/a.txt"), "alpha");
}

// In a sticky folder that its group may write, a group member's file at the bundle's
// name is not written (Debian's protected_regular=2): the bundle of a private folder
// is refused with exit code 1, and the file stays empty and theirs.
TEST(SharedFolderDestination, AGroupMembersFileInAStickyFolderOfTheGroupIsNotWritten)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the files of another user";
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write_file("private/secret.txt", "root's secret");
    fs::permissions(temp / "private", fs::perms(0700));
    const fs::path group = temp.make_directory("group");
    ASSERT_EQ(::chown(group.c_str(), 0, test_support::plain_user().group), 0);
    fs::permissions(group, fs::perms(03770));
    const fs::path theirs = temp.write_file("group/x.bundle", "");
    give_to_other_user(theirs);
    fs::permissions(theirs, fs::perms(0666));

    const RunResult run = run_bundler_in({"quick-bundle", "-r", "private", "-D", "group/x.bundle"}, temp.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.standard_output.find("Cannot create group/x.bundle: it is another user's file in a folder that its "
                                       "group may write and that has the sticky bit, which this program does not "
                                       "write"),
              std::string::npos)
        << run.standard_output;
    EXPECT_EQ(temp.read_file("group/x.bundle"), "");
    struct stat info {};
    ASSERT_EQ(::lstat(theirs.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, test_support::plain_user().user);
    EXPECT_EQ(names_in(group), std::vector<std::string>{"x.bundle"});
}

namespace {

// Holds every open of `watched` until it is answered (a permission event of the file
// system's notification), and at the first open that finds `ready` true makes `move`
// first: a step of another process reached at a known point of its run.
class MoveAtOpen {
public:
    MoveAtOpen(const fs::path& watched, std::function<bool()> ready, std::function<void()> move)
        : ready_(std::move(ready)), move_(std::move(move))
    {
        notifications_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (notifications_ < 0) return;
        if (::fanotify_mark(notifications_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, watched.c_str()) != 0) {
            ::close(std::exchange(notifications_, -1));
            return;
        }
        answerer_ = std::thread([this] { answer(); });
    }
    ~MoveAtOpen()
    {
        stop_ = true;
        if (answerer_.joinable()) answerer_.join();
        if (notifications_ >= 0) ::close(notifications_);
    }
    MoveAtOpen(const MoveAtOpen&) = delete;
    MoveAtOpen& operator=(const MoveAtOpen&) = delete;

    bool watching() const { return notifications_ >= 0; }
    bool moved() const { return moved_; }

private:
    void answer()
    {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!stop_) {
            pollfd wait{notifications_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            const ssize_t got = ::read(notifications_, buffer, sizeof buffer);
            if (got <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (!moved_ && ready_()) {
                    move_();
                    moved_ = true;
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                const ssize_t written = ::write(notifications_, &allow, sizeof allow);
                static_cast<void>(written);
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }

    std::function<bool()> ready_;
    std::function<void()> move_;
    int notifications_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> moved_{false};
    std::thread answerer_;
};

}  // namespace

// The listing goes into the folder that holds the bundle, never into a folder that
// the bundle's path leads to later: the output folder is swapped for a link to
// another folder while the bundle is written (at the open of a file it packs, once
// its temporary file is made), and the listing still lands beside the bundle.
TEST(SharedFolderDestination, TheListingLandsBesideTheBundleAfterAFolderSwap)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can watch the opens of a file";
    TempDir temp;
    const fs::path packed = temp.write_file("root/a.txt", "alpha");
    const fs::path out = temp.make_directory("out");
    temp.make_directory("other");
    fs::create_directory_symlink(temp / "other", temp / "elsewhere");
    const auto bundle_is_being_written = [&] {
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().filename().string().starts_with(".x.bundle.")) return true;
        }
        return false;
    };
    MoveAtOpen swap(packed, bundle_is_being_written, [&] {
        ::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, (temp / "elsewhere").c_str(), RENAME_EXCHANGE);
    });
    if (!swap.watching()) GTEST_SKIP() << "no permission events here: " << std::strerror(errno);

    const RunResult run = run_bundler_in({"quick-bundle", "-r", "root", "-D", "out/x.bundle"}, temp.path());
    ASSERT_TRUE(swap.moved()) << "the folder was never swapped";
    EXPECT_EQ(run.exit_code, 0) << run.standard_output;
    // The folder looked at now has the name "elsewhere", and "out" leads to "other".
    EXPECT_EQ(names_in(temp / "elsewhere"), (std::vector<std::string>{"x.bundle", "x.bundle.log"}));
    EXPECT_EQ(names_in(temp / "other"), std::vector<std::string>{});
    EXPECT_EQ(temp.read_file("elsewhere/x.bundle.log"), "a.txt\n");
}
