#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/output_placement.h"

// The calls that the output code makes on names in folders it holds open, shared by
// the walk of a path, the output that it leads to and the changes made at a path.
// Private to the platform layer.
namespace ost::sys::held_folder {

// What a look at a name asks of the system.
inline constexpr unsigned look_mask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_MNT_ID;

// How often one name is looked at again when it keeps changing between two looks.
inline constexpr int most_looks = 8;

inline FileIdentity identity_of(const struct statx& info) {
    return {static_cast<std::uint64_t>(::makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino};
}

inline FileIdentity identity_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// statx of `name` in `folder`, taken again when a signal interrupts it.
inline bool look_at(int folder, const char* name, int flags, struct statx& info) {
    int result;
    do {
        result = ::statx(folder, name, flags, look_mask, &info);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// openat of `name` in `folder`, taken again when a signal interrupts it.
inline int open_in(int folder, const char* name, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::openat(folder, name, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

inline int open_in(int folder, const std::string& name, int flags, mode_t mode = 0) {
    return open_in(folder, name.c_str(), flags, mode);
}

// The system's own link to the open file `descriptor`, for a call that takes a path.
inline std::string descriptor_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// The path of `name` in the open folder `folder` through the system's own link to the
// folder, for a call that takes no folder (the attribute calls by name, a message).
inline std::string path_in(int folder, const std::string& name) { return descriptor_path(folder) + "/" + name; }

// The folder part of a path, up to and with its last '/'; empty for a name alone.
inline std::string folder_part(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Tells `observer`, when there is one, that `step` about `name` in `folder` comes next.
inline void tell(OutputStepObserver* observer, OutputStep step, int folder, const std::string& name) {
    if (observer != nullptr) observer->before(step, folder, name);
}

}  // namespace ost::sys::held_folder
