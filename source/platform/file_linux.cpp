#include "ostrelx/platform/file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/platform/unique_descriptor.h"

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

// openat, taken again when a signal interrupts it: a descriptor, or -1 with errno set.
int open_in_folder(int folder, const std::string& name, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = ::openat(folder, name.c_str(), flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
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

struct OpenPlan {
    int flags = O_CLOEXEC | O_NOCTTY;
    bool truncate = false;
    bool exclusive = false;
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
    FileIdentity identity;
    bool regular = false;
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
    UniqueDescriptor guard(descriptor);

    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        record_errno(errno, path);
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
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
    opened.identity = identity_of(info);
    opened.regular = S_ISREG(info.st_mode);
    return opened;
}

}  // namespace

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      access_(std::exchange(other.access_, 0)),
      share_entry_(std::exchange(other.share_entry_, 0)),
      size_at_open_(std::exchange(other.size_at_open_, 0)),
      identity_(std::exchange(other.identity_, std::nullopt)),
      regular_(std::exchange(other.regular_, false)),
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
        identity_ = std::exchange(other.identity_, std::nullopt);
        regular_ = std::exchange(other.regular_, false);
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
    identity_ = opened->identity;
    regular_ = opened->regular;
    return true;
}

namespace {

// Opens `name` in `folder` for writing as an output does (see File::open_in_place):
// the descriptor and what the open found, or nothing with the last error set.
std::optional<std::pair<UniqueDescriptor, struct stat>> open_output_file(int folder, const std::string& name,
                                                                        int flags, bool through_link,
                                                                        const FileIdentity& expected) {
    flags |= O_WRONLY | O_CLOEXEC | O_NOCTTY | (through_link ? 0 : O_NOFOLLOW);
    UniqueDescriptor descriptor(open_in_folder(folder, name, flags));
    if (!descriptor.is_open()) {
        record_errno(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(descriptor.get(), &info) != 0) {
        record_errno(errno);
        return std::nullopt;
    }
    if (identity_of(info) != expected) {  // something else was put there since the look
        set_last_error(error_access_denied);
        return std::nullopt;
    }
    return std::pair{std::move(descriptor), info};
}

}  // namespace

bool File::open_in_place(int folder, const std::string& name, bool through_link, const FileIdentity& expected) {
    close();
    auto opened = open_output_file(folder, name, O_NONBLOCK, through_link, expected);
    if (!opened) return false;
    auto& [descriptor, info] = *opened;
    if (!S_ISREG(info.st_mode)) {
        set_last_error(error_access_denied);
        return false;
    }
    std::uint64_t entry = 0;
    if (!share_table().add(identity_of(info), generic_write, file_share_read, entry)) {
        set_last_error(error_sharing_violation);
        return false;
    }
    if (info.st_size != 0 && ::ftruncate(descriptor.get(), 0) != 0) {
        record_errno(errno);
        share_table().remove(entry);
        return false;
    }
    descriptor_ = descriptor.release();
    access_ = generic_write;
    share_entry_ = entry;
    identity_ = expected;
    regular_ = true;
    return true;
}

bool File::open_stream(int folder, const std::string& name, bool through_link, const FileIdentity& expected) {
    close();
    auto opened = open_output_file(folder, name, 0, through_link, expected);
    if (!opened) return false;
    descriptor_ = opened->first.release();
    access_ = generic_write;
    identity_ = expected;
    stream_ = true;
    return true;
}

void File::adopt_made_file(int descriptor, const FileIdentity& identity, bool close_may_report_failures) {
    close();
    std::uint64_t entry = 0;
    share_table().add(identity, generic_read | generic_write, file_share_read, entry);
    descriptor_ = descriptor;
    access_ = generic_read | generic_write;
    share_entry_ = entry;
    identity_ = identity;
    regular_ = true;
    close_may_report_failures_ = close_may_report_failures;
}

void File::close() {
    if (descriptor_ < 0) return;
    share_table().remove(std::exchange(share_entry_, 0));
    // Linux frees the descriptor even when close reports an error, so no retry.
    ::close(std::exchange(descriptor_, -1));
    access_ = 0;
    size_at_open_ = 0;
    identity_.reset();
    regular_ = false;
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

bool open_file_refuses_replacement(const FileIdentity& file) { return share_table().refuses_replacement(file); }

}  // namespace ost::sys
