#include "ostrelx/platform/confined_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/system_error.h"

namespace ost::sys {
namespace {

std::string fold_ascii_case(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

FileIdentity identity_of(const struct stat& info)
{
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

EntryKind kind_of(mode_t mode)
{
    if (S_ISREG(mode)) return EntryKind::regular_file;
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISLNK(mode)) return EntryKind::symbolic_link;
    return EntryKind::other;
}

void close_descriptor(int& descriptor) noexcept
{
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

struct DirectoryStreamCloser {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

// The names in the open directory, "." and ".." left out. The directory is read
// through a descriptor of its own, so `descriptor` keeps its place.
bool read_directory_names(int descriptor, std::vector<std::string>& names)
{
    const int own = ::openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        record_errno(errno);
        return false;
    }
    const std::unique_ptr<DIR, DirectoryStreamCloser> stream(::fdopendir(own));
    if (!stream) {
        record_errno(errno);
        ::close(own);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) {
        record_errno(errno);
        return false;
    }
    return true;
}

}  // namespace

std::vector<FileIdentity> identities_above(const std::string& os_path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path real = fs::canonical(os_path, error);
    std::vector<FileIdentity> identities;
    if (error) return identities;
    fs::path directory = real;
    do {
        directory = directory.parent_path();
        if (const auto identity = file_identity(directory.string())) identities.push_back(*identity);
    } while (directory != directory.root_path() && !directory.empty());
    return identities;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        close_descriptor(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() { close_descriptor(descriptor_); }

void OutputFile::close() { close_descriptor(descriptor_); }

bool OutputFile::write(std::span<const std::byte> data)
{
    while (!data.empty()) {
        const ssize_t written = ::write(descriptor_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            record_errno(errno);
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

ConfinedDirectory::ConfinedDirectory(ConfinedDirectory&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      names_by_folded_name_(std::exchange(other.names_by_folded_name_, std::nullopt))
{
}

ConfinedDirectory& ConfinedDirectory::operator=(ConfinedDirectory&& other) noexcept
{
    if (this != &other) {
        close_descriptor(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        names_by_folded_name_ = std::exchange(other.names_by_folded_name_, std::nullopt);
    }
    return *this;
}

ConfinedDirectory::~ConfinedDirectory() { close_descriptor(descriptor_); }

bool ConfinedDirectory::open(const std::string& os_path)
{
    close_descriptor(descriptor_);
    names_by_folded_name_.reset();
    descriptor_ = ::open(os_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor_ < 0) record_errno(errno, os_path);
    return descriptor_ >= 0;
}

std::optional<ConfinedEntry> ConfinedDirectory::entry_named(const std::string& name) const
{
    struct stat info {};
    if (::fstatat(descriptor_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return ConfinedEntry{name, kind_of(info.st_mode), identity_of(info)};
    }
    if (errno == ENOENT) return ConfinedEntry{name, EntryKind::missing, {}};
    record_errno(errno);
    return std::nullopt;
}

std::optional<ConfinedEntry> ConfinedDirectory::find(std::string_view name) const
{
    const std::string exact(name);
    const auto entry = entry_named(exact);
    if (!entry || entry->kind != EntryKind::missing) return entry;
    if (!names_by_folded_name_ && !read_names()) return std::nullopt;
    const auto twins = names_by_folded_name_->find(fold_ascii_case(name));
    if (twins == names_by_folded_name_->end()) return entry;
    for (const std::string& candidate : twins->second) {
        // A name gone since the listing was read is passed over.
        auto found = entry_named(candidate);
        if (!found || found->kind != EntryKind::missing) return found;
    }
    return entry;
}

bool ConfinedDirectory::read_names() const
{
    std::vector<std::string> names;
    if (!read_directory_names(descriptor_, names)) return false;
    std::sort(names.begin(), names.end(), comes_before_in_listing);
    auto& by_folded_name = names_by_folded_name_.emplace();
    for (std::string& name : names) by_folded_name[fold_ascii_case(name)].push_back(std::move(name));
    return true;
}

void ConfinedDirectory::note_created(const std::string& name)
{
    if (!names_by_folded_name_) return;
    std::vector<std::string>& twins = (*names_by_folded_name_)[fold_ascii_case(name)];
    twins.insert(std::upper_bound(twins.begin(), twins.end(), name, comes_before_in_listing), name);
}

void ConfinedDirectory::note_removed(const std::string& name)
{
    if (!names_by_folded_name_) return;
    const auto twins = names_by_folded_name_->find(fold_ascii_case(name));
    if (twins == names_by_folded_name_->end()) return;
    std::erase(twins->second, name);
    if (twins->second.empty()) names_by_folded_name_->erase(twins);
}

bool ConfinedDirectory::open_directory(std::string_view name, ConfinedDirectory& child) const
{
    const std::string own(name);
    const int descriptor = ::openat(descriptor_, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        record_errno(errno);
        return false;
    }
    child = ConfinedDirectory(descriptor);
    return true;
}

bool ConfinedDirectory::make_directory(std::string_view name)
{
    const std::string own(name);
    if (::mkdirat(descriptor_, own.c_str(), 0777) != 0) {
        record_errno(errno);
        return false;
    }
    note_created(own);
    return true;
}

bool ConfinedDirectory::open_for_writing(std::string_view name, OutputFile& file,
                                         const std::optional<FileIdentity>& keep_intact)
{
    const std::string own(name);
    // O_EXCL never follows a link, not even a dangling one: the name must be new.
    int descriptor =
        ::openat(descriptor_, own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        note_created(own);
        file = OutputFile(descriptor);
        return true;
    }
    if (errno != EEXIST) {
        record_errno(errno, {}, true);
        return false;
    }
    // Not emptied yet: what is there must be checked first. Non-blocking, so a named
    // pipe in the way cannot hold the open up.
    descriptor = ::openat(descriptor_, own.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        record_errno(errno);
        return false;
    }
    OutputFile opened(descriptor);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        record_errno(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (keep_intact && identity_of(info) == *keep_intact) {
        set_last_error(error_sharing_violation);
        return false;
    }
    if (::ftruncate(descriptor, 0) != 0) {
        record_errno(errno);
        return false;
    }
    file = std::move(opened);
    return true;
}

bool ConfinedDirectory::remove_file(std::string_view name)
{
    const std::string own(name);
    if (::unlinkat(descriptor_, own.c_str(), 0) != 0) {
        record_errno(errno);
        return false;
    }
    note_removed(own);
    return true;
}

bool ConfinedDirectory::remove_tree(std::string_view name)
{
    const std::string own(name);
    const auto entry = entry_named(own);
    if (!entry) return false;
    if (entry->kind != EntryKind::directory) return remove_file(own);
    {
        ConfinedDirectory child;
        if (!open_directory(own, child)) return false;
        std::vector<std::string> names;
        if (!read_directory_names(child.descriptor_, names)) return false;
        for (const std::string& inner : names) {
            const auto inner_entry = child.entry_named(inner);
            if (!inner_entry) return false;
            if (inner_entry->kind == EntryKind::missing) continue;
            const bool removed =
                inner_entry->kind == EntryKind::directory ? child.remove_tree(inner) : child.remove_file(inner);
            if (!removed) return false;
        }
    }
    if (::unlinkat(descriptor_, own.c_str(), AT_REMOVEDIR) != 0) {
        record_errno(errno);
        return false;
    }
    note_removed(own);
    return true;
}

}  // namespace ost::sys
