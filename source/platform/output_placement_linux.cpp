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
#include "ostrelx/platform/system_error.h"
#include "ostrelx/platform/unique_descriptor.h"

namespace ost::sys {
namespace {

constexpr int most_links = 40;  // as the system follows on one lookup
constexpr unsigned look_mask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_MNT_ID;

FileIdentity identity_of(const struct statx& info) {
    return {static_cast<std::uint64_t>(::makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino};
}

FileIdentity identity_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// statx of `name` in `folder`, taken again when a signal interrupts it.
bool look_at(int folder, const std::string& name, int flags, struct statx& info) {
    int result;
    do {
        result = ::statx(folder, name.c_str(), flags, look_mask, &info);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

int open_in(int folder, const std::string& name, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::openat(folder, name.c_str(), flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// A path cut before its last name: "a/b/c" is "a/b/" and "c", "c" is "" and "c". A
// path that ends in '/' names a folder, whose name there is ".".
struct SplitPath {
    std::string folder;
    std::string name;
};

SplitPath split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    SplitPath parts;
    if (slash != std::string::npos) parts.folder = path.substr(0, slash + 1);
    parts.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (parts.name.empty()) parts.name = ".";
    return parts;
}

// The path of `name` in the open folder `folder` through the system's own link to the
// folder, for a call that takes no folder (the attribute calls by name, a message).
std::string path_in(int folder, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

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

std::shared_ptr<OutputFolder> OutputFolder::open(int at, const std::string& path, const std::string& for_file) {
    const std::string folder = path.empty() ? "." : path;
    int descriptor = open_in(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may be searched but not read still takes files by name.
    if (descriptor < 0 && errno == EACCES) descriptor = open_in(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        record_errno(errno, for_file);
        return nullptr;
    }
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
std::optional<std::uint64_t> OutputFolder::mount_id() const { return facts().mount_id; }

bool OutputFolder::is_device_folder() const {
    constexpr std::string_view devices = "/dev";
    std::array<char, 4096> text{};
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor());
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

namespace {

// Whether a file of `owner` in `folder` is another user's to plant there: the folder
// is shared and sticky, and the file belongs neither to this process nor to the
// folder's owner. The system refuses to follow such a link, and to write such a file
// or named pipe, where its protections for shared folders are on.
bool is_planted(const OutputFolder& folder, std::uint32_t owner, std::uint32_t self) {
    return folder.is_shared_and_sticky() && owner != self && owner != folder.owner();
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

constexpr std::string_view in_a_shared_folder =
    " in a folder that every user may write and that has the sticky bit, which this program does not ";

DestinationInfo described(std::shared_ptr<OutputFolder> folder, std::string name, const struct statx& info) {
    DestinationInfo destination;
    destination.folder = std::move(folder);
    destination.name = std::move(name);
    destination.exists = true;
    destination.identity = identity_of(info);
    destination.owner = info.stx_uid;
    destination.group = info.stx_gid;
    if ((info.stx_mask & STATX_MNT_ID) != 0) destination.mount_id = info.stx_mnt_id;
    if (S_ISREG(info.stx_mode)) {
        destination.permissions = info.stx_mode & 07777;
    } else {
        destination.kind = S_ISDIR(info.stx_mode)    ? Destination::folder
                           : S_ISSOCK(info.stx_mode) ? Destination::socket
                                                     : Destination::stream;
        destination.named_pipe = S_ISFIFO(info.stx_mode);
    }
    return destination;
}

// What the system itself reaches through the link `name` in `folder`, where the text
// of the link is no path to it: a link of /proc to a pipe or a socket reads
// "pipe:[N]", and one to a file that was deleted, made without a name (O_TMPFILE) or
// lives in memory (memfd) reads as a name that is gone or names another file. The
// destination is then the link, which an open follows. Nothing when the system
// reaches nothing there.
std::optional<DestinationInfo> reached_through_link(const std::shared_ptr<OutputFolder>& folder,
                                                    const std::string& name) {
    struct statx info {};
    if (!look_at(folder->descriptor(), name, 0, info)) return std::nullopt;
    DestinationInfo destination = described(folder, name, info);
    destination.through_link = true;
    return destination;
}

// Reads the link `name` in `folder` (of `size` bytes, as its look found).
bool read_link(int folder, const std::string& name, std::uint64_t size, std::string& target) {
    target.assign(static_cast<std::size_t>(size > 0 ? size : 255) + 1, '\0');
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) == target.size()) {  // the link grew meanwhile
        errno = ENAMETOOLONG;
        return false;
    }
    target.resize(static_cast<std::size_t>(length));
    return true;
}

// The descriptor that `name` stands for in the folder of the process's own
// descriptors, when it is a number.
std::optional<int> descriptor_number(const std::string& name) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), is_digit))
        return std::nullopt;
    return std::stoi(name);
}

// Keeps the folders a look holds open clear of a descriptor that `name` names.
void keep_clear_of(const std::string& name, OutputFolder* folder, OutputFolder* link_folder) {
    const std::optional<int> number = descriptor_number(name);
    if (!number) return;
    for (OutputFolder* held : {folder, link_folder}) {
        if (held != nullptr && held->descriptor() == *number) held->move_above(*number);
    }
}

void tell(OutputStepObserver* observer, OutputStep step, int folder, const std::string& name) {
    if (observer != nullptr) observer->before(step, folder, name);
}

// What stands at the last name of `path`, the links there followed hop by hop.
std::optional<DestinationInfo> follow_links(const std::string& path, OutputStepObserver* observer) {
    SplitPath next = split(path);
    tell(observer, OutputStep::open_folder, AT_FDCWD, next.folder);
    std::shared_ptr<OutputFolder> folder = OutputFolder::open(AT_FDCWD, next.folder, path);
    if (!folder) return std::nullopt;
    std::string name = std::move(next.name);
    // The last link on the way, through which the system reaches what its text may not.
    std::shared_ptr<OutputFolder> link_folder;
    std::string link_name;
    std::string reached_path = path;  // the path of `name`, as the links' texts spell it
    const auto found = [&](DestinationInfo destination) {
        destination.followed_a_link = link_folder != nullptr;
        destination.path = destination.through_link ? std::string() : reached_path;
        destination.observer = observer;
        return destination;
    };
    for (int hop = 0;; ++hop) {
        keep_clear_of(name, folder.get(), link_folder.get());
        tell(observer, OutputStep::look, folder->descriptor(), name);
        struct statx info {};
        if (!look_at(folder->descriptor(), name, AT_SYMLINK_NOFOLLOW, info)) {
            if (errno != ENOENT) {
                record_errno(errno, path);
                return std::nullopt;
            }
            if (link_folder) {
                if (auto reached = reached_through_link(link_folder, link_name)) return found(*reached);
            }
            DestinationInfo nothing_there;  // yet
            nothing_there.folder = std::move(folder);
            nothing_there.name = std::move(name);
            return found(std::move(nothing_there));
        }
        if (!S_ISLNK(info.stx_mode)) {
            DestinationInfo there = described(std::move(folder), std::move(name), info);
            if (link_folder) {
                auto reached = reached_through_link(link_folder, link_name);
                if (reached && reached->identity != there.identity) return found(*reached);
            }
            return found(std::move(there));
        }
        if (folder->is_shared_and_sticky() && is_planted(*folder, info.stx_uid, effective_user())) {
            DestinationInfo refused = described(std::move(folder), std::move(name), info);
            refused.refusal = "it is another user's link" + std::string(in_a_shared_folder) + "follow";
            refused.followed_a_link = true;
            refused.path = reached_path;
            refused.observer = observer;
            return refused;
        }
        if (hop == most_links) {
            record_errno(ELOOP, path);
            return std::nullopt;
        }
        std::string target;
        tell(observer, OutputStep::read_link, folder->descriptor(), name);
        if (!read_link(folder->descriptor(), name, info.stx_size, target)) {
            record_errno(errno, path);
            return std::nullopt;
        }
        link_folder = std::move(folder);
        link_name = std::move(name);
        reached_path = target.starts_with('/') ? target : split(reached_path).folder + target;
        next = split(target);
        const bool from_the_top = target.starts_with('/');
        if (!from_the_top && next.folder.empty()) {
            folder = link_folder;  // a name beside the link
        } else {
            tell(observer, OutputStep::open_folder, from_the_top ? AT_FDCWD : link_folder->descriptor(), next.folder);
            folder = OutputFolder::open(from_the_top ? AT_FDCWD : link_folder->descriptor(), next.folder,
                                        from_the_top ? target : path_in(link_folder->descriptor(), target));
        }
        if (!folder) {
            // A link whose text is no path may still lead somewhere (/dev/fd/N to a
            // deleted file in a folder that is gone).
            if (auto reached = reached_through_link(link_folder, link_name)) return found(*reached);
            return std::nullopt;
        }
        name = std::move(next.name);
    }
}

// What stands at `name` in `folder`, a link there counting as nothing (the finished
// file takes the link's place).
std::optional<DestinationInfo> look_in(std::shared_ptr<OutputFolder> folder, const std::string& name) {
    struct statx info {};
    const bool looked = look_at(folder->descriptor(), name, AT_SYMLINK_NOFOLLOW, info);
    if (looked && !S_ISLNK(info.stx_mode)) return described(std::move(folder), name, info);
    if (!looked && errno != ENOENT) {
        record_errno(errno, name);
        return std::nullopt;
    }
    DestinationInfo nothing_there;
    nothing_there.folder = std::move(folder);
    nothing_there.name = name;
    return nothing_there;
}

}  // namespace

std::optional<DestinationInfo> inspect_destination(const std::string& path, OutputStepObserver* observer) {
    return follow_links(path, observer);
}

std::optional<DestinationInfo> inspect_destination_in(const ConfinedDirectory& directory, const std::string& name) {
    std::shared_ptr<OutputFolder> folder = directory.output_folder();
    if (!folder) return std::nullopt;
    return look_in(std::move(folder), name);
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
            if (destination.named_pipe && !destination.through_link &&
                is_planted(*destination.folder, destination.owner, effective_user())) {
                return refused("it is another user's named pipe" + std::string(in_a_shared_folder) + "write");
            }
            return written(Placement::stream);
        case Destination::file: break;
    }
    if (!destination.exists) return written(Placement::replace);
    if (is_standard_output(destination)) return refused(std::string(standard_output_refusal));
    // The open through the link tells what is refused.
    if (destination.through_link) return written(Placement::in_place);
    const std::uint32_t self = effective_user();
    if (is_planted(*destination.folder, destination.owner, self)) {
        return refused("it is another user's file" + std::string(in_a_shared_folder) + "write");
    }
    if (!may_write(destination, self)) return refused({});
    if (is_mount_point(destination)) return written(Placement::in_place);
    return written(rename_may_replace(destination, self) ? Placement::replace : Placement::in_place);
}

// ---------------------------------------------------------------------------------
// Temporary files

namespace {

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
        struct stat named {};
        if (::fstatat(folder.descriptor(), abandoned.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            identity_of(open_file) == identity_of(named) && ::unlinkat(folder.descriptor(), abandoned.c_str(), 0) == 0) {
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

// Gives the new file open at `descriptor` (made for its owner alone, as `made`
// describes it) what decides who may use the file it replaces, in the order that
// never grants anyone more than the old file did: the owner and group first (the
// owner may change the old file's permissions at will, so nothing is given away),
// then the access-control list and the other attributes, and the permissions last,
// which also set the set-id bits that a change of owner would clear. The system may
// refuse a plain user another user's file or a group that it is not in, drop a
// set-group-id bit without a word, or refuse an attribute: false, with errno set, when
// anything is not the old file's afterwards.
bool keep_identity(int descriptor, const std::string& temporary, const struct stat& made,
                   const DestinationInfo& replaced) {
    const auto owner = static_cast<uid_t>(replaced.owner);
    const auto group = static_cast<gid_t>(replaced.group);
    const auto permissions = static_cast<mode_t>(replaced.permissions);
    const bool owner_changes = made.st_uid != owner || made.st_gid != group;
    tell(replaced.observer, OutputStep::keep_rights, replaced.folder->descriptor(), temporary);
    if (owner_changes && ::fchown(descriptor, owner, group) != 0) return false;
    const std::string old_file = path_in(replaced.folder->descriptor(), replaced.name);
    tell(replaced.observer, OutputStep::keep_rights, replaced.folder->descriptor(), temporary);
    const std::optional<Attributes> wanted = read_attributes(-1, old_file);
    if (!wanted || !keep_attributes(descriptor, *wanted, *replaced.folder)) return false;
    tell(replaced.observer, OutputStep::keep_rights, replaced.folder->descriptor(), temporary);
    if (::fchmod(descriptor, permissions) != 0) return false;
    // Only a change of owner or set-id bits can be undone or dropped without a word.
    if (!owner_changes && (permissions & (S_ISUID | S_ISGID)) == 0) return true;
    struct stat kept {};
    if (::fstat(descriptor, &kept) != 0) return false;
    if (kept.st_uid == owner && kept.st_gid == group && (kept.st_mode & 07777) == permissions) return true;
    errno = EPERM;
    return false;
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

bool OutputTarget::open(const DestinationInfo& destination, Placement placement, File& file) {
    folder_ = destination.folder;
    name_ = destination.name;
    destination_ = destination;
    const int folder = folder_->descriptor();
    tell(destination.observer, OutputStep::open_file, folder, name_);
    switch (placement) {
        case Placement::refused: set_last_error(error_access_denied); return false;
        case Placement::stream:
            route_ = Route::stream;
            return file.open_stream(folder, name_, destination.through_link, destination.identity);
        case Placement::in_place:
            route_ = Route::in_place;
            return file.open_in_place(folder, name_, destination.through_link, destination.identity);
        case Placement::replace: break;
    }
    route_ = Route::temporary_file;
    if (destination.exists && open_file_refuses_replacement(destination.identity)) {
        // Replacing the file would pull it from under that open, as Windows refuses too.
        set_last_error(error_sharing_violation);
        return false;
    }
    const std::string folder_path = split(destination.path).folder;
    for (const std::string& removed : remove_abandoned_temporary_files(*folder_, name_)) {
        if (!destination.path.empty()) note_entry_changed(folder_path + removed);
    }
    switch (make_temporary_file(file)) {
        case Made::temporary_file: return true;
        case Made::nothing: return false;
        case Made::nothing_but_the_old_file_may_be_written:
            // The folder takes no new file, or the system does not let a new one keep the
            // owner, group, access-control list or attributes of the old one: the old
            // file keeps all of them when written in place.
            if (!destination.exists) return false;
            route_ = Route::in_place;
            return file.open_in_place(folder, name_, false, destination.identity);
    }
    return false;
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
        if (replaces_a_file && !keep_identity(descriptor.get(), name, made, destination)) {
            // A disk that is full stays the failure it is.
            const int error = errno == ENOSPC || errno == EDQUOT ? errno : EACCES;
            ::unlinkat(folder, name.c_str(), 0);
            record_errno(error, name);
            return error == EACCES ? Made::nothing_but_the_old_file_may_be_written : Made::nothing;
        }
        file.adopt_made_file(descriptor.release(), identity_of(made),
                             FolderRecords::instance().close_may_report_failures(*folder_));
        temporary_ = name;
        return Made::temporary_file;
    }
    set_last_error(error_file_exists);
    return Made::nothing;
}

OutputTarget::Commit OutputTarget::commit() {
    if (temporary_.empty()) return Commit::replaced;  // written in place or as a stream
    const int folder = folder_->descriptor();
    tell(destination_->observer, OutputStep::rename, folder, temporary_);
    if (::renameat(folder, temporary_.c_str(), folder, name_.c_str()) == 0) {
        // The temporary file is taken into the cached listing of its folder only now:
        // until then the folder's changed time makes a lookup there read it afresh.
        const std::string& path = destination_->path;
        if (!path.empty()) note_entry_renamed(split(path).folder + temporary_, path);
        temporary_.clear();
        return Commit::replaced;
    }
    // A file mounted over the name that the look could not tell from an ordinary file
    // shows only now: it takes the finished bytes in place, as an open of it would have.
    if (errno == EBUSY) return Commit::copy_in_place;
    record_errno(errno, name_);
    return Commit::failed;
}

bool OutputTarget::open_in_place(File& file) {
    // What stands there now: a mount put over the name since the look is the file.
    const auto now = look_in(folder_, name_);
    if (!now || !now->exists) return false;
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
