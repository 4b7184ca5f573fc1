// Files written whole or not at all: the destination keeps its previous bytes until
// the commit, whatever happens before it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/confined_directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "support/bound_socket.h"
#include "support/close_checks.h"
#include "support/disk_syncs.h"
#include "support/file_attributes.h"
#include "support/file_size_limit.h"
#include "support/pipe_reader.h"
#include "support/plain_user.h"
#include "support/private_mounts.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ost::OutputFile;
using test_support::TempDir;
using Names = std::vector<std::string>;
constexpr ost::OutputSync rebuilt = ost::OutputSync::none;

Names names_in(const fs::path& folder)
{
    Names names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void write(OutputFile& output, const std::string& bytes)
{
    output.archive().checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::string failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "no failure";
}

// Sets the umask for the object's life.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }

private:
    mode_t previous_;
};

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions(); }

struct stat status_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "no " << path;
    return info;
}

Names lines_of(const std::string& text)
{
    Names lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// Writes `bytes` to `destination` through an OutputFile and commits them; the
// failure's message, or "no failure".
std::string write_whole(const std::string& name, const std::optional<ost::sys::DestinationInfo>& destination,
                        const std::string& bytes)
{
    return failure_of([&] {
        OutputFile output(name, destination, rebuilt);
        write(output, bytes);
        output.commit();
    });
}

TEST(OutputFile, TheDestinationChangesOnlyAtTheCommit)
{
    TempDir temp;
    const std::string destination = temp.write_file("out.bin", "old bytes").string();
    {
        OutputFile output("out.bin", destination, rebuilt);
        write(output, "new");
        // Beside the destination, hidden, and not the destination.
        const fs::path temporary = temp.path() / output.temporary_name();
        EXPECT_TRUE(fs::exists(temporary));
        EXPECT_TRUE(output.temporary_name().starts_with(".out.bin."));
        EXPECT_EQ(temp.read_file("out.bin"), "old bytes");
        output.commit();
        EXPECT_FALSE(fs::exists(temporary));
    }
    EXPECT_EQ(temp.read_file("out.bin"), "new");
    EXPECT_EQ(names_in(temp.path()), Names{"out.bin"});
}

TEST(OutputFile, WithoutACommitNothingIsLeftAndNothingChanges)
{
    TempDir temp;
    temp.write_file("kept.bin", "old bytes");
    {
        OutputFile kept("kept.bin", (temp / "kept.bin").string(), rebuilt);
        write(kept, "never seen");
        OutputFile fresh("fresh.bin", (temp / "fresh.bin").string(), rebuilt);
        write(fresh, "never seen");
    }
    EXPECT_EQ(temp.read_file("kept.bin"), "old bytes");
    EXPECT_EQ(names_in(temp.path()), Names{"kept.bin"});
}

// A disk with room for 10 bytes: the write fails part-way, the old file stays byte
// for byte and the temporary file goes.
TEST(OutputFile, AWriteThatFailsHalfwayLeavesThePreviousFile)
{
    TempDir temp;
    temp.write_file("out.bin", "old bytes");
    {
        OutputFile output("out.bin", (temp / "out.bin").string(), rebuilt);
        const test_support::FileSizeLimit disk_room(10);
        const std::string message = failure_of([&] { write(output, std::string(64, 'x')); });
        EXPECT_NE(message.find("Cannot write to file out.bin"), std::string::npos) << message;
    }
    EXPECT_EQ(temp.read_file("out.bin"), "old bytes");
    EXPECT_EQ(names_in(temp.path()), Names{"out.bin"});
}

// On a file system that keeps no name free and makes no hard link (as FAT through
// FUSE), and on one that keeps no permissions either, an output is still whole or
// absent: the finished file takes its name by a rename, never by a copy of its bytes
// nor by writing the old file in place. A disk with room for the output but not for a
// second copy of it takes it whole; a disk without room for it, or without an inode
// for the claim of a free name, leaves every file as it was and nothing of the run's
// beside them, and says why. A fresh open reads the bytes, and what stands at the name
// is the finished temporary file itself.
TEST(OutputFile, WhereNoNameIsKeptFreeAnOutputIsWholeOrNothing)
{
    const test_support::RefusedCalls no_free_name{true, true};
    const test_support::RefusedCalls no_permissions_either{true, true, false, true};
    const std::string old_bytes = "old bytes";
    constexpr std::size_t large = 64 * 1024;
    struct DiskCase {
        std::string name;
        test_support::RefusedCalls refused;
        std::string disk;    // the options of the tmpfs that the output is written on
        bool old_file;       // an old file (0600) at the name, with a second link
        std::size_t size;    // of the output
        std::string outcome;  // "no failure", or a part of the failure's message
        Names names;
        std::string at_the_name;  // "new", "old" or "nothing"
    };
    const DiskCase cases[] = {
        {"room for the output, not for a copy of it", no_free_name, "size=96k", false, large, "no failure",
         {"out.bin"}, "new"},
        {"no room for the output", no_free_name, "size=32k", false, large, "No space left on device", {},
         "nothing"},
        {"no inode for the claim", no_free_name, "nr_inodes=2", false, 10, "No space left on device", {}, "nothing"},
        {"an old file, no room for the output", no_free_name, "size=32k", true, large, "No space left on device",
         {"out.bin", "second"}, "old"},
        {"no permissions kept: an old file", no_permissions_either, "size=1m", true, large, "no failure",
         {"out.bin", "second"}, "new"},
        {"no permissions kept: an old file, no room for the output", no_permissions_either, "size=32k", true, large,
         "No space left on device", {"out.bin", "second"}, "old"},
    };
    struct FinishedFile : ost::sys::OutputStepObserver {
        ino_t inode = 0;
        void before(ost::sys::OutputStep step, int folder, const std::string& name) override
        {
            struct stat info {};
            if (step == ost::sys::OutputStep::rename && inode == 0 &&
                ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                inode = info.st_ino;
        }
    };
    constexpr int no_tmpfs = 78;
    constexpr int no_filter = 77;
    for (const DiskCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir temp;
        const fs::path disk = temp.make_directory("disk");
        const fs::path out = disk / "out.bin";
        const std::string bytes(test.size, 'n');
        const auto child = test_support::run_with_private_mounts(
            [&] {
                if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, test.disk.c_str()) != 0) ::_exit(no_tmpfs);
                if (test.old_file) {
                    test_support::write_file(out, old_bytes);
                    fs::permissions(out, fs::perms(0600));
                    fs::create_hard_link(out, disk / "second");
                }
                if (!test_support::refuse_calls(test.refused)) ::_exit(no_filter);
                FinishedFile finished;
                const std::string outcome =
                    write_whole("out.bin", ost::sys::inspect_destination(out.string(), &finished), bytes);
                std::string names;
                for (const std::string& name : names_in(disk)) names += name + " ";
                struct stat info {};
                std::string at_the_name = "nothing";
                if (::lstat(out.c_str(), &info) == 0) {
                    const std::string now = test_support::read_file(out);
                    at_the_name = now == bytes       ? "new"
                                  : now == old_bytes ? "old"
                                                     : std::to_string(now.size()) + " other bytes";
                    if (info.st_ino != finished.inode) at_the_name += ", not the finished file itself";
                }
                if (test.old_file && test_support::read_file(disk / "second") != old_bytes)
                    at_the_name += ", and the second link changed";
                std::fputs((outcome + "\n" + names + "\n" + at_the_name).c_str(), stdout);
            },
            std::chrono::seconds(30));
        if (!child || child->exit_code == no_tmpfs) GTEST_SKIP() << "no mount namespace with a tmpfs of its own here";
        if (child->exit_code == no_filter) GTEST_SKIP() << "no filter of system calls here";
        ASSERT_EQ(child->exit_code, 0) << child->standard_error;
        const Names report = lines_of(child->standard_output);
        ASSERT_EQ(report.size(), 3u) << child->standard_output;
        if (test.outcome == "no failure") {
            EXPECT_EQ(report[0], "no failure");
        } else {
            EXPECT_NE(report[0].find("Cannot write to file out.bin"), std::string::npos) << report[0];
            EXPECT_NE(report[0].find(test.outcome), std::string::npos) << report[0];
        }
        std::string names;
        for (const std::string& name : test.names) names += name + " ";
        EXPECT_EQ(report[1], names);
        if (test.at_the_name == "new") {
            EXPECT_EQ(report[2], "new");
        } else {
            EXPECT_TRUE(report[2].starts_with(test.at_the_name)) << report[2];
            EXPECT_EQ(report[2].find("second link"), std::string::npos) << report[2];
        }
    }
}

TEST(OutputFile, TwoWritersOfOneDestinationLeaveTheLastCommit)
{
    TempDir temp;
    const std::string destination = (temp / "out.bin").string();
    OutputFile first("out.bin", destination, rebuilt);
    OutputFile second("out.bin", destination, rebuilt);
    EXPECT_NE(first.temporary_name(), second.temporary_name());
    write(first, "first, longer");
    write(second, "second");
    second.commit();
    first.commit();
    EXPECT_EQ(temp.read_file("out.bin"), "first, longer");
    EXPECT_EQ(names_in(temp.path()), Names{"out.bin"});
}

// A new file gets what a plain create gives (0666 less the umask); a file that
// exists keeps its own permissions.
TEST(OutputFile, PermissionsAreThoseOfAPlainCreate)
{
    TempDir temp;
    const UmaskGuard mask(027);
    {
        OutputFile output("new.bin", (temp / "new.bin").string(), rebuilt);
        output.commit();
    }
    EXPECT_EQ(permissions(temp / "new.bin"), fs::perms(0640));

    const fs::path existing = temp.write_file("private.bin", "secret");
    fs::permissions(existing, fs::perms(0600));
    {
        OutputFile output("private.bin", existing.string(), rebuilt);
        output.commit();
    }
    EXPECT_EQ(permissions(existing), fs::perms(0600));
}

// A link at the destination is followed: the file it leads to takes the new bytes
// and the link stays a link.
TEST(OutputFile, ALinkAtTheDestinationReplacesItsTarget)
{
    TempDir temp;
    temp.write_file("real/out.bin", "old");
    fs::create_symlink("real/out.bin", temp / "link.bin");
    {
        OutputFile output("link.bin", (temp / "link.bin").string(), rebuilt);
        EXPECT_TRUE(fs::exists(temp / "real" / output.temporary_name()));
        write(output, "new");
        output.commit();
    }
    EXPECT_TRUE(fs::is_symlink(temp / "link.bin"));
    EXPECT_EQ(temp.read_file("real/out.bin"), "new");
}

TEST(OutputFile, ADestinationThatCannotTakeTheFileIsRefusedWithItsCause)
{
    TempDir temp;
    const std::string missing_folder = (temp / "missing/out.bin").string();
    EXPECT_NE(failure_of([&] { OutputFile("out.bin", missing_folder, rebuilt); }).find("Cannot create out.bin => error code 0x3"),
              std::string::npos);

    // This process reads the file and shares only reading: replacing it would pull
    // it from under that reader, as Windows refuses too.
    const std::string held = temp.write_file("held.bin", "held").string();
    ost::FileDataStore reader(held, ost::sys::open_existing, ost::sys::generic_read, ost::sys::file_share_read);
    EXPECT_NE(failure_of([&] { OutputFile("held.bin", held, rebuilt); }).find("Cannot create held.bin => error code 0x20"),
              std::string::npos);
    EXPECT_EQ(temp.read_file("held.bin"), "held");
    EXPECT_EQ(names_in(temp.path()), Names{"held.bin"});
}

// A destination that is not a regular file is never renamed over: a device or a
// named pipe takes the bytes as a stream and stays what it was, with nothing left
// beside it; a folder or a socket is refused before anything is written.
TEST(OutputFile, WhatIsNoRegularFileIsWrittenIntoOrRefused)
{
    TempDir temp;
    const fs::path device = temp / "null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no device can be made here: " << std::strerror(errno);
    }
    {
        OutputFile output("null", device.string(), rebuilt);
        write(output, "gone");
        output.commit();
    }
    EXPECT_TRUE(fs::is_character_file(device));

    const fs::path pipe = temp / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    {
        test_support::PipeReader reader(pipe);
        OutputFile output("pipe", pipe.string(), rebuilt);
        write(output, "through ");
        // A gap before the next bytes arrives as zeros.
        output.archive().set_position(12, ost::Archive::from_start);
        write(output, "the pipe");
        output.commit();
        EXPECT_EQ(reader.bytes(), std::string("through \0\0\0\0the pipe", 20));
    }
    EXPECT_TRUE(fs::is_fifo(pipe));

    temp.make_directory("folder");
    const test_support::BoundSocket socket(temp / "socket");
    ASSERT_TRUE(socket.bound());
    for (const char* name : {"folder", "socket"}) {
        const std::string message = failure_of([&] { OutputFile(name, (temp / name).string(), rebuilt); });
        EXPECT_NE(message.find(std::string("Cannot create ") + name + ": a " + name + " of that name is in the way"),
                  std::string::npos)
            << message;
    }
    EXPECT_TRUE(fs::is_directory(temp / "folder"));
    EXPECT_TRUE(fs::is_socket(temp / "socket"));
    EXPECT_EQ(names_in(temp.path()), (Names{"folder", "null", "pipe", "socket"}));
}

// The links of /proc and /dev/fd to a pipe read "pipe:[N]", which is no path: the
// destination is what an open of the link reaches, the pipe, written into as it
// stands; a socket reached so is refused.
TEST(OutputFile, APipeOrSocketReachedThroughProcLinksIsWrittenIntoOrRefused)
{
    TempDir temp;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string write_end = std::to_string(ends[1]);
    fs::create_symlink("/dev/fd/" + write_end, temp / "link");
    for (const std::string& path : {"/dev/fd/" + write_end, "/proc/self/fd/" + write_end, (temp / "link").string()}) {
        SCOPED_TRACE(path);
        OutputFile output("piped", path, rebuilt);
        write(output, "through the link");
        output.commit();
        char received[64] = {};
        EXPECT_EQ(::read(ends[0], received, sizeof received), 16);
        EXPECT_EQ(std::string(received), "through the link");
    }
    EXPECT_EQ(names_in(temp.path()), Names{"link"});
    ::close(ends[0]);
    ::close(ends[1]);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string message =
        failure_of([&] { OutputFile("socket", "/dev/fd/" + std::to_string(pair[0]), rebuilt); });
    EXPECT_NE(message.find("Cannot create socket: a socket of that name is in the way"), std::string::npos) << message;
    ::close(pair[0]);
    ::close(pair[1]);
}

// In a folder held open every file is made, renamed and removed by its name there: a
// link at the name is replaced itself and what it points to keeps its bytes, and an
// output that is never committed leaves nothing behind.
TEST(OutputFile, InAFolderHeldOpenALinkAtTheNameIsReplacedNeverFollowed)
{
    TempDir temp;
    temp.write_file("outside/precious.txt", "keep me");
    temp.write_file("inside/old.txt", "old");
    fs::create_symlink("../outside/precious.txt", temp / "inside/link.txt");
    ost::sys::ConfinedDirectory folder;
    ASSERT_TRUE(folder.open((temp / "inside").string()));
    for (const char* name : {"link.txt", "old.txt", "new.txt"}) {
        OutputFile output(name, ost::sys::inspect_destination_in(folder, name), rebuilt);
        write(output, std::string("written to ") + name);
        output.commit();
        EXPECT_EQ(temp.read_file(fs::path("inside") / name), std::string("written to ") + name);
    }
    EXPECT_FALSE(fs::is_symlink(temp / "inside/link.txt"));
    EXPECT_EQ(temp.read_file("outside/precious.txt"), "keep me");
    {
        OutputFile abandoned("old.txt", ost::sys::inspect_destination_in(folder, "old.txt"), rebuilt);
        write(abandoned, "never committed");
    }
    EXPECT_EQ(temp.read_file("inside/old.txt"), "written to old.txt");
    EXPECT_EQ(names_in(temp / "inside"), (Names{"link.txt", "new.txt", "old.txt"}));
}

// A temporary file of this destination whose writer is gone is removed by the next
// writer; one whose writer still holds it, and those of other destinations, stay.
TEST(OutputFile, TemporaryFilesOfKilledWritersAreRemoved)
{
    TempDir temp;
    temp.write_file(".out.bin.0123456789abcdef.tmp", "abandoned");
    const fs::path live = temp.write_file(".out.bin.fedcba9876543210.tmp", "being written");
    temp.write_file(".other.bin.0123456789abcdef.tmp", "someone else's");
    temp.write_file(".out.bin.not-a-temporary.tmp", "a user's file");
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        OutputFile output("out.bin", (temp / "out.bin").string(), rebuilt);
        write(output, "new");
        output.commit();
    }
    ::close(held);
    EXPECT_EQ(names_in(temp.path()), (Names{".other.bin.0123456789abcdef.tmp", ".out.bin.fedcba9876543210.tmp",
                                           ".out.bin.not-a-temporary.tmp", "out.bin"}));

    // The folder was read once; a later writer of the other destination still finds
    // its abandoned file.
    {
        OutputFile output("other.bin", (temp / "other.bin").string(), rebuilt);
        write(output, "other");
        output.commit();
    }
    EXPECT_EQ(names_in(temp.path()), (Names{".out.bin.fedcba9876543210.tmp", ".out.bin.not-a-temporary.tmp",
                                           "other.bin", "out.bin"}));
}

// A destination whose name starts like another's ("out.bin" and "out.bin.gz") keeps
// its abandoned file until its own writer comes, also after the folder was read once.
TEST(OutputFile, AbandonedFilesOfALongerNameWaitForTheirOwnWriter)
{
    TempDir temp;
    temp.write_file(".out.bin.gz.0123456789abcdef.tmp", "abandoned");
    const auto write_whole = [&temp](const std::string& name) {
        OutputFile output(name, (temp / name).string(), rebuilt);
        write(output, name);
        output.commit();
    };
    write_whole("out.bin");
    EXPECT_EQ(names_in(temp.path()), (Names{".out.bin.gz.0123456789abcdef.tmp", "out.bin"}));
    write_whole("out.bin.gz");
    EXPECT_EQ(names_in(temp.path()), (Names{"out.bin", "out.bin.gz"}));
}

TEST(OutputFile, TemporaryFileNamesHaveOneForm)
{
    TempDir temp;
    OutputFile output("out.bin", (temp / "out.bin").string(), rebuilt);
    EXPECT_TRUE(ost::sys::is_temporary_file_name(output.temporary_name()));
    for (const char* name : {".x.0123456789abcdef.tmp", ".quick.bundle.00000000ffffffff.tmp"})
        EXPECT_TRUE(ost::sys::is_temporary_file_name(name)) << name;
    for (const char* name : {"x.0123456789abcdef.tmp", "..0123456789abcdef.tmp", ".x.0123456789ABCDEF.tmp",
                             ".x.0123456789abcde.tmp", ".x.0123456789abcdef.tmp2", ".x.0123456789abcdefg.tmp"})
        EXPECT_FALSE(ost::sys::is_temporary_file_name(name)) << name;
}

// Only an output that nothing rebuilds is forced onto the disk before the rename.
TEST(OutputFile, OnlyOutputsThatNothingRebuildsAreForcedOntoTheDisk)
{
    TempDir temp;
    for (const auto& [sync, expected] : {std::pair{ost::OutputSync::none, 0}, {ost::OutputSync::before_rename, 1}}) {
        const int before = test_support::disk_syncs();
        OutputFile output("out.bin", (temp / "out.bin").string(), sync);
        write(output, "bytes");
        output.commit();
        EXPECT_EQ(test_support::disk_syncs() - before, expected);
    }
}

// Before the rename, a copy of the descriptor is closed to collect the write failures
// that a network disk reports only at a close; where a close reports nothing
// (ext2/3/4, tmpfs) no copy is needed. Each case writes into a folder of its own:
// a folder's file system is asked once per run.
TEST(OutputFile, ACloseIsTriedOnlyWhereItCanReportAFailedWrite)
{
    struct Case {
        long file_system_type;
        int copies;
    };
    for (const Case& test : {Case{0xEF53, 0}, Case{0x01021994, 0}, Case{0x6969 /* NFS */, 1}, Case{0x65735546, 1}}) {
        SCOPED_TRACE(test.file_system_type);
        TempDir temp;
        test_support::pretend_file_system_type(test.file_system_type);
        const int before = test_support::descriptor_copies();
        OutputFile output("out.bin", (temp / "out.bin").string(), rebuilt);
        write(output, "bytes");
        output.commit();
        test_support::pretend_file_system_type(0);
        EXPECT_EQ(test_support::descriptor_copies() - before, test.copies);
        EXPECT_EQ(temp.read_file("out.bin"), "bytes");
    }
}

// The new file takes the owner and group of the one it replaces, through a path and
// in a folder held open alike, and its mode after them: a change of owner would clear
// the set-group-id bit.
TEST(OutputFile, AReplacedFileKeepsItsOwnerAndGroup)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TempDir temp;
    const fs::path path = temp.write_file("theirs.bin", "old");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 02750), 0);
    ost::sys::ConfinedDirectory folder;
    ASSERT_TRUE(folder.open(temp.path().string()));
    for (const bool held_open : {false, true}) {
        SCOPED_TRACE(held_open);
        EXPECT_EQ(write_whole("theirs.bin",
                              held_open ? ost::sys::inspect_destination_in(folder, "theirs.bin")
                                        : ost::sys::inspect_destination(path.string()),
                              held_open ? "held" : "path"),
                  "no failure");
        const struct stat info = status_of(path);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(info.st_mode & 07777, 02750u);
        EXPECT_EQ(temp.read_file("theirs.bin"), held_open ? "held" : "path");
    }
}

// A plain user cannot give a file away, but keeps a group that it belongs to.
TEST(OutputFile, APlainUserKeepsTheGroupOfTheFileItReplaces)
{
    const auto other_group = test_support::plain_user_other_group();
    if (!other_group) GTEST_SKIP() << "the user belongs to no second group";
    TempDir temp;
    test_support::give_to_plain_user(temp.path());
    const fs::path path = temp.write_file("shared.bin", "old");
    test_support::give_to_plain_user(path);
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), *other_group), 0);
    fs::permissions(path, fs::perms(0664));
    const std::string result = test_support::run_as_plain_user(
        [&] { return write_whole("shared.bin", ost::sys::inspect_destination(path.string()), "new"); });
    EXPECT_EQ(result, "no failure");
    const struct stat info = status_of(path);
    EXPECT_EQ(info.st_uid, test_support::plain_user().user);
    EXPECT_EQ(info.st_gid, *other_group);
    EXPECT_EQ(temp.read_file("shared.bin"), "new");
}

// A replaced file keeps its access-control list and extended attributes, so the same
// users may use it as before, through a path and in a folder held open alike. A file
// without a list gets none, although its folder's default list would give a new file
// one. Either is still replaced whole.
TEST(OutputFile, AReplacedFileKeepsItsAccessListAndAttributes)
{
    using test_support::AccessEntry;
    TempDir temp;
    const fs::path folder_path = temp.make_directory("levels");
    const fs::path listed = temp.write_file("levels/listed.bin", "old");
    const fs::path plain = temp.write_file("levels/plain.bin", "old");
    fs::permissions(plain, fs::perms(0640));
    const std::string who_may_write = test_support::access_list({{AccessEntry::owner, 6},
                                                                 {AccessEntry::user, 6, 65534},
                                                                 {AccessEntry::owning_group, 4},
                                                                 {AccessEntry::mask, 6},
                                                                 {AccessEntry::other, 0}});
    const std::string folder_default = test_support::access_list({{AccessEntry::owner, 7},
                                                                  {AccessEntry::owning_group, 7},
                                                                  {AccessEntry::group, 7, 100},
                                                                  {AccessEntry::mask, 7},
                                                                  {AccessEntry::other, 5}});
    if (!test_support::set_attribute(listed, std::string(test_support::access_list_attribute), who_may_write) ||
        !test_support::set_attribute(listed, "user.origin", "level editor") ||
        !test_support::set_attribute(folder_path, std::string(test_support::default_access_list_attribute),
                                     folder_default)) {
        GTEST_SKIP() << "no access-control lists or user attributes here: " << std::strerror(errno);
    }
    ost::sys::ConfinedDirectory folder;
    ASSERT_TRUE(folder.open(folder_path.string()));
    for (const fs::path& file : {listed, plain}) {
        const test_support::FileAttributes attributes = test_support::attributes_of(file);
        const mode_t mode = status_of(file).st_mode;
        const std::string name = file.filename();
        for (const bool held_open : {false, true}) {
            SCOPED_TRACE(name + (held_open ? " in the folder held open" : " by path"));
            const ino_t inode = status_of(file).st_ino;
            EXPECT_EQ(write_whole(name,
                                  held_open ? ost::sys::inspect_destination_in(folder, name)
                                            : ost::sys::inspect_destination(file.string()),
                                  "new"),
                      "no failure");
            EXPECT_EQ(test_support::attributes_of(file), attributes);
            EXPECT_EQ(status_of(file).st_mode, mode);
            EXPECT_NE(status_of(file).st_ino, inode);
            EXPECT_EQ(test_support::read_file(file), "new");
        }
    }
    EXPECT_EQ(names_in(folder_path), (Names{"listed.bin", "plain.bin"}));
}

// What the system does not let a plain user give a new file, the old file keeps: a
// file of another user that the plain user may write, and the user's own file of a
// group that it is not in, are written in place (not whole-or-nothing), so that
// nobody gains or loses access. Its own file of a group that it is in is replaced.
TEST(OutputFile, AFileWhoseOwnerOrGroupANewFileCannotTakeIsWrittenInPlace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of other users and groups";
    const test_support::PlainUser user = test_support::plain_user();
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        bool replaced;
    };
    const Case cases[] = {
        {"own-group.bin", user.user, *test_support::plain_user_other_group(), true},
        {"foreign-group.bin", user.user, 0, false},
        {"roots.bin", 0, 0, false},
    };
    TempDir temp;
    test_support::give_to_plain_user(temp.path());
    std::vector<ino_t> inodes;
    for (const Case& test : cases) {
        const fs::path path = temp.write_file(test.name, "old bytes, longer than the new");
        ASSERT_EQ(::chown(path.c_str(), test.owner, test.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        inodes.push_back(status_of(path).st_ino);
    }
    const std::string results = test_support::run_as_plain_user([&] {
        std::string written;
        for (const Case& test : cases)
            written += write_whole(test.name, ost::sys::inspect_destination((temp / test.name).string()), "new") + "\n";
        return written;
    });
    Names names;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(lines_of(results)[i], "no failure");
        const struct stat info = status_of(temp / cases[i].name);
        EXPECT_EQ(info.st_uid, cases[i].owner);
        EXPECT_EQ(info.st_gid, cases[i].group);
        EXPECT_EQ(info.st_mode & 07777, 0666u);
        EXPECT_EQ(info.st_ino != inodes[i], cases[i].replaced);
        EXPECT_EQ(temp.read_file(cases[i].name), "new");
        names.push_back(cases[i].name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(temp.path()), names);
}

// A file mounted over its name (a container's volume of one file) is no file that a
// rename can replace: it is written in place, through a path and in a folder held
// open, and one mounted only after the output was opened takes the bytes in place at
// the commit. Nothing is left beside it.
TEST(OutputFile, AFileMountedOverTheNameIsWrittenInPlace)
{
    TempDir temp;
    const fs::path volume = temp.write_file("volume.bin", "the volume's old bytes");
    const fs::path out = temp.make_directory("out");
    for (const char* name : {"by-path.bin", "held.bin", "late.bin"}) temp.write_file(out / name, "placeholder");
    const auto child = test_support::run_with_private_mounts(
        [&] {
            test_support::bind_file(volume, out / "by-path.bin");
            test_support::bind_file(volume, out / "held.bin");
            ost::sys::ConfinedDirectory folder;
            if (!folder.open(out.string())) return;
            std::string lines;
            const auto note = [&](const std::string& result) {
                lines += result + "\n" + test_support::read_file(volume) + "\n";
            };
            note(write_whole("by-path.bin", ost::sys::inspect_destination((out / "by-path.bin").string()),
                             "written by path"));
            note(write_whole("held.bin", ost::sys::inspect_destination_in(folder, "held.bin"),
                             "written in the folder held open"));
            note(failure_of([&] {
                OutputFile output("late.bin", (out / "late.bin").string(), rebuilt);
                write(output, "written at the commit");
                test_support::bind_file(volume, out / "late.bin");
                output.commit();
            }));
            for (const std::string& name : names_in(out)) lines += name + " ";
            std::fputs(lines.c_str(), stdout);
        },
        std::chrono::seconds(30));
    if (!child) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(lines_of(child->standard_output),
              (Names{"no failure", "written by path", "no failure", "written in the folder held open", "no failure",
                     "written at the commit", "by-path.bin held.bin late.bin "}));
    EXPECT_EQ(temp.read_file("volume.bin"), "written at the commit");
}

// A file that the user may not write is refused with the system's cause, as a plain
// write of it would be, although a rename could replace it: through a path and in a
// folder held open. Root may write it, as root's plain write would.
TEST(OutputFile, AFileTheUserMayNotWriteIsRefused)
{
    TempDir temp;
    test_support::give_to_plain_user(temp.path());
    const fs::path path = temp.write_file("read-only.bin", "old");
    test_support::give_to_plain_user(path);
    fs::permissions(path, fs::perms(0444));
    const std::string results = test_support::run_as_plain_user([&] {
        ost::sys::ConfinedDirectory folder;
        if (!folder.open(temp.path().string())) return std::string("cannot open the folder");
        return write_whole("read-only.bin", ost::sys::inspect_destination(path.string()), "new") + "\n" +
               write_whole("read-only.bin", ost::sys::inspect_destination_in(folder, "read-only.bin"), "new");
    });
    ASSERT_EQ(lines_of(results).size(), 2u) << results;
    for (const std::string& result : lines_of(results)) {
        EXPECT_NE(result.find("Cannot create read-only.bin => error code 0x5: Permission denied"), std::string::npos)
            << result;
    }
    EXPECT_EQ(temp.read_file("read-only.bin"), "old");
    EXPECT_EQ(names_in(temp.path()), Names{"read-only.bin"});

    if (::geteuid() != 0) return;
    EXPECT_EQ(write_whole("read-only.bin", ost::sys::inspect_destination(path.string()), "root's"), "no failure");
    EXPECT_EQ(temp.read_file("read-only.bin"), "root's");
}

// In a folder that takes no new file, a file that the user may write is written in
// place, as a plain write does: it keeps its inode and so its hard links, and nothing
// is left beside it. A new name there is refused with the system's cause, and in a
// folder held open a link at the name is never followed, there as anywhere.
TEST(OutputFile, AFolderThatTakesNoNewFileHasItsWritableFilesWrittenInPlace)
{
    TempDir temp;
    test_support::give_to_plain_user(temp.path());
    const fs::path folder_path = temp.make_directory("locked");
    const fs::path file = temp.write_file("locked/level.bin", "the old bytes, longer");
    fs::create_hard_link(file, temp / "locked/hard-link.bin");
    temp.write_file("locked/held.bin", "old");
    temp.write_file("outside.bin", "keep me");
    fs::create_symlink("../outside.bin", temp / "locked/link.bin");
    for (const char* name : {"locked", "locked/level.bin", "locked/held.bin"})
        test_support::give_to_plain_user(temp / name);
    const ino_t inode = status_of(file).st_ino;
    fs::permissions(folder_path, fs::perms(0555));

    const std::string results = test_support::run_as_plain_user([&] {
        ost::sys::ConfinedDirectory folder;
        if (!folder.open(folder_path.string())) return std::string("cannot open the folder");
        return write_whole("level.bin", ost::sys::inspect_destination(file.string()), "new") + "\n" +
               write_whole("held.bin", ost::sys::inspect_destination_in(folder, "held.bin"), "held") + "\n" +
               write_whole("new.bin", ost::sys::inspect_destination((folder_path / "new.bin").string()), "") +
               "\n" + write_whole("link.bin", ost::sys::inspect_destination_in(folder, "link.bin"), "followed");
    });
    fs::permissions(folder_path, fs::perms(0755));
    const Names lines = lines_of(results);
    ASSERT_EQ(lines.size(), 4u) << results;
    EXPECT_EQ(lines[0], "no failure");
    EXPECT_EQ(lines[1], "no failure");
    for (const std::string& refused : {lines[2], lines[3]})
        EXPECT_NE(refused.find("=> error code 0x5: Permission denied"), std::string::npos) << refused;
    EXPECT_EQ(temp.read_file("locked/level.bin"), "new");
    EXPECT_EQ(status_of(file).st_ino, inode);
    EXPECT_EQ(temp.read_file("locked/hard-link.bin"), "new");
    EXPECT_EQ(temp.read_file("locked/held.bin"), "held");
    EXPECT_EQ(temp.read_file("outside.bin"), "keep me");
    EXPECT_EQ(names_in(folder_path), (Names{"hard-link.bin", "held.bin", "level.bin", "link.bin"}));
}

// In a folder with the sticky bit (as /tmp) only a file's owner may replace it; others
// who may write it get it written in place.
TEST(OutputFile, AnotherUsersFileInAStickyFolderIsWrittenInPlace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of another user";
    TempDir temp;
    const fs::path folder = temp.make_directory("shared");
    fs::permissions(temp.path(), fs::perms(0755));
    fs::permissions(folder, fs::perms(01777));
    const fs::path file = temp.write_file("shared/roots.bin", "root's old bytes");
    fs::permissions(file, fs::perms(0666));
    const std::string result = test_support::run_as_plain_user(
        [&] { return write_whole("roots.bin", ost::sys::inspect_destination(file.string()), "new"); });
    EXPECT_EQ(result, "no failure");
    EXPECT_EQ(temp.read_file("shared/roots.bin"), "new");
    EXPECT_EQ(status_of(file).st_uid, 0u);
    EXPECT_EQ(names_in(folder), Names{"roots.bin"});
}

// A descriptor that is not open names nothing, although the folder that the look
// holds open while it looks may take that very number: the lowest free one.
TEST(OutputFile, ADescriptorThatIsNotOpenNamesNothing)
{
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    for (const std::string folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const auto destination = ost::sys::inspect_destination(folder + std::to_string(lowest_free));
        ASSERT_TRUE(destination.has_value()) << folder;
        EXPECT_FALSE(destination->exists) << folder;
        EXPECT_EQ(destination->kind, ost::sys::Destination::file) << folder;
    }
}

// A file open at a descriptor whose link in /proc reads as no path to it (deleted,
// made without a name, in memory) is written through that link, in place: the
// descriptor's file gets the bytes, and no file is made under the link's text, nor is
// one of that name touched.
TEST(OutputFile, AFileReachedOnlyThroughItsDescriptorIsWrittenThroughIt)
{
    TempDir temp;
    const fs::path gone = temp.write_file("gone.bin", "");
    const int deleted = ::open(gone.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(deleted, 0);
    fs::remove(gone);
    temp.write_file("gone.bin (deleted)", "someone else's");
    const int unnamed = ::open(temp.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int in_memory = ::memfd_create("output", MFD_CLOEXEC);
    ASSERT_GE(in_memory, 0);
    if (unnamed < 0) GTEST_SKIP() << "no O_TMPFILE here: " << std::strerror(errno);
    for (const int descriptor : {deleted, unnamed, in_memory}) {
        for (const std::string& path :
             {"/dev/fd/" + std::to_string(descriptor), "/proc/self/fd/" + std::to_string(descriptor)}) {
            SCOPED_TRACE(path);
            ASSERT_EQ(::pwrite(descriptor, "older and longer bytes", 22, 0), 22);
            EXPECT_EQ(write_whole("out", ost::sys::inspect_destination(path), "new bytes"), "no failure");
            char bytes[64] = {};
            EXPECT_EQ(::pread(descriptor, bytes, sizeof bytes, 0), 9);
            EXPECT_EQ(std::string(bytes), "new bytes");
        }
        ::close(descriptor);
    }
    EXPECT_EQ(temp.read_file("gone.bin (deleted)"), "someone else's");
    EXPECT_EQ(names_in(temp.path()), Names{"gone.bin (deleted)"});
}

// Points the process's standard output at another file while it lives.
class StandardOutputRedirect {
public:
    explicit StandardOutputRedirect(int descriptor)
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(descriptor, STDOUT_FILENO);
    }
    ~StandardOutputRedirect()
    {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StandardOutputRedirect(const StandardOutputRedirect&) = delete;
    StandardOutputRedirect& operator=(const StandardOutputRedirect&) = delete;

private:
    int saved_;
};

// An output that is the open file of standard output, by any name, is refused before
// anything is written: the program's messages go there too. A device such as
// /dev/null keeps nothing to mix, and another descriptor is the way out.
TEST(OutputFile, StandardOutputIsRefusedBeforeAnythingIsWritten)
{
    TempDir temp;
    const fs::path captured = temp.write_file("captured.txt", "");
    fs::create_symlink("captured.txt", temp / "link.txt");
    const fs::path other = temp.write_file("other.bin", "");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CLOEXEC);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int way_out = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_TRUE(file >= 0 && null >= 0 && way_out >= 0);

    struct Case {
        int standard_output;
        std::string destination;
        bool refused;
    };
    const std::vector<Case> cases{
        {file, "/dev/stdout", true},
        {file, "/proc/self/fd/1", true},
        {file, captured.string(), true},
        {file, (temp / "link.txt").string(), true},
        {ends[1], "/dev/stdout", true},
        {ends[1], "/dev/fd/" + std::to_string(ends[1]), true},
        {null, "/dev/stdout", false},
        {file, "/dev/fd/" + std::to_string(way_out), false},
    };
    std::vector<std::string> results;
    for (const Case& test : cases) {
        const StandardOutputRedirect redirect(test.standard_output);
        results.push_back(write_whole("out", ost::sys::inspect_destination(test.destination), "bytes"));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].destination);
        if (cases[i].refused) {
            // The reason is the program's own: no system error code follows it.
            EXPECT_NE(results[i].find("Cannot create out: it is the standard output, which the program's messages go "
                                      "to as well"),
                      std::string::npos)
                << results[i];
            EXPECT_EQ(results[i].find("error code"), std::string::npos) << results[i];
        } else {
            EXPECT_EQ(results[i], "no failure");
        }
    }
    EXPECT_EQ(temp.read_file("captured.txt"), "");
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), -1);  // nothing went into the pipe
    EXPECT_EQ(temp.read_file("other.bin"), "bytes");
    EXPECT_EQ(names_in(temp.path()), (Names{"captured.txt", "link.txt", "other.bin"}));
    for (const int descriptor : {ends[0], ends[1], file, null, way_out}) ::close(descriptor);
}

// Through a disk file system the destination is the name that every lookup finds,
// in any case, and what stands there is dealt with as above: a name spelled another
// way is replaced in place, a link leads to its target, a folder is refused, and a
// new name is made, also in a folder whose listing was read a moment before.
TEST(OutputFile, ADiskFileSystemWritesToTheNameThatLookupsFind)
{
    TempDir temp;
    temp.write_file("Levels/Old.BIN", "old");
    fs::permissions(temp / "Levels/Old.BIN", fs::perms(0600));
    temp.write_file("real/target.bin", "old");
    fs::create_symlink("../real/target.bin", temp / "Levels/link.bin");
    temp.make_directory("Levels/folder.bin");
    ost::DiskFileSystem disk(temp.path().string());
    for (const auto& [path, bytes] : {std::pair{"levels\\old.bin", "new"}, {"levels\\new.bin", "made"},
                                      {"LEVELS\\Link.bin", "through"}}) {
        const std::unique_ptr<OutputFile> output = disk.create_output(path, rebuilt);
        ASSERT_NE(output, nullptr) << path;
        write(*output, bytes);
        output->commit();
    }
    EXPECT_EQ(temp.read_file("Levels/Old.BIN"), "new");
    EXPECT_EQ(permissions(temp / "Levels/Old.BIN"), fs::perms(0600));
    EXPECT_EQ(temp.read_file("Levels/new.bin"), "made");
    EXPECT_EQ(temp.read_file("real/target.bin"), "through");
    EXPECT_TRUE(fs::is_symlink(temp / "Levels/link.bin"));
    EXPECT_NE(failure_of([&] { disk.create_output("levels\\Folder.bin", rebuilt); })
                  .find("a folder of that name is in the way"),
              std::string::npos);
    EXPECT_EQ(names_in(temp / "Levels"), (Names{"Old.BIN", "folder.bin", "link.bin", "new.bin"}));
}

// Through the virtual file system: the file goes to the first writable mount that
// holds its folder, so a path that only a later disk holds is written there.
TEST(OutputFile, TheVirtualFileSystemWritesWhereTheFolderIs)
{
    TempDir temp;
    temp.make_directory("first");
    temp.write_file("second/levels/old.txt", "");
    ost::VirtualFileSystem file_system;
    file_system.mount("", std::make_unique<ost::DiskFileSystem>((temp / "first").string()));
    file_system.mount("", std::make_unique<ost::DiskFileSystem>((temp / "second").string()));
    for (const char* path : {"levels\\new.txt", "top.txt"}) {
        const std::unique_ptr<OutputFile> output = file_system.create_output(path, rebuilt);
        ASSERT_NE(output, nullptr);
        write(*output, path);
        output->commit();
    }
    EXPECT_EQ(temp.read_file("second/levels/new.txt"), "levels\\new.txt");
    EXPECT_EQ(temp.read_file("first/top.txt"), "top.txt");
}

}  // namespace
