#include "ostrelx/platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Whether the entry is a directory, following a link to its target. A dangling
// link, or an entry gone since it was read, counts as a file.
bool entry_is_directory(int directory_descriptor, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
    struct stat info {};
    if (::fstatat(directory_descriptor, entry.d_name, &info, 0) != 0) return false;
    return S_ISDIR(info.st_mode);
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
    const std::string folded_pattern = ascii_lower(pattern);
    std::vector<DirectoryEntry> found;
    for (;;) {
        errno = 0;  // readdir tells the end from a failure only through errno
        const dirent* entry = ::readdir(stream.get());
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
        if (!wildcard_match(ascii_lower(name), folded_pattern)) continue;
        found.push_back({std::string(name), entry_is_directory(::dirfd(stream.get()), *entry)});
    }
    if (errno != 0) {
        record_errno(errno, directory);
        return false;
    }
    std::sort(found.begin(), found.end(), [](const DirectoryEntry& left, const DirectoryEntry& right) {
        return comes_before_in_listing(left.name, right.name);
    });
    entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}

bool make_directory(const std::string& os_path) {
    if (::mkdir(os_path.c_str(), 0777) != 0) {
        record_errno(errno, os_path);
        return false;
    }
    note_entry_changed(os_path);
    return true;
}

bool remove_file(const std::string& os_path) {
    if (::unlink(os_path.c_str()) != 0) {
        record_errno(errno, os_path);
        return false;
    }
    note_entry_changed(os_path);
    return true;
}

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
