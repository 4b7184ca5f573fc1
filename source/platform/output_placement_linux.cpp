#include "ostrelx/platform/output_placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrelx/platform/confined_directory.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/path_walk.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/platform/unique_descriptor.h"
#include "held_folder_calls.h"

namespace ost::sys {
using namespace held_folder;

namespace {

}  // namespace

// ---------------------------------------------------------------------------------
// The folder held open

struct OutputFolder::Facts {
    FileIdentity identity;
    std::int64_t birth_seconds = 0;  // when the system tells
    std::uint32_t birth_nanoseconds = 0;
    std::uint32_t owner = 0;
    std::uint32_t mode = 0;
    std::optional<std::uint64_t> mount_id;
};

OutputFolder::OutputFolder(int descriptor) : descriptor_(descriptor) {}

OutputFolder::~OutputFolder() = default;

std::shared_ptr<OutputFolder> OutputFolder::adopt(int descriptor) {
    return std::shared_ptr<OutputFolder>(new OutputFolder(descriptor));
}

std::shared_ptr<OutputFolder> OutputFolder::copy_of(const ConfinedDirectory& directory) {
    const int descriptor = ::fcntl(directory.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        record_errno(errno);
        return nullptr;
    }
    return std::shared_ptr<OutputFolder>(new OutputFolder(descriptor));
}

const OutputFolder::Facts& OutputFolder::facts() const {
    if (!facts_) {
        facts_ = std::make_unique<Facts>();
        struct statx info {};
        if (::statx(descriptor(), "", AT_EMPTY_PATH, look_mask | STATX_BTIME, &info) == 0) {
            facts_->identity = identity_of(info);
            if ((info.stx_mask & STATX_BTIME) != 0) {
                facts_->birth_seconds = info.stx_btime.tv_sec;
                facts_->birth_nanoseconds = info.stx_btime.tv_nsec;
            }
            facts_->owner = info.stx_uid;
            facts_->mode = info.stx_mode;
            if ((info.stx_mask & STATX_MNT_ID) != 0) facts_->mount_id = info.stx_mnt_id;
        }
    }
    return *facts_;
}

FileIdentity OutputFolder::identity() const { return facts().identity; }
std::pair<std::int64_t, std::uint32_t> OutputFolder::birth() const {
    return {facts().birth_seconds, facts().birth_nanoseconds};
}
std::uint32_t OutputFolder::owner() const { return facts().owner; }
bool OutputFolder::is_sticky() const { return (facts().mode & S_ISVTX) != 0; }
bool OutputFolder::is_shared_and_sticky() const { return is_sticky() && (facts().mode & S_IWOTH) != 0; }
bool OutputFolder::is_sticky_for_its_group() const { return is_sticky() && (facts().mode & S_IWGRP) != 0; }
std::optional<std::uint64_t> OutputFolder::mount_id() const { return facts().mount_id; }

bool OutputFolder::is_device_folder() const {
    constexpr std::string_view devices = "/dev";
    std::array<char, 4096> text{};
    const std::string link = descriptor_path(descriptor());
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) == text.size()) return false;
    const std::string_view real(text.data(), static_cast<std::size_t>(length));
    if (real != devices && !real.starts_with(std::string(devices) + "/")) return false;
    // The path alone would take in what is mounted below the folder (/dev/shm, /dev/mqueue).
    struct stat device_folder {};
    return ::stat(std::string(devices).c_str(), &device_folder) == 0 &&
           identity().device == static_cast<std::uint64_t>(device_folder.st_dev);
}

void OutputFolder::move_above(int number) {
    const int moved = ::fcntl(descriptor(), F_DUPFD_CLOEXEC, number + 1);
    if (moved >= 0) descriptor_.reset(moved);
}

// ---------------------------------------------------------------------------------
// The look

std::optional<DestinationInfo> inspect_destination(const std::string& path, OutputStepObserver* observer) {
    return walk_output_path(path, observer);
}

std::optional<DestinationInfo> inspect_destination_beside(std::shared_ptr<OutputFolder> folder,
                                                          const std::string& name, const std::string& path) {
    return walk_from(std::move(folder), name, path, nullptr);
}

std::optional<DestinationInfo> inspect_destination_in(const ConfinedDirectory& directory, const std::string& name,
                                                      OutputStepObserver* observer) {
    std::shared_ptr<OutputFolder> folder = directory.output_folder();
    if (!folder) return std::nullopt;
    std::optional<DestinationInfo> destination = look_without_following(std::move(folder), name);
    if (destination) destination->observer = observer;
    return destination;
}

bool is_standard_output(const DestinationInfo& destination) {
    if (!destination.exists) return false;
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0) return false;  // closed: nothing to mix with
    return identity_of(output) == destination.identity && !S_ISCHR(output.st_mode);
}

// ---------------------------------------------------------------------------------
// The decision

namespace {

PlacementDecision refused(std::string reason, std::uint32_t error = 0) {
    return {Placement::refused, std::move(reason), error};
}

PlacementDecision written(Placement placement) { return {placement, {}, 0}; }

// Whether this process may open the existing file for writing; false with the
// system's error when it may not.
bool may_write(const DestinationInfo& destination, std::uint32_t self) {
    // The owner's own write bit answers for the owner (no access list entry overrides
    // it), so a user's own files need no call of their own.
    if (destination.owner == self && (destination.permissions & S_IWUSR) != 0) return true;
    const int flags = AT_EACCESS | (destination.through_link ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::faccessat(destination.folder->descriptor(), destination.name.c_str(), W_OK, flags) == 0) return true;
    // Anything else (the file gone meanwhile, a read-only disk) is left to the write.
    if (errno != EACCES && errno != EPERM) return true;
    record_errno(errno, destination.name);
    return false;
}

// Whether the file is a mount point: a file mounted over a name of its folder, as a
// container's bind mount of one file is. No rename replaces it (the system refuses
// with EBUSY). Where the system tells no mount, a file on another device than its
// folder is one; a bind mount from the same device then shows only when the rename
// is refused.
bool is_mount_point(const DestinationInfo& destination) {
    const OutputFolder& folder = *destination.folder;
    if (destination.mount_id && folder.mount_id()) return *destination.mount_id != *folder.mount_id();
    return destination.identity.device != folder.identity().device;
}

// Whether this process may rename a file over the existing destination, as far as its
// folder's sticky bit goes: only the owner of the file or of the folder may.
bool rename_may_replace(const DestinationInfo& destination, std::uint32_t self) {
    if (self == 0 || destination.owner == self) return true;
    return !destination.folder->is_sticky() || destination.folder->owner() == self;
}

}  // namespace

PlacementDecision decide_placement(const DestinationInfo& destination) {
    if (!destination.refusal.empty()) return refused(destination.refusal);
    switch (destination.kind) {
        case Destination::folder: return refused("a folder of that name is in the way", error_access_denied);
        case Destination::socket: return refused("a socket of that name is in the way", error_access_denied);
        case Destination::stream:
            if (is_standard_output(destination)) return refused(std::string(standard_output_refusal));
            if (std::string planted = planted_file_refusal(destination); !planted.empty()) return refused(planted);
            return written(Placement::stream);
        case Destination::file: break;
    }
    if (!destination.exists) return written(Placement::replace);
    if (is_standard_output(destination)) return refused(std::string(standard_output_refusal));
    // The open through the descriptor's link tells what is refused.
    if (destination.through_link) return written(Placement::in_place);
    if (std::string planted = planted_file_refusal(destination); !planted.empty()) return refused(planted);
    const auto self = static_cast<std::uint32_t>(::geteuid());
    if (!may_write(destination, self)) return refused({});
    if (is_mount_point(destination)) return written(Placement::in_place);
    return written(rename_may_replace(destination, self) ? Placement::replace : Placement::in_place);
}

// ---------------------------------------------------------------------------------
// Temporary files

namespace {

// Whether `name` in `folder` is the file `identity`, no link followed.
bool name_holds(int folder, const std::string& name, const FileIdentity& identity) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(now) == identity;
}

constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t random_digits = 16;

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
    std::string text(random_digits, '0');
    for (char& digit : text) {
        digit = digits[bits & 0xF];
        bits >>= 4;
    }
    return text;
}

// The start of every temporary file's name for the destination `name`: its own name,
// cut short enough that the whole name stays within the system's limit, and never
// inside a UTF-8 character.
std::string temporary_prefix(const std::string& name) {
    constexpr std::size_t longest_stem = 200;
    std::string stem = name;
    if (stem.size() > longest_stem) {
        std::size_t cut = longest_stem;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return "." + stem + ".";
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int lock_waiting(int descriptor, int operation) {
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether closing a file on the file system of the open folder can report a write
// that failed. Only file systems with a step of their own at each close do (a network
// disk writes back then); ext2/3/4 and tmpfs have none, so their close never tells
// what the writes did not. Unknown ones count as reporting.
bool close_may_report_failures_in(int folder) {
    constexpr decltype(statfs::f_type) ext_magic = 0xEF53;
    constexpr decltype(statfs::f_type) tmpfs_magic = 0x01021994;
    struct statfs info {};
    if (::fstatfs(folder, &info) != 0) return true;
    return info.f_type != ext_magic && info.f_type != tmpfs_magic;
}

// Whether the open folder gives new files an access-control list of their own (a
// default list); true when that cannot be told.
bool folder_gives_new_files_an_access_list(int folder) {
    const ssize_t size = ::fgetxattr(folder, "system.posix_acl_default", nullptr, 0);
    return size > 0 || (size < 0 && errno != ENODATA && errno != ENOTSUP);
}

// What this process learnt of each folder when it first looked: the temporary names
// it held (less those dealt with since), whether a close there can report a failed
// write, and whether it gives new files an access list. Bounded: when full, it starts
// afresh, and a folder is then read again.
class FolderRecords {
public:
    static FolderRecords& instance() {
        static FolderRecords* const records = new FolderRecords();  // lives to the very end of the process
        return *records;
    }

    // Takes out the names of `folder` that start with `name_start` and are
    // `name_length` long, reading the folder first if this process has not read it
    // yet. Other names stay for the writers of their own destinations.
    std::vector<std::string> take(const OutputFolder& folder, std::string_view name_start, std::size_t name_length) {
        std::lock_guard lock(mutex_);
        std::vector<std::string>& names = look_of(folder).temporary_names;
        std::vector<std::string> taken;
        std::erase_if(names, [&](std::string& name) {
            if (name.size() != name_length || !name.starts_with(name_start)) return false;
            taken.push_back(std::move(name));
            return true;
        });
        return taken;
    }

    bool close_may_report_failures(const OutputFolder& folder) {
        std::lock_guard lock(mutex_);
        return look_of(folder).close_may_report_failures;
    }

    bool gives_new_files_an_access_list(const OutputFolder& folder) {
        std::lock_guard lock(mutex_);
        return look_of(folder).gives_new_files_an_access_list;
    }

private:
    static constexpr std::size_t max_folders = 4096;

    struct Look {
        std::vector<std::string> temporary_names;
        bool close_may_report_failures = true;
        bool gives_new_files_an_access_list = true;
    };

    // A folder by its identity and the moment it was made: a folder made anew may take
    // the inode of one removed.
    struct Key {
        FileIdentity identity;
        std::pair<std::int64_t, std::uint32_t> birth;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<std::uint64_t>()(key.identity.device * 0x9E3779B97F4A7C15ull ^ key.identity.inode ^
                                              static_cast<std::uint64_t>(key.birth.first) << 20 ^ key.birth.second);
        }
    };

    Look& look_of(const OutputFolder& folder) {
        const Key key{folder.identity(), folder.birth()};
        auto found = folders_.find(key);
        if (found == folders_.end()) {
            if (folders_.size() >= max_folders) folders_.clear();
            found = folders_.emplace(key, first_look_at(folder.descriptor())).first;
        }
        return found->second;
    }

    static Look first_look_at(int folder) {
        Look looked;
        looked.close_may_report_failures = close_may_report_failures_in(folder);
        looked.gives_new_files_an_access_list = folder_gives_new_files_an_access_list(folder);
        // Read through a descriptor of its own, so the folder held open keeps its place.
        const int descriptor = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return looked;
        DIR* const listing = ::fdopendir(descriptor);
        if (listing == nullptr) {
            ::close(descriptor);
            return looked;
        }
        while (const dirent* entry = ::readdir(listing)) {
            if (is_temporary_file_name(entry->d_name)) looked.temporary_names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
        return looked;
    }

    std::mutex mutex_;
    std::unordered_map<Key, Look, KeyHash> folders_;
};

// Removes the temporary files that earlier writers of `name` made in `folder` and
// left behind when they were killed: a writer holds its temporary file locked for as
// long as it lives, so the lock of a killed run is released with it, and a live
// writer's file is left alone. A folder is read once per process: its temporary names
// are kept, and each later writer there tries those of its own destination (a run that
// writes a thousand files into one folder would otherwise read it a thousand times).
// Failures are ignored; nothing depends on the cleaning. Returns the names removed.
std::vector<std::string> remove_abandoned_temporary_files(const OutputFolder& folder, const std::string& name) {
    std::vector<std::string> removed;
    const std::string name_start = temporary_prefix(name);
    // The stem may have been cut: only the full form of this destination's names counts
    // (".a." also starts the names of a destination "a.b").
    const std::size_t name_length = name_start.size() + random_digits + temporary_suffix.size();
    for (const std::string& abandoned : FolderRecords::instance().take(folder, name_start, name_length)) {
        // Not blocking: a named pipe under such a name must not hold the run up.
        const UniqueDescriptor descriptor(
            open_in(folder.descriptor(), abandoned, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
        if (!descriptor.is_open()) continue;
        struct stat open_file {};
        if (::fstat(descriptor.get(), &open_file) != 0 || !S_ISREG(open_file.st_mode)) continue;
        // A live writer holds the lock; a killed one took it along.
        if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (name_holds(folder.descriptor(), abandoned, identity_of(open_file)) &&
            ::unlinkat(folder.descriptor(), abandoned.c_str(), 0) == 0) {
            removed.push_back(abandoned);
        }
    }
    return removed;
}

// The extended attributes of a file by name, each value as the system keeps it. The
// file's access-control list is one of them (system.posix_acl_access).
using Attributes = std::map<std::string, std::string>;

// The attribute that gives a program file its capabilities. Any write of the file
// drops it (the system clears it as it clears set-user-id bits), so new bytes never
// take it over.
constexpr std::string_view capabilities_attribute = "security.capability";

// Fills `bytes` through `call` (a list or get call of the attribute functions): first
// into room for the common case, then asked for the size. False with errno set when it
// fails. A list or value that grows between the two calls fails with ERANGE, and is
// asked again.
template <class Call>
bool read_sized(const Call& call, std::string& bytes) {
    constexpr std::size_t first_room = 1024;
    bytes.resize(first_room);
    const ssize_t first = call(bytes.data(), bytes.size());
    if (first >= 0) {
        bytes.resize(static_cast<std::size_t>(first));
        return true;
    }
    if (errno != ERANGE) return false;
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
// `descriptor`, or else of the one that `path` leads to (a system link of /proc/self/fd
// to a file held open without reading).
// None on a file system that keeps none; nothing when they cannot be read (errno
// tells why).
std::optional<Attributes> read_attributes(int descriptor, const std::string& path) {
    const auto list = [&](char* names, std::size_t size) {
        return descriptor >= 0 ? ::flistxattr(descriptor, names, size) : ::listxattr(path.c_str(), names, size);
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
                                   : ::getxattr(path.c_str(), name.c_str(), value, size);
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

// Makes the extended attributes of the new file open at `descriptor` those of the
// file it replaces (`wanted`): the missing ones set, those that differ set anew, and
// those that the old file has not (such as an access-control list that the folder's
// default list gave the new file) removed. False, with errno set, when the system
// refuses any of it or the new file's attributes are not the old ones afterwards.
bool keep_attributes(int descriptor, const Attributes& wanted, const OutputFolder& folder) {
    // A new file has no attributes unless its folder gives it an access list or the
    // system labels every file, in which case the old file has some too.
    if (wanted.empty() && !FolderRecords::instance().gives_new_files_an_access_list(folder)) return true;
    const std::optional<Attributes> present = read_attributes(descriptor, {});
    if (!present) return false;
    if (*present == wanted) return true;
    for (const auto& [name, value] : *present) {
        if (!wanted.contains(name) && ::fremovexattr(descriptor, name.c_str()) != 0) return false;
    }
    for (const auto& [name, value] : wanted) {
        const auto found = present->find(name);
        if (found != present->end() && found->second == value) continue;
        if (::fsetxattr(descriptor, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    const std::optional<Attributes> after = read_attributes(descriptor, {});
    if (!after) return false;
    if (*after == wanted) return true;
    errno = EPERM;
    return false;
}

enum class Kept { yes, no, name_changed };

// Whether the open file `descriptor` has `permissions` already, for a change of them
// that the system refused: a file system that keeps no permissions of its own (FAT
// through FUSE) refuses every change, also one that would change nothing. errno stays
// as the refusal left it.
bool has_permissions(int descriptor, mode_t permissions) {
    const int refusal = errno;
    struct stat now {};
    const bool has = ::fstat(descriptor, &now) == 0 && (now.st_mode & 07777) == permissions;
    errno = refusal;
    return has;
}

// Gives the new file open at `descriptor` (made for its owner alone, as `made`
// describes it) what decides who may use the file it replaces, in the order that
// never grants anyone more than the old file did: the owner and group first (the
// owner may change the old file's permissions at will, so nothing is given away),
// then the access-control list and the other attributes, and the permissions last,
// which also set the set-id bits that a change of owner would clear. All of it is read
// from the old file itself, held open by its name in the folder (not followed) and
// checked to be the file judged: name_changed when the name holds another file now.
// The system may refuse a plain user another user's file or a group that it is not
// in, drop a set-group-id bit without a word, or refuse an attribute: no, with errno
// set, when anything is not the old file's afterwards.
Kept keep_identity(int descriptor, const std::string& temporary, const struct stat& made,
                   const DestinationInfo& replaced) {
    const int folder = replaced.folder->descriptor();
    tell(replaced.observer, OutputStep::keep_rights, folder, temporary);
    // Held without being opened for reading: the writer may not read it.
    const UniqueDescriptor old_file(open_in(folder, replaced.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat old {};
    if (!old_file.is_open() || ::fstat(old_file.get(), &old) != 0)
        return errno == ENOENT ? Kept::name_changed : Kept::no;
    if (identity_of(old) != replaced.identity || !S_ISREG(old.st_mode)) return Kept::name_changed;
    const uid_t owner = old.st_uid;
    const gid_t group = old.st_gid;
    const mode_t permissions = old.st_mode & 07777;
    const bool owner_changes = made.st_uid != owner || made.st_gid != group;
    if (owner_changes && ::fchown(descriptor, owner, group) != 0) return Kept::no;
    tell(replaced.observer, OutputStep::keep_rights, folder, temporary);
    // The attribute calls reach the held file through the system's link to it.
    const std::optional<Attributes> wanted = read_attributes(-1, descriptor_path(old_file.get()));
    if (!wanted || !keep_attributes(descriptor, *wanted, *replaced.folder)) return Kept::no;
    tell(replaced.observer, OutputStep::keep_rights, folder, temporary);
    if (::fchmod(descriptor, permissions) != 0 && !has_permissions(descriptor, permissions)) return Kept::no;
    // Only a change of owner or set-id bits can be undone or dropped without a word.
    if (!owner_changes && (permissions & (S_ISUID | S_ISGID)) == 0) return Kept::yes;
    struct stat kept {};
    if (::fstat(descriptor, &kept) != 0) return Kept::no;
    if (kept.st_uid == owner && kept.st_gid == group && (kept.st_mode & 07777) == permissions) return Kept::yes;
    errno = EPERM;
    return Kept::no;
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
    // "." stem "." digits ".tmp", the stem at least one character long.
    constexpr std::size_t tail = 1 + random_digits + temporary_suffix.size();
    if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(temporary_suffix)) return false;
    const std::string_view digits = name.substr(name.size() - temporary_suffix.size() - random_digits, random_digits);
    return name[name.size() - tail] == '.' && std::all_of(digits.begin(), digits.end(), is_hex_digit);
}

// ---------------------------------------------------------------------------------
// The file that takes the bytes

OutputTarget::~OutputTarget() { remove_temporary(); }

bool OutputTarget::open(const DestinationInfo& destination, File& file, PlacementDecision& decision) {
    destination_ = destination;
    for (int look = 0; look < most_looks; ++look) {
        folder_ = destination_->folder;
        name_ = destination_->name;
        decision = decide_placement(*destination_);
        if (decision.placement == Placement::refused) return false;
        switch (open_as(decision.placement, file)) {
            case Opened::opened: return true;
            case Opened::failed: return false;
            case Opened::name_changed: break;
        }
        std::optional<DestinationInfo> again = look_again();
        if (!again) return false;
        destination_ = std::move(again);
    }
    record_errno(EAGAIN, name_);
    decision = {Placement::refused, {}, 0};
    return false;
}

std::optional<DestinationInfo> OutputTarget::look_again() const {
    // From the folder held: never reached through a link unjudged, and in a folder
    // that the caller holds, never through a link at all.
    std::optional<DestinationInfo> again = destination_->confined
                                               ? look_without_following(folder_, name_)
                                               : walk_from(folder_, name_, destination_->path, destination_->observer);
    if (!again) return std::nullopt;
    // A second output beside this one still goes beside the name as given.
    again->path_folder = destination_->path_folder;
    again->observer = destination_->observer;
    return again;
}

bool OutputTarget::name_changed() const {
    const DestinationInfo& looked = *destination_;
    // The descriptor's file, which nobody else names; a name that the caller holds.
    if (looked.through_link || looked.confined) return false;
    struct stat now {};
    if (::fstatat(folder_->descriptor(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && looked.exists;
    return !looked.exists || identity_of(now) != looked.identity;
}

OutputTarget::Opened OutputTarget::open_as(Placement placement, File& file) {
    const DestinationInfo& destination = *destination_;
    const int folder = folder_->descriptor();
    const auto opened_unless_changed = [&](bool opened) {
        if (opened) return Opened::opened;
        return name_changed() ? Opened::name_changed : Opened::failed;
    };
    tell(destination.observer, OutputStep::open_file, folder, name_);
    switch (placement) {
        case Placement::refused: set_last_error(error_access_denied); return Opened::failed;
        case Placement::stream:
            route_ = Route::stream;
            return opened_unless_changed(
                file.open_stream(folder, name_, destination.through_link, destination.identity));
        case Placement::in_place:
            route_ = Route::in_place;
            return opened_unless_changed(
                file.open_in_place(folder, name_, destination.through_link, destination.identity));
        case Placement::replace: break;
    }
    route_ = Route::temporary_file;
    if (destination.exists && open_file_refuses_replacement(destination.identity)) {
        // Replacing the file would pull it from under that open, as Windows refuses too.
        set_last_error(error_sharing_violation);
        return Opened::failed;
    }
    const std::string folder_path = folder_part(destination.path);
    for (const std::string& removed : remove_abandoned_temporary_files(*folder_, name_)) {
        if (!destination.path.empty()) note_entry_changed(folder_path + removed);
    }
    switch (make_temporary_file(file)) {
        case Made::temporary_file: return Opened::opened;
        case Made::nothing: return Opened::failed;
        case Made::name_changed: return Opened::name_changed;
        case Made::nothing_but_the_old_file_may_be_written:
            // The folder takes no new file, or the system does not let a new one keep the
            // owner, group, access-control list or attributes of the old one: the old
            // file keeps all of them when written in place.
            if (!destination.exists) return Opened::failed;
            route_ = Route::in_place;
            return opened_unless_changed(file.open_in_place(folder, name_, false, destination.identity));
    }
    return Opened::failed;
}

OutputTarget::Made OutputTarget::make_temporary_file(File& file) {
    const DestinationInfo& destination = *destination_;
    const int folder = folder_->descriptor();
    // A new file gets what a plain create gives: 0666 less the umask, the process's
    // owner and group, and what the folder gives a new file. One that replaces a file
    // is made for its owner alone until it has the old file's rights.
    const bool replaces_a_file = destination.exists;
    const mode_t permissions = replaces_a_file ? 0600 : 0666;
    const std::string prefix = temporary_prefix(name_);
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string name = prefix + random_suffix() + std::string(temporary_suffix);
        UniqueDescriptor descriptor(
            open_in(folder, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, permissions));
        if (!descriptor.is_open()) {
            if (errno == EEXIST) continue;
            const int error = errno;
            record_errno(error, path_in(folder, name), true);
            return error == EACCES || error == EPERM ? Made::nothing_but_the_old_file_may_be_written : Made::nothing;
        }
        // Locked before anything else is done with it. A run cleaning up abandoned
        // temporary files may have taken the lock first and removed the name in the
        // meantime: then this file is lost to us, and another name is tried. The
        // file has only the one name made here, so it is still named exactly when
        // it still has a link: the look at the open file tells, no lookup of the name.
        if (lock_waiting(descriptor.get(), LOCK_EX) != 0) {
            record_errno(errno, name);
            ::unlinkat(folder, name.c_str(), 0);
            return Made::nothing;
        }
        struct stat made {};
        if (::fstat(descriptor.get(), &made) != 0 || made.st_nlink == 0) continue;
        if (replaces_a_file) {
            const Kept kept = keep_identity(descriptor.get(), name, made, destination);
            if (kept != Kept::yes) {
                // A disk that is full stays the failure it is.
                const int error = errno == ENOSPC || errno == EDQUOT ? errno : EACCES;
                ::unlinkat(folder, name.c_str(), 0);
                if (kept == Kept::name_changed) return Made::name_changed;
                record_errno(error, name);
                return error == EACCES ? Made::nothing_but_the_old_file_may_be_written : Made::nothing;
            }
        }
        file.adopt_made_file(descriptor.release(), identity_of(made),
                             FolderRecords::instance().close_may_report_failures(*folder_));
        temporary_ = name;
        return Made::temporary_file;
    }
    set_last_error(error_file_exists);
    return Made::nothing;
}

namespace {

// Whether the look found the name free: nothing there, and in a folder that the
// caller holds, not even a link.
bool is_free(const DestinationInfo& destination) { return !destination.exists && !destination.link_in_the_way; }

// Whether a rename's answer `error` says that the file system cannot keep the new name
// free (RENAME_NOREPLACE), as a FUSE mount, a network disk or an old system answers,
// rather than that this rename failed.
bool keeps_no_name_free(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Whether a hard link's answer `error` says that the file system makes no second link
// of a file, rather than that this link failed.
bool makes_no_second_link(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
}

}  // namespace

OutputTarget::Commit OutputTarget::commit() {
    if (temporary_.empty()) return Commit::replaced;  // written in place or as a stream
    // A name that was free at the look takes the file only while it is still free.
    if (is_free(*destination_)) return commit_to_a_free_name();
    const int folder = folder_->descriptor();
    tell(destination_->observer, OutputStep::rename, folder, temporary_);
    if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) return failed_rename();
    renamed_into_place();
    return Commit::replaced;
}

void OutputTarget::renamed_into_place() {
    // The temporary file is taken into the cached listing of its folder only now:
    // until then the folder's changed time makes a lookup there read it afresh.
    const std::string& path = destination_->path;
    if (!path.empty()) note_entry_renamed(folder_part(path) + temporary_, path);
    temporary_.clear();
}

OutputTarget::Commit OutputTarget::failed_rename() {
    // A file mounted over the name that the look could not tell from an ordinary file
    // shows only now: it takes the finished bytes in place, as an open of it would have.
    if (errno == EBUSY) return Commit::copy_in_place;
    record_errno(errno, name_);
    return Commit::failed;
}

OutputTarget::Commit OutputTarget::commit_to_a_free_name() {
    for (int look = 0; look < most_looks; ++look) {
        tell(destination_->observer, OutputStep::rename, folder_->descriptor(), temporary_);
        switch (take_free_name()) {
            case Taken::renamed: renamed_into_place(); return Commit::replaced;
            case Taken::failed: return failed_rename();
            case Taken::in_use: break;
        }
        // Taken meanwhile: judged again. A name that is free again is tried again the
        // same way, so a file moved in and out of it is never renamed over.
        std::optional<DestinationInfo> now = look_again();
        if (!now) return Commit::failed;
        if (is_free(*now) && now->folder == folder_ && now->name == name_) continue;
        return commit_over_a_name_taken_meanwhile(std::move(*now));
    }
    record_errno(EAGAIN, name_);
    return Commit::failed;
}

OutputTarget::Taken OutputTarget::take_free_name() {
    const int folder = folder_->descriptor();
    const auto in_use_or_failed = [](int error) { return error == EEXIST ? Taken::in_use : Taken::failed; };
    if (::renameat2(folder, temporary_.c_str(), folder, name_.c_str(), RENAME_NOREPLACE) == 0) return Taken::renamed;
    if (!keeps_no_name_free(errno)) return in_use_or_failed(errno);
    // A second link of the finished file fails as well when the name exists; the
    // temporary name then goes, as a rename takes it away. Should that fail, the file
    // is whole at its name all the same, and its other name is a temporary file's.
    if (::linkat(folder, temporary_.c_str(), folder, name_.c_str(), 0) == 0) {
        ::unlinkat(folder, temporary_.c_str(), 0);
        return Taken::renamed;
    }
    if (!makes_no_second_link(errno)) return in_use_or_failed(errno);
    return take_name_through_a_claim();
}

namespace {

// A new, empty file that a run made at a free name to hold it for its finished file.
struct Claim {
    FileIdentity identity;
    // The claim held without being open for reading or writing, so that no other file
    // can take its identity while it is needed. Not open otherwise: a FUSE mount keeps
    // a replaced file that is still open under a hidden name of its own.
    UniqueDescriptor held;
};

// Makes a new, empty file of this process's own at `name` in `folder`, only while the
// name is free. Nothing, with errno set, when it cannot be made (EEXIST: the name is
// taken).
std::optional<Claim> claim_free_name(int folder, const std::string& name) {
    const UniqueDescriptor made(
        open_in(folder, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
    if (!made.is_open()) return std::nullopt;
    // A claim whose identity cannot be told stays: nothing tells it from a file put
    // at the name since.
    struct stat info {};
    if (::fstat(made.get(), &info) != 0) return std::nullopt;
    // Without the system's links to descriptors the identity alone tells the claim.
    UniqueDescriptor held(open_in(AT_FDCWD, descriptor_path(made.get()), O_PATH | O_CLOEXEC));
    return Claim{identity_of(info), std::move(held)};
}

}  // namespace

OutputTarget::Taken OutputTarget::take_name_through_a_claim() {
    // The name is claimed by a new, empty file of the run's own, made only while the
    // name is free, and the finished file is renamed over that claim: whole, in one
    // step, and without a second copy of its bytes. In a sticky folder no other user
    // may remove or replace the claim; elsewhere a name that no longer holds it is
    // judged again, as a name taken meanwhile is.
    const int folder = folder_->descriptor();
    const std::optional<Claim> claim = claim_free_name(folder, name_);
    if (!claim) return errno == EEXIST ? Taken::in_use : Taken::failed;
    if (!destination_->path.empty()) note_entry_changed(destination_->path);
    tell(destination_->observer, OutputStep::rename, folder, temporary_);
    if (!name_holds(folder, name_, claim->identity)) return Taken::in_use;
    if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) == 0) return Taken::renamed;
    // Only the run's own claim goes; the temporary file stays the output's to remove.
    const int error = errno;
    if (name_holds(folder, name_, claim->identity)) ::unlinkat(folder, name_.c_str(), 0);
    errno = error;
    return Taken::failed;
}

OutputTarget::Commit OutputTarget::commit_over_a_name_taken_meanwhile(DestinationInfo now) {
    const PlacementDecision decision = decide_placement(now);
    if (decision.placement == Placement::refused) {
        if (decision.reason.empty()) return Commit::failed;
        refusal_ = decision.reason;
        return Commit::refused;
    }
    // Only a file that takes the output's place by this very name: not one that a link
    // put there since leads to, nor in a folder that the caller holds such a link itself.
    const bool same_name = now.folder == folder_ && now.name == name_ && !now.link_in_the_way;
    if (same_name && decision.placement == Placement::in_place) return Commit::copy_in_place;
    if (!same_name || decision.placement != Placement::replace) {
        set_last_error(error_file_exists);
        return Commit::failed;
    }
    destination_ = std::move(now);
    if (::renameat(folder_->descriptor(), temporary_.c_str(), folder_->descriptor(), name_.c_str()) != 0)
        return failed_rename();
    renamed_into_place();
    return Commit::replaced;
}

bool OutputTarget::open_in_place(File& file) {
    // What stands there now, judged again: a mount put over the name since the look is
    // the file, but not another user's file put there meanwhile.
    const auto now = look_without_following(folder_, name_);
    if (!now) return false;
    if (!now->exists) {
        set_last_error(error_file_not_found);
        return false;
    }
    if (now->kind != Destination::file) {
        set_last_error(error_access_denied);
        return false;
    }
    if (std::string refusal = planted_file_refusal(*now); !refusal.empty()) {
        refusal_ = std::move(refusal);
        set_last_error(error_access_denied);
        return false;
    }
    return file.open_in_place(folder_->descriptor(), name_, false, now->identity);
}

void OutputTarget::remove_temporary() {
    if (temporary_.empty()) return;
    ::unlinkat(folder_->descriptor(), temporary_.c_str(), 0);
    temporary_.clear();
}

// ---------------------------------------------------------------------------------
// Landings

OutputLanding landing_of(const DestinationInfo& destination) {
    OutputLanding landing;
    landing.through_a_link = destination.followed_a_link;
    landing.stream = destination.kind == Destination::stream;
    if (destination.exists) {
        landing.exists = true;
        landing.file = destination.identity;
    } else {
        landing.folder = destination.folder->identity();
        landing.name = destination.name;
    }
    return landing;
}

std::optional<OutputLanding> output_landing(const std::string& path) {
    const std::optional<DestinationInfo> destination = inspect_destination(path);
    if (!destination) return std::nullopt;
    return landing_of(*destination);
}

}  // namespace ost::sys
