#include "ostrelx/platform/file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrelx/platform/confined_directory.h"
#include "ostrelx/platform/system_error.h"

namespace ost::sys {
namespace {

// The largest transfer handed to one pread/pwrite; the loops do the rest.
constexpr std::size_t max_transfer = std::size_t{1} << 30;
constexpr std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

bool reads(std::uint32_t access) { return (access & generic_read) != 0; }
bool writes(std::uint32_t access) { return (access & generic_write) != 0; }

// The process's open files with their access and share numbers, standing in for
// the share modes that Windows keeps for every open handle.
class ShareTable {
public:
    using FileId = FileIdentity;

    // Records an open of `file` in `entry` (0 for an open that takes no part in
    // sharing); false when an earlier open of the file refuses it.
    bool add(FileId file, std::uint32_t access, std::uint32_t share_mode, std::uint64_t& entry) {
        entry = 0;
        // Like Windows, an open that neither reads nor writes shares with everyone.
        if (!reads(access) && !writes(access)) return true;
        std::lock_guard lock(mutex_);
        for (const auto& [id, open] : entries_) {
            if (open.file == file && !compatible(open, access, share_mode)) return false;
        }
        entry = ++last_entry_;
        entries_.emplace(entry, Open{file, access, share_mode});
        return true;
    }

    // Whether an open of `file` keeps others from writing it, so that Windows would
    // refuse to replace the file while that open lasts.
    bool refuses_replacement(FileId file) {
        std::lock_guard lock(mutex_);
        for (const auto& [id, open] : entries_) {
            if (open.file == file && !(open.share_mode & (file_share_write | file_share_delete))) return true;
        }
        return false;
    }

    void remove(std::uint64_t entry) {
        if (entry == 0) return;
        std::lock_guard lock(mutex_);
        entries_.erase(entry);
    }

private:
    struct Open {
        FileId file;
        std::uint32_t access;
        std::uint32_t share_mode;
    };

    // Windows refuses an open when either side wants to do what the other does not share.
    static bool compatible(const Open& earlier, std::uint32_t access, std::uint32_t share_mode) {
        if (!reads(earlier.access) && !writes(earlier.access)) return true;
        if (reads(access) && !(earlier.share_mode & file_share_read)) return false;
        if (writes(access) && !(earlier.share_mode & file_share_write)) return false;
        if (reads(earlier.access) && !(share_mode & file_share_read)) return false;
        if (writes(earlier.access) && !(share_mode & file_share_write)) return false;
        return true;
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Open> entries_;
    std::uint64_t last_entry_ = 0;
};

ShareTable& share_table() {
    static ShareTable table;
    return table;
}

FileIdentity identity_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The part of `path` up to and including its last '/'; empty for a bare name.
std::string folder_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder that a destination's files are made in, as the system calls take it: a
// destination's path is taken from the current folder (the folder part of the path
// leading there), a name in a folder held open from that folder alone.
struct Folder {
    int descriptor = AT_FDCWD;
    std::string prefix;  // what comes before a file's name in the calls: the path's folder part, or nothing
    std::string key;     // what this process knows the folder by: the prefix, or the open folder's identity
};

// openat, taken again when a signal interrupts it: a descriptor, or -1 with errno set.
int open_in_folder(int folder, const std::string& name, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::openat(folder, name.c_str(), flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

Folder folder_of(const DestinationInfo& destination) {
    if (destination.folder == nullptr) {
        std::string prefix = folder_prefix(destination.path);
        return {AT_FDCWD, prefix, prefix};
    }
    // A path never starts with a zero byte, so the two kinds of key never meet.
    std::string key(1, '\0');
    struct stat info {};
    const int descriptor = destination.folder->descriptor();
    if (::fstat(descriptor, &info) == 0) key += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    return {descriptor, std::string(), std::move(key)};
}

// The folder of a destination as the system calls name it: its path, or the folder
// held open itself.
const char* folder_name_in_calls(const Folder& folder) { return folder.prefix.empty() ? "." : folder.prefix.c_str(); }

// Whether a close of a file made in `folder` can report a failed write, as this
// process found when it first looked at the folder for abandoned temporary files;
// true for a folder it has not looked at.
bool folder_close_may_report_failures(const Folder& folder);

// Bits that no other run is likely to pick at the same moment: a key drawn once per
// process from the system, mixed with a count of the names made so far (a run that
// writes many files asks the system once, not once per file).
std::uint64_t random_bits() {
    static const std::uint64_t key = [] {
        std::uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
            timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                   static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(now.tv_sec);
        }
        return bits;
    }();
    static std::atomic<std::uint64_t> count{0};
    // splitmix64: every count gives other bits, spread over the whole word.
    std::uint64_t bits = key + (count.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    return bits ^ (bits >> 31);
}

std::string random_suffix() {
    std::uint64_t bits = random_bits();
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (char& digit : text) {
        digit = digits[bits & 0xF];
        bits >>= 4;
    }
    return text;
}

// The name a temporary file beside `destination` starts from: the destination's own
// name, cut short enough that the whole name stays within the system's limit, and
// never inside a UTF-8 character.
std::string temporary_stem(const std::string& destination) {
    constexpr std::size_t longest_stem = 200;
    std::string stem = destination.substr(folder_prefix(destination).size());
    if (stem.size() > longest_stem) {
        std::size_t cut = longest_stem;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return stem;
}

constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t random_digits = 16;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The start that every temporary file for `destination` has, the folder included.
std::string temporary_prefix(const std::string& destination) {
    return folder_prefix(destination) + "." + temporary_stem(destination) + ".";
}

// Writes all of `data`, at `offset` when one is given, else where the descriptor
// stands (a stream that takes bytes in order); false with errno set when the system
// refuses. A write that takes nothing counts as a full disk, so it is never spun on.
bool write_all(int descriptor, std::span<const std::byte> data, std::optional<std::uint64_t> offset,
               std::size_t& transferred) {
    transferred = 0;
    while (transferred < data.size()) {
        const std::size_t want = std::min(data.size() - transferred, max_transfer);
        const ssize_t put =
            offset ? ::pwrite(descriptor, data.data() + transferred, want, static_cast<off_t>(*offset + transferred))
                   : ::write(descriptor, data.data() + transferred, want);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        transferred += static_cast<std::size_t>(put);
    }
    return true;
}

int lock_waiting(int descriptor, int operation) {
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether `path` in `folder` still names the file open at `descriptor`.
bool still_named(int descriptor, const Folder& folder, const std::string& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(descriptor, &open_file) == 0 &&
           ::fstatat(folder.descriptor, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           identity_of(open_file) == identity_of(named);
}

// Closes a descriptor unless it is handed on.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int descriptor) : descriptor_(descriptor) {}
    ~DescriptorGuard() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

// The extended attributes of a file by name, each value as the system keeps it. The
// file's access-control list is one of them (system.posix_acl_access).
using Attributes = std::map<std::string, std::string>;

// The attribute that gives a program file its capabilities. Any write of the file
// drops it (the system clears it as it clears set-user-id bits), so new bytes never
// take it over.
constexpr std::string_view capabilities_attribute = "security.capability";

// Fills `bytes` through `call` (a list or get call of the attribute functions, asked
// first for the size): false with errno set when it fails. A list or value that grows
// between the two calls fails with ERANGE, and is asked again.
template <class Call>
bool read_sized(const Call& call, std::string& bytes) {
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) return false;
        bytes.resize(static_cast<std::size_t>(size));
        const ssize_t got = call(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

// Every extended attribute of a file but its capabilities: of the file open at
// `descriptor`, or else of the one that `path` names (a link there is not followed).
// None on a file system that keeps none; nothing when they cannot be read (errno
// tells why).
std::optional<Attributes> read_attributes(int descriptor, const std::string& path) {
    const auto list = [&](char* names, std::size_t size) {
        return descriptor >= 0 ? ::flistxattr(descriptor, names, size) : ::llistxattr(path.c_str(), names, size);
    };
    std::string names;
    if (!read_sized(list, names)) {
        if (errno == ENOTSUP) return Attributes{};
        return std::nullopt;
    }
    Attributes attributes;
    for (std::size_t start = 0; start < names.size();) {
        std::size_t end = names.find('\0', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == capabilities_attribute) continue;
        const auto get = [&](char* value, std::size_t size) {
            return descriptor >= 0 ? ::fgetxattr(descriptor, name.c_str(), value, size)
                                   : ::lgetxattr(path.c_str(), name.c_str(), value, size);
        };
        std::string value;
        if (!read_sized(get, value)) {
            if (errno == ENODATA) continue;  // removed since the list was read
            return std::nullopt;
        }
        attributes.emplace(std::move(name), std::move(value));
    }
    return attributes;
}

// The path through which the attributes of the existing `destination` are read. No
// call reads them by a name in an open folder, so for a folder held open the name is
// taken below the folder's own link in /proc.
std::string attribute_path(const DestinationInfo& destination) {
    if (destination.folder == nullptr) return destination.path;
    return "/proc/self/fd/" + std::to_string(destination.folder->descriptor()) + "/" + destination.path;
}

// Makes the extended attributes of the new file open at `descriptor` those of the
// file it replaces: the missing ones set, those that differ set anew, and those that
// the old file has not (such as an access-control list that the folder's default
// list gave the new file) removed. False, with errno set, when the system refuses
// any of it or the new file's attributes are not the old ones afterwards.
bool keep_attributes(int descriptor, const DestinationInfo& replaced) {
    const std::optional<Attributes> wanted = read_attributes(-1, attribute_path(replaced));
    const std::optional<Attributes> present = read_attributes(descriptor, {});
    if (!wanted || !present) return false;
    if (*present == *wanted) return true;
    for (const auto& [name, value] : *present) {
        if (!wanted->contains(name) && ::fremovexattr(descriptor, name.c_str()) != 0) return false;
    }
    for (const auto& [name, value] : *wanted) {
        const auto found = present->find(name);
        if (found != present->end() && found->second == value) continue;
        if (::fsetxattr(descriptor, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    const std::optional<Attributes> after = read_attributes(descriptor, {});
    if (!after) return false;
    if (*after == *wanted) return true;
    errno = EPERM;
    return false;
}

// Gives the new file open at `descriptor` (described by `made`) the owner, group,
// permissions and extended attributes of the file it replaces, so that a replace
// changes nobody's access to it. The order matters: a change of owner clears the
// set-id bits that the permissions then set, and a change of permissions rewrites the
// mask of an access-control list that the attributes then set. The system may refuse
// a plain user another user's file or a group that it is not in, drop a
// set-group-id bit without a word, or refuse an attribute: false, with errno set,
// when anything is not the old file's afterwards.
bool keep_identity(int descriptor, const struct stat& made, const DestinationInfo& replaced) {
    const auto owner = static_cast<uid_t>(replaced.owner);
    const auto group = static_cast<gid_t>(replaced.group);
    const auto permissions = static_cast<mode_t>(replaced.permissions);
    if ((made.st_uid != owner || made.st_gid != group) && ::fchown(descriptor, owner, group) != 0) return false;
    if (::fchmod(descriptor, permissions) != 0 || !keep_attributes(descriptor, replaced)) return false;
    struct stat kept {};
    if (::fstat(descriptor, &kept) != 0) return false;
    if (kept.st_uid == owner && kept.st_gid == group && (kept.st_mode & 07777) == permissions) return true;
    errno = EPERM;
    return false;
}

struct OpenPlan {
    int flags = O_CLOEXEC | O_NOCTTY;
    bool truncate = false;
    bool exclusive = false;
    bool regular_only = false;  // anything but a regular file fails with 5, else only a directory does
};

// The open(2) flags for the Windows numbers; false for numbers Windows refuses.
bool plan_open(std::uint32_t create_mode, std::uint32_t access, OpenPlan& plan) {
    switch (create_mode) {
        case create_new:
            plan.flags |= O_CREAT | O_EXCL;
            plan.exclusive = true;
            break;
        case create_always:
            plan.flags |= O_CREAT;
            plan.truncate = true;
            break;
        case open_existing: break;
        case open_always: plan.flags |= O_CREAT; break;
        case truncate_existing:
            if (!writes(access)) return false;
            plan.truncate = true;
            break;
        default: return false;
    }
    // Emptying the file needs a writable descriptor, whatever the access asks
    // for; read_at and write_at still hold the caller to its access.
    const bool writable = writes(access) || plan.truncate;
    plan.flags |= !writable ? O_RDONLY : reads(access) ? O_RDWR : O_WRONLY;
    // Without it, opening a named pipe would wait for a partner.
    plan.flags |= O_NONBLOCK;
    return true;
}

// A file opened and entered in the share-mode table.
struct Opened {
    int descriptor = -1;
    std::uint64_t share_entry = 0;
    std::uint64_t size_at_open = 0;
};

// Opens `path` in `folder` as `plan` says, for `access` shared as `share_mode`: the
// share check comes before the file is emptied, so an open that Windows would refuse
// leaves the bytes of the file alone. Nothing on failure, the last error telling why.
std::optional<Opened> open_planned(int folder, const std::string& path, const OpenPlan& plan, std::uint32_t access,
                                   std::uint32_t share_mode) {
    const int descriptor = open_in_folder(folder, path, plan.flags, 0666);
    if (descriptor < 0) {
        record_errno(errno, path, plan.exclusive);
        return std::nullopt;
    }
    DescriptorGuard guard(descriptor);

    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        record_errno(errno, path);
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode) || (plan.regular_only && !S_ISREG(info.st_mode))) {
        set_last_error(error_access_denied);
        return std::nullopt;
    }
    // Reads and writes wait as usual from here on. A regular file never blocks
    // either way, so only other kinds (a named pipe, a device) need the change.
    if (!S_ISREG(info.st_mode)) {
        const int status = ::fcntl(descriptor, F_GETFL);
        if (status < 0 || ::fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
            record_errno(errno, path);
            return std::nullopt;
        }
    }

    Opened opened;
    if (!share_table().add(identity_of(info), access, share_mode, opened.share_entry)) {
        set_last_error(error_sharing_violation);
        return std::nullopt;
    }
    if (plan.truncate && info.st_size != 0 && ::ftruncate(descriptor, 0) != 0) {
        record_errno(errno, path);
        share_table().remove(opened.share_entry);
        return std::nullopt;
    }
    opened.descriptor = guard.release();
    opened.size_at_open = plan.truncate ? 0 : static_cast<std::uint64_t>(info.st_size);
    return opened;
}

}  // namespace

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      access_(std::exchange(other.access_, 0)),
      share_entry_(std::exchange(other.share_entry_, 0)),
      size_at_open_(std::exchange(other.size_at_open_, 0)),
      stream_(std::exchange(other.stream_, false)),
      stream_position_(std::exchange(other.stream_position_, 0)),
      close_may_report_failures_(std::exchange(other.close_may_report_failures_, true)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        access_ = std::exchange(other.access_, 0);
        share_entry_ = std::exchange(other.share_entry_, 0);
        size_at_open_ = std::exchange(other.size_at_open_, 0);
        stream_ = std::exchange(other.stream_, false);
        stream_position_ = std::exchange(other.stream_position_, 0);
        close_may_report_failures_ = std::exchange(other.close_may_report_failures_, true);
    }
    return *this;
}

File::~File() { close(); }

bool File::open(const std::string& path, std::uint32_t create_mode, std::uint32_t access, std::uint32_t share_mode) {
    close();
    OpenPlan plan;
    if (!plan_open(create_mode, access, plan)) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    const std::optional<Opened> opened = open_planned(AT_FDCWD, path, plan, access, share_mode);
    if (!opened) return false;
    descriptor_ = opened->descriptor;
    access_ = access;
    share_entry_ = opened->share_entry;
    size_at_open_ = opened->size_at_open;
    return true;
}

bool File::create_beside(const DestinationInfo& destination, std::string& created) {
    close();
    // Who may use the file as a plain write would leave it: an existing file keeps its
    // own owner, group, permissions and attributes, a new one gets 0666 less the umask
    // (open applies it), belongs to the process and takes what its folder gives.
    const DestinationInfo* kept = nullptr;
    if (destination.exists) {
        if (share_table().refuses_replacement(destination.identity)) {
            set_last_error(error_sharing_violation);
            return false;
        }
        if (destination.kind == Destination::file) kept = &destination;
    }

    const Folder folder = folder_of(destination);
    const std::string prefix = temporary_prefix(destination.path);
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string name = prefix + random_suffix() + std::string(temporary_suffix);
        const int descriptor =
            open_in_folder(folder.descriptor, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOCTTY, 0666);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            record_errno(errno, name, true);
            return false;
        }
        DescriptorGuard guard(descriptor);
        // Locked before anything else is done with it. A run cleaning up abandoned
        // temporary files may have taken the lock first and removed the name in the
        // meantime: then this file is lost to us, and another name is tried. The
        // file has only the one name made here, so it is still named exactly when
        // it still has a link: the look at the open file tells, no lookup of the name.
        if (lock_waiting(descriptor, LOCK_EX) != 0) {
            record_errno(errno, name);
            ::unlinkat(folder.descriptor, name.c_str(), 0);
            return false;
        }
        struct stat info {};
        if (::fstat(descriptor, &info) != 0 || info.st_nlink == 0) continue;
        if (kept != nullptr && !keep_identity(descriptor, info, *kept)) {
            // The old file keeps all of it when written in place, which a refusal
            // with 5 tells the caller; a disk that is full stays the failure it is.
            const int error = errno == ENOSPC || errno == EDQUOT ? errno : EACCES;
            ::unlinkat(folder.descriptor, name.c_str(), 0);
            record_errno(error, name);
            return false;
        }
        std::uint64_t entry = 0;
        share_table().add(identity_of(info), generic_read | generic_write, file_share_read, entry);
        descriptor_ = guard.release();
        access_ = generic_read | generic_write;
        share_entry_ = entry;
        close_may_report_failures_ = folder_close_may_report_failures(folder);
        created = name;
        return true;
    }
    set_last_error(error_file_exists);
    return false;
}

bool File::open_stream(const DestinationInfo& destination) {
    close();
    // In a folder held open no link is followed: inspect_destination followed those
    // of a path already, and the stream is what stands at the name.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (destination.folder != nullptr ? O_NOFOLLOW : 0);
    const int folder = folder_of(destination).descriptor;
    const std::string& path = destination.path;
    const int descriptor = open_in_folder(folder, path, flags);
    if (descriptor < 0) {
        record_errno(errno, path);
        return false;
    }
    descriptor_ = descriptor;
    access_ = generic_write;
    stream_ = true;
    return true;
}

bool File::open_in_place(const DestinationInfo& destination) {
    close();
    OpenPlan plan;
    plan.flags |= O_WRONLY | O_NONBLOCK | (destination.named ? O_NOFOLLOW : 0);
    plan.truncate = true;
    plan.regular_only = true;  // something else may have been put there since the look
    const std::optional<Opened> opened =
        open_planned(folder_of(destination).descriptor, destination.path, plan, generic_write, file_share_read);
    if (!opened) return false;
    descriptor_ = opened->descriptor;
    access_ = generic_write;
    share_entry_ = opened->share_entry;
    return true;
}

void File::close() {
    if (descriptor_ < 0) return;
    share_table().remove(std::exchange(share_entry_, 0));
    // Linux frees the descriptor even when close reports an error, so no retry.
    ::close(std::exchange(descriptor_, -1));
    access_ = 0;
    size_at_open_ = 0;
    stream_ = false;
    stream_position_ = 0;
    close_may_report_failures_ = true;
}

bool File::read_at(std::uint64_t offset, std::span<std::byte> buffer, std::size_t& transferred) {
    transferred = 0;
    if (!is_open()) {
        set_last_error(error_invalid_handle);
        return false;
    }
    if (!reads(access_)) {
        set_last_error(error_access_denied);
        return false;
    }
    if (offset > max_offset || buffer.size() > max_offset - offset) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    while (transferred < buffer.size()) {
        const std::size_t want = std::min(buffer.size() - transferred, max_transfer);
        const ssize_t got = ::pread(descriptor_, buffer.data() + transferred, want,
                                    static_cast<off_t>(offset + transferred));
        if (got < 0) {
            if (errno == EINTR) continue;
            record_errno(errno);
            return false;
        }
        if (got == 0) break;  // the end of the file
        transferred += static_cast<std::size_t>(got);
    }
    return true;
}

bool File::write_at(std::uint64_t offset, std::span<const std::byte> data, std::size_t& transferred) {
    transferred = 0;
    if (!is_open()) {
        set_last_error(error_invalid_handle);
        return false;
    }
    if (!writes(access_)) {
        set_last_error(error_access_denied);
        return false;
    }
    if (offset > max_offset || data.size() > max_offset - offset) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (stream_) return write_to_stream(offset, data, transferred);
    const bool written = write_all(descriptor_, data, offset, transferred);
    if (!written) record_errno(errno);
    return written;
}

bool File::write_to_stream(std::uint64_t offset, std::span<const std::byte> data, std::size_t& transferred) {
    if (offset < stream_position_) {  // a stream cannot go back
        set_last_error(error_invalid_parameter);
        return false;
    }
    static constexpr std::array<std::byte, 4096> zeros{};
    while (stream_position_ < offset) {
        const auto gap = static_cast<std::size_t>(std::min<std::uint64_t>(offset - stream_position_, zeros.size()));
        std::size_t put = 0;
        const bool written = write_all(descriptor_, std::span(zeros).first(gap), std::nullopt, put);
        stream_position_ += put;
        if (!written) {
            record_errno(errno);
            return false;
        }
    }
    const bool written = write_all(descriptor_, data, std::nullopt, transferred);
    stream_position_ += transferred;
    if (!written) record_errno(errno);
    return written;
}

bool File::sync() {
    if (!is_open()) {
        set_last_error(error_invalid_handle);
        return false;
    }
    int result;
    do {
        result = ::fdatasync(descriptor_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) record_errno(errno);
    return result == 0;
}

bool File::flush() {
    if (!is_open()) {
        set_last_error(error_invalid_handle);
        return false;
    }
    if (!close_may_report_failures_) return true;
    const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || ::close(copy) != 0) {
        record_errno(errno);
        return false;
    }
    return true;
}

bool File::size(std::uint64_t& bytes) const {
    if (!is_open()) {
        set_last_error(error_invalid_handle);
        return false;
    }
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) {
        record_errno(errno);
        return false;
    }
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        record_errno(errno, path);
        return std::nullopt;
    }
    return identity_of(info);
}

namespace {

// Fills in what `info` tells of a destination that exists.
void describe(const struct stat& info, DestinationInfo& destination) {
    destination.exists = true;
    destination.identity = identity_of(info);
    destination.owner = static_cast<std::uint32_t>(info.st_uid);
    destination.group = static_cast<std::uint32_t>(info.st_gid);
    if (S_ISREG(info.st_mode)) {
        destination.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
    } else {
        destination.kind = S_ISDIR(info.st_mode)    ? Destination::folder
                           : S_ISSOCK(info.st_mode) ? Destination::socket
                                                    : Destination::stream;
    }
}

// What the system reaches at `path` where the text of the links on the way is no path
// to it: a link of /proc to a pipe or a socket reads "pipe:[N]", and one to a file
// that was deleted, made without a name (O_TMPFILE) or lives in memory (memfd) reads
// as a name that is gone ("/tmp/x (deleted)", "/memfd:x (deleted)") or names
// another file. An open of the link itself still reaches the pipe or the file
// (/dev/stdout, /dev/fd/3), so the destination is the link; such a file has no name
// that a finished file could take. Nothing when the system reaches nothing there.
std::optional<DestinationInfo> reached_only_by_the_system(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    DestinationInfo destination;
    destination.path = path;
    describe(info, destination);
    destination.named = !S_ISREG(info.st_mode);
    return destination;
}

// Whether the file that the walk through the links' texts found is the one that the
// system reaches at `path`.
bool the_system_reaches(const std::string& path, const FileIdentity& found) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || identity_of(info) == found;
}

}  // namespace

std::optional<DestinationInfo> inspect_destination(const std::string& path) {
    constexpr int most_links = 40;  // as the kernel allows on one lookup
    DestinationInfo destination;
    destination.path = path;
    for (int hop = 0; hop <= most_links; ++hop) {
        struct stat info {};
        if (::lstat(destination.path.c_str(), &info) != 0) {
            if (hop > 0) {
                if (auto reached = reached_only_by_the_system(path)) return reached;
            }
            return destination;  // nothing there yet
        }
        if (!S_ISLNK(info.st_mode)) {
            describe(info, destination);
            if (hop > 0 && !the_system_reaches(path, destination.identity)) {
                if (auto reached = reached_only_by_the_system(path)) return reached;
            }
            return destination;
        }
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(destination.path.c_str(), target.data(), target.size());
        if (length < 0) {
            record_errno(errno, destination.path);
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) == target.size()) {  // the link grew meanwhile
            set_last_error(error_filename_too_long);
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(length));
        destination.path = target.starts_with('/') ? target : folder_prefix(destination.path) + target;
    }
    record_errno(ELOOP, path);
    return std::nullopt;
}

std::optional<DestinationInfo> inspect_destination_in(ConfinedDirectory& folder, const std::string& name) {
    DestinationInfo destination;
    destination.path = name;
    destination.folder = &folder;
    struct stat info {};
    if (::fstatat(folder.descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return destination;  // nothing there yet
        record_errno(errno, name);
        return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) describe(info, destination);
    return destination;
}

bool is_temporary_file_name(std::string_view name) {
    // "." stem "." digits ".tmp", the stem at least one character long.
    constexpr std::size_t tail = 1 + random_digits + temporary_suffix.size();
    if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(temporary_suffix)) return false;
    const std::string_view digits = name.substr(name.size() - temporary_suffix.size() - random_digits, random_digits);
    return name[name.size() - tail] == '.' && std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

namespace {

// Whether closing a file on the file system of the open folder `folder` can report a
// write that failed. Only file systems with a step of their own at each close do (a
// network disk writes back then); ext2/3/4 and tmpfs have none, so their close never
// tells what the writes did not. Unknown ones count as reporting.
bool close_may_report_failures_in(DIR* folder) {
    constexpr decltype(statfs::f_type) ext_magic = 0xEF53;
    constexpr decltype(statfs::f_type) tmpfs_magic = 0x01021994;
    struct statfs info {};
    if (::fstatfs(::dirfd(folder), &info) != 0) return true;
    return info.f_type != ext_magic && info.f_type != tmpfs_magic;
}

// What this process learnt of each folder when it first looked: the temporary names
// it held (less those dealt with since), and whether a close there can report a
// failed write. Bounded like the listing cache: when full, it starts afresh, and a
// folder is then read again.
class AbandonedNames {
public:
    static AbandonedNames& instance() {
        static AbandonedNames* const names = new AbandonedNames();  // lives to the very end of the process
        return *names;
    }

    // Takes out the names of `folder` that start with `name_start` and are
    // `name_length` long, reading the folder first if this process has not read it
    // yet. Other names stay for the writers of their own destinations.
    std::vector<std::string> take(const Folder& folder, std::string_view name_start, std::size_t name_length) {
        std::lock_guard lock(mutex_);
        auto found = folders_.find(folder.key);
        if (found == folders_.end()) {
            if (folders_.size() >= max_folders) folders_.clear();
            found = folders_.emplace(folder.key, first_look_at(folder)).first;
        }
        std::vector<std::string>& names = found->second.temporary_names;
        std::vector<std::string> taken;
        std::erase_if(names, [&](std::string& name) {
            if (name.size() != name_length || !name.starts_with(name_start)) return false;
            taken.push_back(std::move(name));
            return true;
        });
        return taken;
    }

    // Whether a close in `folder` can report a failed write, as the first look found;
    // true for a folder not looked at.
    bool close_may_report_failures(const Folder& folder) {
        std::lock_guard lock(mutex_);
        const auto found = folders_.find(folder.key);
        return found == folders_.end() || found->second.close_may_report_failures;
    }

private:
    static constexpr std::size_t max_folders = 4096;

    struct Look {
        std::vector<std::string> temporary_names;
        bool close_may_report_failures = true;
    };

    static Look first_look_at(const Folder& folder) {
        Look looked;
        // Read through a descriptor of its own, so a folder held open keeps its place.
        const int descriptor =
            ::openat(folder.descriptor, folder_name_in_calls(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return looked;
        DIR* const listing = ::fdopendir(descriptor);
        if (listing == nullptr) {
            ::close(descriptor);
            return looked;
        }
        looked.close_may_report_failures = close_may_report_failures_in(listing);
        while (const dirent* entry = ::readdir(listing)) {
            if (is_temporary_file_name(entry->d_name)) looked.temporary_names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
        return looked;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Look> folders_;
};

bool folder_close_may_report_failures(const Folder& folder) {
    return AbandonedNames::instance().close_may_report_failures(folder);
}

}  // namespace

std::vector<std::string> remove_abandoned_temporary_files(const DestinationInfo& destination) {
    const Folder folder = folder_of(destination);
    const std::string name_start = temporary_prefix(destination.path).substr(folder.prefix.size());
    // The stem may have been cut: only the full form of this destination's names counts
    // (".a." also starts the names of a destination "a.b").
    const std::size_t name_length = name_start.size() + random_digits + temporary_suffix.size();
    std::vector<std::string> abandoned;
    for (const std::string& name : AbandonedNames::instance().take(folder, name_start, name_length))
        abandoned.push_back(folder.prefix + name);
    std::vector<std::string> removed;
    for (const std::string& path : abandoned) {
        // Not blocking: a named pipe under such a name must not hold the run up.
        const int descriptor =
            ::openat(folder.descriptor, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (descriptor < 0) continue;
        const DescriptorGuard guard(descriptor);
        struct stat info {};
        if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A live writer holds the lock; a killed one took it along.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) continue;
        if (still_named(descriptor, folder, path) && ::unlinkat(folder.descriptor, path.c_str(), 0) == 0) {
            removed.push_back(path);
        }
    }
    return removed;
}

bool replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    record_errno(errno, to);
    return false;
}

namespace {

// Whether `self` may open the existing file at `destination` for writing; false with
// the system's error when it may not.
bool may_write(const DestinationInfo& destination, uid_t self) {
    // The owner's own write bit answers for the owner (no access list entry overrides
    // it), so a user's own files need no call of their own.
    if (destination.owner == self && (destination.permissions & S_IWUSR) != 0) return true;
    const int flags = AT_EACCESS | (destination.folder != nullptr ? AT_SYMLINK_NOFOLLOW : 0);
    if (::faccessat(folder_of(destination).descriptor, destination.path.c_str(), W_OK, flags) == 0) return true;
    // Anything else (the file gone meanwhile, a read-only disk) is left to the write.
    if (errno != EACCES && errno != EPERM) return true;
    record_errno(errno, destination.path);
    return false;
}

// Whether `self` may rename a file over the existing `destination`, as far as its
// folder's sticky bit goes.
bool rename_may_replace(const DestinationInfo& destination, uid_t self) {
    if (self == 0 || destination.owner == self) return true;
    const Folder folder = folder_of(destination);
    struct stat info {};
    if (::fstatat(folder.descriptor, folder_name_in_calls(folder), &info, 0) != 0) {
        return true;  // the rename tells what is wrong
    }
    return (info.st_mode & S_ISVTX) == 0 || info.st_uid == self;
}

// Whether the existing `destination` is a mount point: a file mounted over a name of
// its folder, as a container's bind mount of one file is. No rename replaces it (the
// system refuses with EBUSY). Where the system tells no mount, a file on another
// device than its folder is one; a bind mount from the same device then shows only
// when the rename is refused.
bool is_mount_point(const DestinationInfo& destination) {
    const Folder folder = folder_of(destination);
    struct statx file {};
    struct statx parent {};
    if (::statx(folder.descriptor, destination.path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0 ||
        ::statx(folder.descriptor, folder_name_in_calls(folder), 0, STATX_MNT_ID, &parent) != 0) {
        return false;  // the open tells what is wrong
    }
    if ((file.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0) return file.stx_mnt_id != parent.stx_mnt_id;
    return file.stx_dev_major != parent.stx_dev_major || file.stx_dev_minor != parent.stx_dev_minor;
}

}  // namespace

Rewrite how_to_rewrite(const DestinationInfo& destination) {
    if (!destination.named) return Rewrite::in_place;  // the open through the link tells what is refused
    const uid_t self = ::geteuid();
    if (!may_write(destination, self)) return Rewrite::refused;
    if (is_mount_point(destination)) return Rewrite::in_place;
    return rename_may_replace(destination, self) ? Rewrite::replace : Rewrite::in_place;
}

bool replace_met_a_mount_point() { return last_error() == (errno_code_bit | EBUSY); }

std::optional<OutputLanding> output_landing(const std::string& path) {
    const std::optional<DestinationInfo> destination = inspect_destination(path);
    if (!destination) return std::nullopt;
    OutputLanding landing;
    if (destination->exists) {
        landing.exists = true;
        landing.file = destination->identity;
        return landing;
    }
    const std::string prefix = folder_prefix(destination->path);
    const std::optional<FileIdentity> folder = file_identity(prefix.empty() ? "." : prefix);
    if (!folder) return std::nullopt;
    landing.folder = *folder;
    landing.name = destination->path.substr(prefix.size());
    return landing;
}

bool is_device_folder(const std::string& folder) {
    constexpr std::string_view devices = "/dev";
    char* real = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (real == nullptr) return false;
    const std::string real_path(real);
    std::free(real);
    if (real_path != devices && !real_path.starts_with(std::string(devices) + "/")) return false;
    // The path alone would take in what is mounted below the folder (/dev/shm, /dev/mqueue).
    struct stat found {};
    struct stat device_folder {};
    return ::stat(real_path.c_str(), &found) == 0 && ::stat(std::string(devices).c_str(), &device_folder) == 0 &&
           found.st_dev == device_folder.st_dev;
}

bool is_standard_output(const DestinationInfo& destination) {
    if (!destination.exists) return false;
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0) return false;  // closed: nothing to mix with
    return identity_of(output) == destination.identity && !S_ISCHR(output.st_mode);
}

}  // namespace ost::sys
