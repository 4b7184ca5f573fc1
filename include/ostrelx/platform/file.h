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

class ConfinedDirectory;  // ostrelx/platform/confined_directory.h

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

// What stands at a path that a program is about to write, links followed.
enum class Destination {
    file,    // nothing yet, or a regular file: it can be replaced by a finished file
    stream,  // a device or a named pipe: bytes can only be written into it as it stands
    folder,  // a directory: no file can take its place
    socket,  // a socket: no file can take its place
};

// A destination as one look at it finds it: the symbolic links of its last component
// followed (a chain longer than the system allows fails with the system's error),
// what stands there, and for a file that exists its identity, owner and permissions.
// A link whose text is no path to what it leads to (the links of /proc and /dev/fd to
// pipes and sockets, and to files that were deleted, made without a name or live in
// memory) leads where the system takes it: the destination is then the path given,
// which an open follows to the pipe, device or file.
struct DestinationInfo {
    std::string path;  // the file that an open of the path given would reach; its name in `folder`
    Destination kind = Destination::file;
    bool exists = false;
    FileIdentity identity;         // when it exists
    std::uint32_t permissions = 0;  // when it exists as a regular file
    std::uint32_t owner = 0;        // user and group, when it exists
    std::uint32_t group = 0;
    // False for a file that only a link of /proc reaches (`path` is then that link):
    // it has no name that a finished file could take, and is written in place.
    bool named = true;
    // The folder held open that `path` is one name in (inspect_destination_in), or
    // null for a path. Every file of the output is then made, renamed and removed
    // in that folder alone, and no link is followed there. Not owned: it stays open as
    // long as the output is written.
    ConfinedDirectory* folder = nullptr;
};
std::optional<DestinationInfo> inspect_destination(const std::string& path);
// What stands at `name`, one name in the folder held open, for an output made in that
// folder. A link there is not followed: it counts as nothing there, so the finished
// file takes the link's place and never reaches what the link points to.
std::optional<DestinationInfo> inspect_destination_in(ConfinedDirectory& folder, const std::string& name);

// Whether `name` (a name without its folder) has the form of the temporary files that
// File::create_beside makes: "." + a stem + "." + 16 hex digits + ".tmp".
bool is_temporary_file_name(std::string_view name);

// Removes the temporary files that File::create_beside made for `destination` and
// whose writer is gone: a writer holds its temporary file locked for as long as it
// lives, so the lock of a killed run is released with it, and a live writer's file
// is left alone. A folder is read once per process: its temporary names are kept, and
// each later writer there tries those of its own destination (a run that writes a
// thousand files into one folder would otherwise read it a thousand times). A file
// that a killed run leaves after that first look is removed by a later run. Failures
// are ignored; nothing depends on the cleaning. Returns the paths removed (the names,
// in a folder held open).
std::vector<std::string> remove_abandoned_temporary_files(const DestinationInfo& destination);

// Gives `from` the name `to` in one step, replacing a file of that name: anyone who
// opens `to` finds either the old file or the new one, never a mix.
bool replace_file(const std::string& from, const std::string& to);

// How a regular file that exists at `destination` is written so that what a plain
// write of it would do holds:
//   replace:  by a finished file renamed over it;
//   in_place: written in place, for a file that no file renamed over it can replace:
//             one that only a link of /proc reaches, one that is a mount point (a
//             file mounted over the name, as a container's bind mount of one file),
//             or one in a folder with the sticky bit (as /tmp) that lets this process
//             write it but not replace it (only the owner of the file or of the
//             folder may);
//   refused:  not at all, since this process may not write the file, as a plain write
//             would find (a rename would pass whatever the file's own permissions
//             say); the last error then tells why (5).
// A folder that takes no new file shows only when the finished file is made.
enum class Rewrite { replace, in_place, refused };
Rewrite how_to_rewrite(const DestinationInfo& destination);

// Whether the last replace_file or ConfinedDirectory::replace of this thread failed
// because its destination is a mount point, which no rename replaces (a bind mount
// that how_to_rewrite could not tell from an ordinary file): its bytes can still be
// written in place.
bool replace_met_a_mount_point();

// Whether `destination` is the open file that this process's standard output writes
// to (the same device and inode as descriptor 1): output bytes there would be mixed
// with the program's messages. A character device (/dev/null, a terminal) keeps
// nothing for anyone to read back as a file, and does not count.
bool is_standard_output(const DestinationInfo& destination);

// Whether `folder` (links followed) is the system's folder of devices, or a folder of
// the same file system below it: where a name such as /dev/stderr or /dev/fd/3 leads
// and where a program makes no file of its own (root could, and would leave a stray
// file among the devices). A file system mounted below it, as /dev/shm is, is an
// ordinary folder that users write. False when the folder cannot be found: an open
// there tells why.
bool is_device_folder(const std::string& folder);

// Where an output written to a path lands: the file there, links followed as an
// output follows them, or for a file not made yet the folder it would be made in and
// its name there. Two outputs, or an output and an input, are one file exactly when
// their landings are equal (an input exists: its identity is compared with the
// landing's `file`).
struct OutputLanding {
    bool exists = false;
    FileIdentity file;    // when it exists
    FileIdentity folder;  // when it does not: the folder it would be made in
    std::string name;     // and its name there
    bool operator==(const OutputLanding& other) const {
        return exists == other.exists && (exists ? file == other.file : folder == other.folder && name == other.name);
    }
};
// Nothing when the path leads nowhere that a file could be made (the last error tells why).
std::optional<OutputLanding> output_landing(const std::string& path);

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
    // Creates a new, empty file with a name of its own in the folder of `destination`
    // and opens it for reading and writing, shared for reading; `created` receives its
    // path (its name, in a folder held open). The name is hidden (it starts with '.')
    // and ends in ".tmp". The file gets what a plain write of `destination` would
    // leave to decide who may use it: the owner, group, permissions and extended
    // attributes (the access-control list among them) of the existing destination,
    // else 0666 less the umask, the process's own owner and group, and what the
    // folder gives a new file. A program file's capabilities are never taken over: a
    // write of the file drops them too. Fails with 0x20 when this process holds
    // `destination` open without sharing writing (replacing the file would pull it
    // from under that open); with 5 when the folder takes no new file, or when the
    // system does not let the process give the new file all of the old one's owner,
    // group, permissions and attributes (root may give any owner; others only their
    // own, and a group they belong to): either way the old file is to be written in
    // place. Fails with the system's error for any other reason, a full disk among
    // them. The file is locked (flock) while it is open, which tells other runs that
    // its writer is alive. `destination` is as inspect_destination or
    // inspect_destination_in found it a moment ago.
    bool create_beside(const DestinationInfo& destination, std::string& created);
    // Opens the existing regular file `destination` for writing and empties it, as a
    // plain write of it does: for a file that no file made beside it can replace.
    // Not whole-or-nothing, and the file keeps its identity (owner, group,
    // permissions, attributes, hard links). A link at the name is not followed (the
    // look at the destination followed the links of a path already); a file that only
    // a link of /proc reaches is opened through that link. Fails with 0x20 when this
    // process holds the file open without sharing writing, and with 5 when no regular
    // file stands there.
    bool open_in_place(const DestinationInfo& destination);
    // Opens `destination`, a device or a named pipe, for writing as a stream: every
    // write goes on where the last one ended (a gap left before an offset is filled
    // with zeros; going back fails with 87). Waits for a reader of a pipe, as any
    // writer of one does.
    bool open_stream(const DestinationInfo& destination);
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
    // Waits until the file's bytes are on the disk.
    bool sync();
    // Collects the write failures that a file system reports only when a file is
    // closed (a network disk writes back then), keeping this file open: a copy of the
    // descriptor is closed instead. A file made by create_beside in a folder whose
    // file system has no such step (ext2/3/4, tmpfs: their close tells nothing)
    // needs no copy closed.
    bool flush();

private:
    bool write_to_stream(std::uint64_t offset, std::span<const std::byte> data, std::size_t& transferred);

    int descriptor_ = -1;
    std::uint32_t access_ = 0;
    std::uint64_t share_entry_ = 0;  // this open's entry in the share-mode table, 0 for none
    std::uint64_t size_at_open_ = 0;
    bool stream_ = false;
    std::uint64_t stream_position_ = 0;  // bytes written so far to a stream
    bool close_may_report_failures_ = true;
};

}  // namespace ost::sys
