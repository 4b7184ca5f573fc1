#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Files opened the way the engine asks for them: with the Windows creation
// disposition, access and share numbers that the engine's interfaces carry.
// Failures record their Windows code as the calling thread's last error
// (ostrelx/platform/system_error.h).
namespace ost::sys {

// Creation dispositions.
inline constexpr std::uint32_t create_new = 1;         // fails with 80 when the file exists
inline constexpr std::uint32_t create_always = 2;      // creates, or empties an existing file
inline constexpr std::uint32_t open_existing = 3;      // fails with 2 when the file is missing
inline constexpr std::uint32_t open_always = 4;        // opens, or creates a missing file
inline constexpr std::uint32_t truncate_existing = 5;  // empties an existing file; needs write access

// Access.
inline constexpr std::uint32_t generic_read = 0x80000000;
inline constexpr std::uint32_t generic_write = 0x40000000;

// Share modes: what other opens of the same file may do while this one is open.
inline constexpr std::uint32_t file_share_read = 1;
inline constexpr std::uint32_t file_share_write = 2;
inline constexpr std::uint32_t file_share_delete = 4;

// Which file on disk a path leads to: every path that reaches the same file, through
// links or in another spelling, gives the same identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed; nothing when it cannot be
// found (the last error tells why).
std::optional<FileIdentity> file_identity(const std::string& path);

// Whether an open File of this process keeps others from writing `file`, so that
// Windows would refuse to replace the file while that open lasts.
bool open_file_refuses_replacement(const FileIdentity& file);

// An open file. Closing it (or destroying it) closes the descriptor and takes it
// out of the process's share-mode table.
//
// Linux has no share modes, so the process keeps its own table of open files by
// device and inode with their access and share numbers. An open that Windows would
// refuse because of another open File of this process fails with
// error_sharing_violation (0x20), and leaves an existing file's bytes untouched.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens `path`, whose bytes go to the system as they are. Returns false and
    // leaves the File closed on failure; a directory fails with 5, an unknown
    // creation disposition with 87.
    bool open(const std::string& path, std::uint32_t create_mode, std::uint32_t access, std::uint32_t share_mode);
    // The opens of an output (ostrelx/platform/output_placement.h), each of a name in
    // the open folder `folder`. A link at the name is followed only when
    // `through_link` is set (a link of /proc whose text is no path to its file), and
    // what is opened must be the file `expected` that the output looked at: anything
    // else (put there since) fails with 5.
    //
    // Opens the regular file for writing and empties it, as a plain write of it does:
    // for a file that no file made beside it can replace. Not whole-or-nothing, and the
    // file keeps its identity (owner, group, permissions, attributes, hard links).
    // Fails with 0x20 when this process holds the file open without sharing writing.
    bool open_in_place(int folder, const std::string& name, bool through_link, const FileIdentity& expected);
    // Opens a device or a named pipe for writing as a stream: every write goes on where
    // the last one ended (a gap left before an offset is filled with zeros; going back
    // fails with 87). Waits for a reader of a pipe, as any writer of one does.
    bool open_stream(int folder, const std::string& name, bool through_link, const FileIdentity& expected);
    // Takes over `descriptor`, a regular file that an output has just made and holds
    // open for reading and writing, shared for reading. `close_may_report_failures`
    // tells whether its file system can report a failed write only at a close (see
    // flush).
    void adopt_made_file(int descriptor, const FileIdentity& identity, bool close_may_report_failures);
    void close();

    bool is_open() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }

    // Reads at `offset` until `buffer` is full or the file ends; `transferred`
    // tells how many bytes arrived, also on failure. Needs read access (else 5).
    bool read_at(std::uint64_t offset, std::span<std::byte> buffer, std::size_t& transferred);
    // Writes all of `data` at `offset`, or fails; `transferred` tells how many bytes
    // were written. Needs write access (else 5). A disk that takes nothing more fails with 112.
    bool write_at(std::uint64_t offset, std::span<const std::byte> data, std::size_t& transferred);
    // The file's size in bytes.
    bool size(std::uint64_t& bytes) const;
    // The size the file had when it was opened (0 once emptied or made), known from
    // the look the open takes anyway: a reader of a file that nobody changes needs
    // no second stat.
    std::uint64_t size_at_open() const { return size_at_open_; }
    // The file that the open reached, known from the same look: a reader that must
    // later tell whether another path names this file needs no look of its own.
    const std::optional<FileIdentity>& identity() const { return identity_; }
    // Whether that file is a regular file, not a named pipe or a device: a reader that
    // wants the bytes of a file, and never to wait for a writer, knows it from the same look.
    bool is_regular() const { return regular_; }
    // Waits until the file's bytes are on the disk.
    bool sync();
    // Collects the write failures that a file system reports only when a file is
    // closed (a network disk writes back then), keeping this file open: a copy of the
    // descriptor is closed instead. A file made for an output in a folder whose
    // file system has no such step (ext2/3/4, tmpfs: their close tells nothing)
    // needs no copy closed.
    bool flush();

private:
    bool write_to_stream(std::uint64_t offset, std::span<const std::byte> data, std::size_t& transferred);

    int descriptor_ = -1;
    std::uint32_t access_ = 0;
    std::uint64_t share_entry_ = 0;  // this open's entry in the share-mode table, 0 for none
    std::uint64_t size_at_open_ = 0;
    std::optional<FileIdentity> identity_;
    bool regular_ = false;
    bool stream_ = false;
    std::uint64_t stream_position_ = 0;  // bytes written so far to a stream
    bool close_may_report_failures_ = true;
};

}  // namespace ost::sys
