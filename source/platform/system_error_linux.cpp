#include "ostrelx/platform/system_error.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ost::sys {
namespace {

thread_local std::uint32_t thread_last_error = 0;
// A path whose ENOENT may yet turn "file not found" into "path not found": the parent
// is looked at only when the code is asked for. Most failed lookups ask whether a
// file exists and never read the code.
thread_local std::string thread_unchecked_parent_of;

// The errno that a Windows code stands for, to ask the system for its text.
int errno_from_win32_code(std::uint32_t code) {
    if (code & errno_code_bit) return static_cast<int>(code & ~errno_code_bit);
    switch (code) {
        case 0: return 0;
        case error_file_not_found: return ENOENT;
        // "Path not found" is mostly a missing parent directory: "Not a directory" would mislead.
        case error_path_not_found: return ENOENT;
        case error_too_many_open_files: return EMFILE;
        case error_access_denied: return EACCES;
        case error_invalid_handle: return EBADF;
        case error_not_enough_memory: return ENOMEM;
        case error_write_protect: return EROFS;
        case error_sharing_violation: return ETXTBSY;
        case error_file_exists: return EEXIST;
        case error_invalid_parameter: return EINVAL;
        case error_disk_full: return ENOSPC;
        case error_dir_not_empty: return ENOTEMPTY;
        case error_already_exists: return EEXIST;
        case error_filename_too_long: return ENAMETOOLONG;
        case error_io_device: return EIO;
        default: return -1;
    }
}

bool parent_is_missing(const std::string& path) {
    // "a/b/" names the same entry as "a/b": its parent is "a".
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return false;
    const auto slash = path.find_last_of('/', last);
    if (slash == std::string::npos) return false;
    const auto parent_end = path.find_last_not_of('/', slash);
    if (parent_end == std::string::npos) return false;  // the parent is the root
    struct stat info {};
    return ::stat(path.substr(0, parent_end + 1).c_str(), &info) != 0;
}

}  // namespace

std::uint32_t win32_code_from_errno(int error_number, bool exclusive_create) {
    switch (error_number) {
        case 0: return 0;
        case ENOENT: return error_file_not_found;
        case ENOTDIR: return error_path_not_found;
        case EACCES:
        case EPERM:
        case EISDIR: return error_access_denied;
        case EBADF: return error_invalid_handle;
        case ENOMEM: return error_not_enough_memory;
        case EINVAL: return error_invalid_parameter;
        case ENOSPC: return error_disk_full;
        case ENOTEMPTY: return error_dir_not_empty;
        case EEXIST: return exclusive_create ? error_file_exists : error_already_exists;
        case ENAMETOOLONG: return error_filename_too_long;
        case EROFS: return error_write_protect;
        case EMFILE:
        case ENFILE: return error_too_many_open_files;
        case EIO: return error_io_device;
        default: return errno_code_bit | static_cast<std::uint32_t>(error_number);
    }
}

std::uint32_t last_error() {
    if (!thread_unchecked_parent_of.empty()) {
        if (parent_is_missing(thread_unchecked_parent_of)) thread_last_error = error_path_not_found;
        thread_unchecked_parent_of.clear();
    }
    return thread_last_error;
}

void set_last_error(std::uint32_t code) {
    thread_last_error = code;
    thread_unchecked_parent_of.clear();
}

void record_errno(int error_number, const std::string& path, bool exclusive_create) {
    thread_last_error = win32_code_from_errno(error_number, exclusive_create);
    thread_unchecked_parent_of.clear();
    if (error_number == ENOENT && !path.empty()) thread_unchecked_parent_of = path;
}

std::string error_text(std::uint32_t code) {
    if (code == error_sharing_violation)
        return "The process cannot access the file because it is being used by another process.";
    const int error_number = errno_from_win32_code(code);
    if (error_number <= 0) return {};
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

}  // namespace ost::sys
