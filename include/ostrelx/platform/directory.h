#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/platform/file.h"

// The few file and directory operations the disk file system needs. Paths are
// operating-system paths (ost::sys::host_path makes them from engine paths). A
// failure records its Windows code as the calling thread's last error
// (ostrelx/platform/system_error.h): 2 or 3 mean "not found".
namespace ost::sys {

struct FileStatus {
    bool is_directory = false;
    bool is_symbolic_link = false;  // the path itself is a link (the rest describes its target)
    // Windows FILETIME of the last write: 100 ns ticks since 1601-01-01 UTC.
    std::uint64_t last_write_time = 0;
};

// What the path names, following symbolic links. Nothing when it cannot be found
// (a dangling link counts as found, and describes the link itself).
std::optional<FileStatus> file_status(const std::string& os_path);

// What one stat of a path tells, links followed: enough to enter a file into a
// bundle without opening it.
struct FileDetails {
    bool is_directory = false;
    bool is_regular = false;  // a plain file: no directory, device, pipe or socket
    bool is_socket = false;   // a socket, which no open can read
    bool is_fifo = false;     // a named pipe, whose open or read waits for a writer
    // A device: its size tells nothing of what a read gives (none at all, or no end),
    // and an open of it may act on the device (a terminal, a tape).
    bool is_character_device = false;
    bool is_block_device = false;
    // For a plain file: whether this process may open it for reading.
    bool is_readable = false;
    std::uint64_t size = 0;
    FileIdentity identity;
};

// The details of what the path names, links followed. Nothing when that cannot be
// found (a dangling link included); the last error tells why.
std::optional<FileDetails> file_details(const std::string& os_path);

// A directory held open to look at the files in it by name: the system then finds one
// name in it instead of walking a whole path. A directory that cannot be opened
// leaves the object closed, and every look fails.
class OpenDirectory {
public:
    explicit OpenDirectory(const std::string& os_path);
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    bool is_open() const { return descriptor_ >= 0; }

    // file_details of the entry `name` (one name, no separator) of this directory,
    // links followed. Nothing when it cannot be found; the last error tells why.
    std::optional<FileDetails> details_of(const std::string& name) const;

private:
    int descriptor_ = -1;
};

// Whether the path itself is a symbolic link; false when it does not exist.
bool is_symbolic_link(const std::string& os_path);

// Why a name in a listing cannot be used. A walk leaves such an entry out and says
// why, rather than failing later on it or losing it without a word.
enum class NameProblem {
    none,
    dangling_link,  // a symbolic link whose target is missing or never resolves
    case_twin,      // differs only in ASCII case from another name of the directory
    not_utf8,       // the name's bytes are not well-formed UTF-8
};

struct DirectoryEntry {
    std::string name;
    bool is_directory = false;  // a link to a directory counts as a directory
    NameProblem problem = NameProblem::none;
    // For a case twin: the name of its directory that engine paths reach instead.
    std::string reached_name;
};

// The order listings come in: names compared by their ASCII-upper-cased bytes, then
// by their raw bytes (so '_' sorts after the letters).
bool comes_before_in_listing(std::string_view left, std::string_view right);

// Appends the entries of a directory that match `pattern` (ost::wildcard_match with
// '*' and '?'), sorted in listing order. "." and ".." are left out, and so are names
// holding '\', which no engine path can address. Returns false when the directory
// cannot be read.
//
// The match ignores ASCII case, as the Windows file search does: engine patterns
// arrive lower-cased ("*.xml") while names on disk keep the case they were made in.
//
// Entries that cannot be used are listed with their problem, so every caller can
// tell the user which file is left out. Of names that differ only in case, engine
// paths (lower case) reach one, just as host_path resolves them: the all-lower-case
// spelling when the directory has it, else the first in listing order. Each other
// one is a case twin, so what a walk reads through an engine path is always the
// file of the name it kept.
bool list_directory(const std::string& os_directory, std::string_view pattern, std::vector<DirectoryEntry>& entries);

// Whether `name` is well-formed UTF-8: no stray or missing continuation bytes,
// overlong forms, surrogates or values past 0x10FFFF.
bool is_valid_utf8(std::string_view name);

// `text` with each byte that is not part of a well-formed UTF-8 sequence written as
// \xHH (upper-case digits), so a message can show any name.
std::string escape_invalid_utf8(std::string_view text);

// escape_invalid_utf8, with the bytes of control characters (U+0000 to U+001F,
// U+007F to U+009F) written as \xHH too: a name read from a file then reaches the
// terminal as text, and can neither start a line of its own nor send the terminal
// an escape sequence. Any other text comes back unchanged.
std::string escape_for_display(std::string_view text);

// Removes an empty directory. (Folders are made and files removed with their paths
// walked as outputs' paths are: ostrelx/platform/path_changes.h.)
bool remove_empty_directory(const std::string& os_path);

}  // namespace ost::sys
