/*
 * Exercises sys::File, a POSIX file layer with Windows-style opening: share modes enforced between
 * open handles, creation dispositions, access checks on transfers, and error codes read back
 * through sys::last_error. Most tests hold a first handle open and check what a second open is
 * allowed, so share entries live with open File objects and are released on close, on
 * reassignment, or when a handle is moved from. Other tests check that a refused open leaves the
 * contents intact and that new files take the umask and close-on-exec. Others check that a write
 * cut short by RLIMIT_FSIZE fails with an errno-tagged code, and which destinations count as the
 * device folder.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/system_error.h"
#include "support/temp_dir.h"

namespace {

namespace sys = ost::sys;
using test_support::read_file;
using test_support::TempDir;
// Masks for an open that both reads and writes, and for a share that admits every other kind of
// open.
constexpr std::uint32_t read_write = sys::generic_read | sys::generic_write;
constexpr std::uint32_t share_all = sys::file_share_read | sys::file_share_write | sys::file_share_delete;

// Views the string's characters as bytes for write_at, without copying them.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// One row of the share table: the first handle's access and share, the second open's disposition,
// access and share, and whether that second open succeeds.
struct ShareCase {
    std::uint32_t first_access, first_share;
    std::uint32_t second_create, second_access, second_share;
    bool allowed;
};

TEST(FilePlatform, ShareModesFollowTheWindowsRules) {
    // In the third row, the first handle writes but shares only reading, so a second reader that
    // does not also share writing is refused; the fourth row adds write sharing and is let in.
    const ShareCase cases[] = {
        // A second reader needs the first to share reading, and must share what the first does.
        {sys::generic_read, sys::file_share_read, sys::open_existing, sys::generic_read, sys::file_share_read, true},
        {sys::generic_read, 0, sys::open_existing, sys::generic_read, share_all, false},
        {read_write, sys::file_share_read, sys::open_existing, sys::generic_read, sys::file_share_read, false},
        {read_write, sys::file_share_read, sys::open_existing, sys::generic_read, sys::file_share_read | sys::file_share_write, true},
        // A second writer needs the first to share writing.
        {sys::generic_read, sys::file_share_read, sys::open_always, sys::generic_write, share_all, false},
        {sys::generic_read, share_all, sys::open_always, sys::generic_write, sys::file_share_read, true},
        {sys::generic_write, sys::file_share_write, sys::open_existing, sys::generic_write, sys::file_share_write, true},
        // An open that neither reads nor writes takes no part.
        {0, 0, sys::open_existing, read_write, 0, true},
        {read_write, 0, sys::open_existing, 0, 0, true},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "first 0x" << c.first_access << "/" << c.first_share
                                        << " second 0x" << c.second_access << "/" << c.second_share);
        // Rewritten on each pass, and both handles are scoped to the loop body, so their share
        // entries are released before the next case opens the file.
        const std::string path = folder.write_file("shared.bin", "bytes").string();
        sys::File first;
        ASSERT_TRUE(first.open(path, sys::open_existing, c.first_access, c.first_share));
        sys::File second;
        // A refused open must also leave the sharing-violation code and a closed handle; allowed
        // opens are judged by the return value alone.
        EXPECT_EQ(second.open(path, c.second_create, c.second_access, c.second_share), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(sys::last_error(), sys::error_sharing_violation);
            EXPECT_FALSE(second.is_open());
        }
    }
}

TEST(FilePlatform, RefusedOpenLeavesTheFileUntruncated) {
    TempDir folder;
    const std::string path = folder.write_file("input.bundle", "original bytes").string();
    sys::File reader;
    ASSERT_TRUE(reader.open(path, sys::open_existing, sys::generic_read, sys::file_share_read));
    // Both truncating dispositions are refused because the reader shares only reading, and the
    // unchanged contents show that nothing was truncated before the share check.
    for (const std::uint32_t create : {sys::create_always, sys::truncate_existing}) {
        sys::File writer;
        EXPECT_FALSE(writer.open(path, create, sys::generic_write, sys::file_share_read));
        EXPECT_EQ(sys::last_error(), sys::error_sharing_violation);
        EXPECT_EQ(read_file(path), "original bytes");
    }
    // Once the reader is gone the same open empties the file.
    reader.close();
    sys::File writer;
    // Share 0 is enough here because no other handle is still open.
    ASSERT_TRUE(writer.open(path, sys::create_always, sys::generic_write, 0));
    EXPECT_EQ(read_file(path), "");
}

TEST(FilePlatform, ClosingOrMovingAFileReleasesItsShareEntryOnce) {
    TempDir folder;
    const std::string path = folder.write_file("moved.bin", "x").string();
    sys::File original;
    ASSERT_TRUE(original.open(path, sys::open_existing, read_write, 0));
    // Move construction takes over the open handle together with its share entry and leaves the
    // source closed.
    sys::File moved(std::move(original));
    EXPECT_FALSE(original.is_open());
    sys::File other;
    // The moved handle still holds exclusive access (share 0), so even a fully sharing reader is
    // refused.
    EXPECT_FALSE(other.open(path, sys::open_existing, sys::generic_read, share_all));
    original.close();  // nothing to release: the entry went with the move
    EXPECT_FALSE(other.open(path, sys::open_existing, sys::generic_read, share_all));
    // Assigning a fresh File closes the moved handle, which releases the entry and lets the reader
    // in.
    moved = sys::File();
    EXPECT_TRUE(other.open(path, sys::open_existing, sys::generic_read, share_all));
}

TEST(FilePlatform, OpenMapsCreationDispositions) {
    TempDir folder;
    const std::string existing = folder.write_file("existing.txt", "abc").string();
    const std::string fresh = (folder / "fresh.txt").string();
    struct Case {
        std::string path;
        std::uint32_t create;
        bool opens;
        std::uint32_t error;
        const char* bytes_after;  // null: the file does not exist afterwards
    };
    // Each disposition on an existing file and an absent one: create_new refuses the existing
    // file, open_existing and truncate_existing refuse the absent one, and create_always and
    // open_always both open, though only create_always empties the file.
    const Case cases[] = {
        {existing, sys::create_new, false, sys::error_file_exists, "abc"},
        {existing, sys::open_existing, true, 0, "abc"},
        {existing, sys::open_always, true, 0, "abc"},
        {existing, sys::create_always, true, 0, ""},
        {fresh, sys::open_existing, false, sys::error_file_not_found, nullptr},
        {fresh, sys::truncate_existing, false, sys::error_file_not_found, nullptr},
        {fresh, sys::open_always, true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " create " << c.create);
        // Reset before every case, so one case's truncation or creation does not carry over into
        // the next.
        test_support::write_file(existing, "abc");
        std::filesystem::remove(fresh);
        sys::File file;
        EXPECT_EQ(file.open(c.path, c.create, sys::generic_write, 0), c.opens);
        if (!c.opens) {
            EXPECT_EQ(sys::last_error(), c.error);
        } else {
            // The size it had when opened: none once emptied or made.
            EXPECT_EQ(file.size_at_open(), std::string_view(c.bytes_after).size());
        }
        if (c.bytes_after) {
            EXPECT_EQ(read_file(c.path), c.bytes_after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(c.path));
        }
    }
    // New files get 0666 less the umask, and the descriptor does not leak into children.
    sys::File created;
    std::filesystem::remove(fresh);
    // The umask is set to 022 around the create so the mode is predictable: 0666 & ~022 = 0644;
    // the old mask is restored right after.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(created.open(fresh, sys::create_new, sys::generic_write, 0));
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // FD_CLOEXEC on the descriptor is the flag that keeps it out of spawned child processes.
    EXPECT_NE(::fcntl(created.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(FilePlatform, TransfersHonourTheAccessAsked) {
    TempDir folder;
    const std::string path = folder.write_file("access.bin", "0123456789").string();
    std::byte buffer[4];
    std::size_t transferred = 99;

    sys::File reader;
    ASSERT_TRUE(reader.open(path, sys::open_existing, sys::generic_read, share_all));
    EXPECT_FALSE(reader.write_at(0, bytes_of("x"), transferred));
    EXPECT_EQ(sys::last_error(), sys::error_access_denied);
    // Reading four bytes at offset 8 of the ten-byte file returns only the two that remain, "89",
    // and still counts as success.
    EXPECT_TRUE(reader.read_at(8, buffer, transferred));
    EXPECT_EQ(transferred, 2u);
    EXPECT_EQ(static_cast<char>(buffer[0]), '8');

    // Created with read access only, the file is still emptied, yet not writable.
    sys::File emptied;
    ASSERT_TRUE(emptied.open(path, sys::create_always, sys::generic_read, share_all));
    EXPECT_EQ(read_file(path), "");
    EXPECT_FALSE(emptied.write_at(0, bytes_of("x"), transferred));

    sys::File writer;
    ASSERT_TRUE(writer.open(path, sys::open_existing, sys::generic_write, share_all));
    EXPECT_FALSE(writer.read_at(0, buffer, transferred));
    EXPECT_EQ(sys::last_error(), sys::error_access_denied);
    // An offset of 2^63 does not fit a signed 64-bit file offset, and the write is refused with
    // invalid parameter.
    EXPECT_FALSE(writer.write_at(std::uint64_t{1} << 63, bytes_of("x"), transferred));
    EXPECT_EQ(sys::last_error(), sys::error_invalid_parameter);
    // Writing at offset 3 of the emptied file extends it to 6 bytes, and the gap reads back as
    // zeros.
    ASSERT_TRUE(writer.write_at(3, bytes_of("abc"), transferred));
    EXPECT_EQ(transferred, 3u);
    std::uint64_t size = 0;
    ASSERT_TRUE(writer.size(size));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(read_file(path), std::string("\0\0\0abc", 6));
}

// A file-size limit makes the kernel accept only part of a write and then refuse
// the rest: the write must report the refusal, not the part.
TEST(FilePlatform, WriteThatTheSystemCutsShortFails) {
    TempDir folder;
    sys::File file;
    ASSERT_TRUE(file.open((folder / "limited.bin").string(), sys::create_always, sys::generic_write, 0));
    rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ is ignored so that going past the limit makes the write fail instead of ending the
    // process; the old handler and limit are restored before the checks.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit;
    // A soft limit of 100 bytes lets the first 100 of the 300 through and refuses the rest.
    limit.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string data(300, 'd');
    std::size_t transferred = 0;
    const bool written = file.write_at(0, bytes_of(data), transferred);
    // Captured straight after the write, before the restoring calls run.
    const std::uint32_t error = sys::last_error();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(transferred, 100u);
    // The partial count still reaches transferred, while the result and the error report the
    // refusal; the errno value comes back OR'd with errno_code_bit.
    EXPECT_EQ(error, sys::errno_code_bit | EFBIG);
}

}  // namespace

// The folder of devices is where /dev/stderr and /dev/fd/N lead, and no program makes
// a file there; a file system mounted below it (/dev/shm, a tmpfs that users write)
// is an ordinary folder, also when a link leads into it.
TEST(FilePlatform, OnlyTheDeviceFolderItselfCountsAsOne) {
    const TempDir temp;
    std::filesystem::create_directory_symlink("/dev", temp / "devices");
    std::filesystem::create_symlink("/dev/no-such-device", temp / "dangling");
    // True only when inspect_destination succeeds and the folder that would hold the path is the
    // device folder; a failed inspection counts as false.
    const auto in_device_folder = [](const std::string& path) {
        const auto destination = sys::inspect_destination(path);
        return destination && destination->folder->is_device_folder();
    };
    EXPECT_TRUE(in_device_folder("/dev/x"));
    // A doubled separator still names /dev.
    EXPECT_TRUE(in_device_folder("/dev//x"));
    // Links are followed, so a path through a link to /dev lands in the device folder.
    EXPECT_TRUE(in_device_folder((temp / "devices/x").string()));
    // A dangling link whose target would sit in /dev counts as well, even though the target does
    // not exist.
    EXPECT_TRUE(in_device_folder((temp / "dangling").string()));
    EXPECT_FALSE(in_device_folder((temp / "x").string()));
    EXPECT_FALSE(in_device_folder("/x"));
    // A path whose parent folder is missing does not count.
    EXPECT_FALSE(in_device_folder((temp / "missing/x").string()));

    struct stat devices {};
    struct stat shared_memory {};
    // The remaining checks need /dev/shm to be its own mount; differing st_dev values for /dev and
    // /dev/shm show that, otherwise the test is skipped.
    if (::stat("/dev", &devices) != 0 || ::stat("/dev/shm", &shared_memory) != 0 ||
        devices.st_dev == shared_memory.st_dev) {
        GTEST_SKIP() << "no file system of its own is mounted at /dev/shm here";
    }
    std::filesystem::create_directory_symlink("/dev/shm", temp / "shared");
    // A mount below /dev counts as an ordinary folder, whether it is reached directly or through a
    // link into it.
    EXPECT_FALSE(in_device_folder("/dev/shm/x"));
    EXPECT_FALSE(in_device_folder((temp / "shared/x").string()));
}
