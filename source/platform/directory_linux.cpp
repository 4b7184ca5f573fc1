#include "ostrelx/platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/strings.h"

namespace ost::sys {
namespace {

// Seconds from 1601-01-01 (where FILETIME counts from) to 1970-01-01.
constexpr std::uint64_t filetime_epoch_offset_seconds = 11644473600ULL;
constexpr std::uint64_t filetime_ticks_per_second = 10000000ULL;

std::uint64_t filetime_from(const timespec& time) {
    const auto seconds = static_cast<std::uint64_t>(static_cast<std::int64_t>(time.tv_sec) +
                                                    static_cast<std::int64_t>(filetime_epoch_offset_seconds));
    return seconds * filetime_ticks_per_second + static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

unsigned char ascii_upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

struct DirectoryCloser {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

struct EntryKind {
    bool is_directory = false;
    bool is_dangling_link = false;
};

// What the entry is, following a link to its target. A link whose target is missing
// or never resolves (a loop) is dangling. An entry gone since it was read, or one
// that cannot be told, counts as a file: opening it reports why.
EntryKind kind_of(int directory_descriptor, const std::string& name, unsigned char type) {
    if (type == DT_DIR) return {true, false};
    if (type != DT_UNKNOWN && type != DT_LNK) return {false, false};
    struct stat info {};
    if (::fstatat(directory_descriptor, name.c_str(), &info, 0) == 0) return {S_ISDIR(info.st_mode), false};
    const int target_error = errno;
    if (target_error != ENOENT && target_error != ENOTDIR && target_error != ELOOP) return {false, false};
    struct stat link_info {};
    const bool is_link = ::fstatat(directory_descriptor, name.c_str(), &link_info, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(link_info.st_mode);
    return {false, is_link};
}

// The length of the well-formed UTF-8 sequence at the start of `text`; 0 when there
// is none.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range the second byte must lie in
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past 0x10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

std::string ascii_upper(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    return folded;
}

// A name as read, with the type readdir gave for it (DT_UNKNOWN when it gave none),
// and its ASCII-upper-cased bytes, which the sort compares first and case twins share.
struct ReadEntry {
    DirectoryEntry entry;
    unsigned char type = DT_UNKNOWN;
    std::string folded;
};

// comes_before_in_listing, with the upper-cased bytes made once per name instead of
// once per comparison.
bool comes_before(const ReadEntry& left, const ReadEntry& right) {
    if (left.folded != right.folded) return left.folded < right.folded;
    return left.entry.name < right.entry.name;
}

// Marks the case twins of a sorted listing. Names that differ only in ASCII case
// share their upper-cased bytes and so lie next to each other in listing order.
void mark_case_twins(std::vector<ReadEntry>& sorted) {
    const auto same_folded = [](const ReadEntry& left, const ReadEntry& right) { return left.folded == right.folded; };
    for (auto group_begin = sorted.begin(); group_begin != sorted.end();) {
        auto group_end = std::next(group_begin);
        while (group_end != sorted.end() && same_folded(*group_begin, *group_end)) ++group_end;
        // A name that is not UTF-8 is left out anyway, twins or not.
        if (std::distance(group_begin, group_end) > 1 && group_begin->entry.problem != NameProblem::not_utf8) {
            // Engine paths are lower case: they reach that spelling when it exists.
            const std::string folded = ascii_lower(group_begin->entry.name);
            auto reached = std::find_if(group_begin, group_end,
                                        [&folded](const ReadEntry& read) { return read.entry.name == folded; });
            if (reached == group_end) reached = group_begin;
            for (auto twin = group_begin; twin != group_end; ++twin) {
                if (twin == reached) continue;
                twin->entry.problem = NameProblem::case_twin;
                twin->entry.reached_name = reached->entry.name;
            }
        }
        group_begin = group_end;
    }
}

}  // namespace

std::optional<FileStatus> file_status(const std::string& os_path) {
    struct stat link_info {};
    if (::lstat(os_path.c_str(), &link_info) != 0) {
        record_errno(errno, os_path);
        return std::nullopt;
    }
    FileStatus status;
    status.is_symbolic_link = S_ISLNK(link_info.st_mode);
    struct stat info = link_info;
    if (status.is_symbolic_link && ::stat(os_path.c_str(), &info) != 0) info = link_info;  // dangling
    status.is_directory = S_ISDIR(info.st_mode);
    status.last_write_time = filetime_from(info.st_mtim);
    return status;
}

namespace {

// file_details of `path`, taken relative to the directory `directory_descriptor`
// (AT_FDCWD: the current directory, or none for an absolute path).
std::optional<FileDetails> details_at(int directory_descriptor, const std::string& path) {
    struct stat info {};
    if (::fstatat(directory_descriptor, path.c_str(), &info, 0) != 0) {
        record_errno(errno, path);
        return std::nullopt;
    }
    FileDetails details;
    details.is_directory = S_ISDIR(info.st_mode);
    details.is_regular = S_ISREG(info.st_mode);
    details.is_socket = S_ISSOCK(info.st_mode);
    details.is_fifo = S_ISFIFO(info.st_mode);
    details.is_character_device = S_ISCHR(info.st_mode);
    details.is_block_device = S_ISBLK(info.st_mode);
    details.size = static_cast<std::uint64_t>(info.st_size);
    details.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    // The mode bits alone cannot tell: access lists, capabilities and security
    // modules have their say in what an open may do.
    details.is_readable =
        details.is_regular && ::faccessat(directory_descriptor, path.c_str(), R_OK, AT_EACCESS) == 0;
    return details;
}

}  // namespace

std::optional<FileDetails> file_details(const std::string& os_path) { return details_at(AT_FDCWD, os_path); }

OpenDirectory::OpenDirectory(const std::string& os_path) {
    do {
        descriptor_ = ::open(os_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) record_errno(errno, os_path);
}

OpenDirectory::~OpenDirectory() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<FileDetails> OpenDirectory::details_of(const std::string& name) const {
    // A name with a separator, or an empty one, is no entry of this directory.
    if (!is_open() || name.empty() || name.find('/') != std::string::npos) {
        set_last_error(error_invalid_parameter);
        return std::nullopt;
    }
    return details_at(descriptor_, name);
}

bool is_symbolic_link(const std::string& os_path) {
    struct stat info {};
    if (::lstat(os_path.c_str(), &info) != 0) {
        record_errno(errno, os_path);
        return false;
    }
    return S_ISLNK(info.st_mode);
}

bool comes_before_in_listing(std::string_view left, std::string_view right) {
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char a = ascii_upper(static_cast<unsigned char>(left[i]));
        const unsigned char b = ascii_upper(static_cast<unsigned char>(right[i]));
        if (a != b) return a < b;
    }
    if (left.size() != right.size()) return left.size() < right.size();
    return left < right;  // std::string_view compares bytes as unsigned
}

bool list_directory(const std::string& os_directory, std::string_view pattern, std::vector<DirectoryEntry>& entries) {
    const std::string directory = os_directory.empty() ? std::string(".") : os_directory;
    std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(directory.c_str()));
    if (!stream) {
        record_errno(errno, directory);
        return false;
    }
    // Every name is read first: whether a name is a case twin depends on the whole
    // directory, not only on the names the pattern lets through.
    std::vector<ReadEntry> found;
    for (;;) {
        errno = 0;  // readdir tells the end from a failure only through errno
        const dirent* entry = ::readdir(stream.get());
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
        ReadEntry& read = found.emplace_back();
        read.entry.name = name;
        read.type = entry->d_type;
        read.folded = ascii_upper(name);
        if (!is_valid_utf8(name)) read.entry.problem = NameProblem::not_utf8;
    }
    if (errno != 0) {
        record_errno(errno, directory);
        return false;
    }
    std::sort(found.begin(), found.end(), comes_before);
    mark_case_twins(found);

    const std::string folded_pattern = ascii_lower(pattern);
    const int descriptor = ::dirfd(stream.get());
    for (ReadEntry& read : found) {
        DirectoryEntry& listed = read.entry;
        if (!wildcard_match(ascii_lower(listed.name), folded_pattern)) continue;
        const EntryKind kind = kind_of(descriptor, listed.name, read.type);
        listed.is_directory = kind.is_directory;
        if (kind.is_dangling_link && listed.problem == NameProblem::none) listed.problem = NameProblem::dangling_link;
        entries.push_back(std::move(listed));
    }
    return true;
}

bool is_valid_utf8(std::string_view name) {
    while (!name.empty()) {
        // ASCII, nearly every byte of a path, needs none of the sequence rules.
        if (static_cast<unsigned char>(name.front()) < 0x80) {
            name.remove_prefix(1);
            continue;
        }
        const std::size_t length = utf8_sequence_length(name);
        if (length == 0) return false;
        name.remove_prefix(length);
    }
    return true;
}

namespace {

// Whether the well-formed sequence at the start of `text`, `length` bytes long, is a
// control character: C0 and DEL in one byte, C1 (U+0080 to U+009F) in two.
bool is_control_character(std::string_view text, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (length == 1) return lead < 0x20 || lead == 0x7F;
    return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
}

// `text` with every byte that is not part of a well-formed UTF-8 sequence, and with
// `controls` every byte of a control character, written as \xHH.
std::string escape_bytes(std::string_view text, bool controls) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        // A byte that starts no sequence goes alone; a control character whole.
        const std::size_t taken = length > 0 ? length : 1;
        if (length > 0 && !(controls && is_control_character(text, length))) {
            escaped.append(text.substr(0, taken));
        } else {
            for (const char c : text.substr(0, taken)) {
                const auto byte = static_cast<unsigned char>(c);
                escaped += "\\x";
                escaped += digits[byte >> 4];
                escaped += digits[byte & 0x0F];
            }
        }
        text.remove_prefix(taken);
    }
    return escaped;
}

}  // namespace

std::string escape_invalid_utf8(std::string_view text) { return escape_bytes(text, false); }

std::string escape_for_display(std::string_view text) { return escape_bytes(text, true); }

bool remove_empty_directory(const std::string& os_path) {
    if (::rmdir(os_path.c_str()) != 0) {
        record_errno(errno, os_path);
        return false;
    }
    note_entry_changed(os_path);
    forget_directory_listing(os_path);
    return true;
}

}  // namespace ost::sys
