/*
 * Holds one directory open by descriptor, reached through walk_to_folder, and runs its lookups,
 * creations, renames and removals relative to that descriptor with the *at calls. A name is looked
 * up exactly first; only when that spelling is missing does it fall back to an
 * ASCII-case-insensitive match through a map from folded names to real names, read from disk on
 * first need and kept current by create, rename and remove once built. The output folder is made
 * on first request and then shared. remove_tree descends by opening each subdirectory as its own
 * ConfinedDirectory.
 */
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
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/path_walk.h"
#include "ostrelx/platform/system_error.h"

namespace ost::sys {
namespace {

// Only A to Z are lowered and other bytes stay as they are, so "Readme" and "README" share the key
// "readme" while non-ASCII letters of different case do not.
std::string fold_ascii_case(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Device and inode number together tell one file from another, even across file systems.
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

// Leaves the descriptor at -1, so a later call on the same variable, as the destructor makes,
// closes nothing.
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
    // fdopendir takes over `own` only when it succeeds; on failure the descriptor is still ours
    // and must be closed here.
    if (!stream) {
        record_errno(errno);
        ::close(own);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call
        // and checked after the loop to tell them apart.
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

// Resolves links and dots first, then gathers the identity of each parent up to the root: for
// /a/b/c it holds /a/b, /a and /, never the path's own. Parents whose identity cannot be read are
// left out; a path that cannot be resolved gives an empty list.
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

ConfinedDirectory::ConfinedDirectory(ConfinedDirectory&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      names_by_folded_name_(std::exchange(other.names_by_folded_name_, std::nullopt)),
      output_folder_(std::move(other.output_folder_))
{
}

ConfinedDirectory& ConfinedDirectory::operator=(ConfinedDirectory&& other) noexcept
{
    if (this != &other) {
        close_descriptor(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        names_by_folded_name_ = std::exchange(other.names_by_folded_name_, std::nullopt);
        output_folder_ = std::move(other.output_folder_);
    }
    return *this;
}

ConfinedDirectory::~ConfinedDirectory() { close_descriptor(descriptor_); }

// All state is dropped first, so a failed open leaves no descriptor, cached names or output folder
// behind.
bool ConfinedDirectory::open(const std::string& os_path, std::string* refusal)
{
    close_descriptor(descriptor_);
    names_by_folded_name_.reset();
    output_folder_.reset();
    const std::optional<HeldName> reached = walk_to_folder(os_path, nullptr);
    if (!reached) return false;
    if (!reached->folder) {
        set_last_error(error_access_denied);
        if (refusal) *refusal = reached->refusal;
        return false;
    }
    // Opened again for reading: the walk may hold a folder that it could only reach.
    descriptor_ = ::openat(reached->folder->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor_ < 0) record_errno(errno, os_path);
    return descriptor_ >= 0;
}

// With AT_SYMLINK_NOFOLLOW a link is described as itself, not its target. ENOENT is a normal
// answer (kind missing); only other errors give nullopt.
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

// Example: asking for "README" when only "Readme" exists, the exact stat reports missing, the
// twins under "readme" hold "Readme", and that entry is returned with its real spelling. With
// several twins the first still present in listing order wins; with none the missing entry for the
// asked name comes back.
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
    // Sorting before grouping puts each twin list in listing order, which note_created keeps by
    // inserting at lower_bound.
    std::sort(names.begin(), names.end(), comes_before_in_listing);
    auto& by_folded_name = names_by_folded_name_.emplace();
    for (std::string& name : names) by_folded_name[fold_ascii_case(name)].push_back(std::move(name));
    return true;
}

void ConfinedDirectory::note_created(const std::string& name)
{
    // Without a built map nothing is noted: the next read_names will find the name on disk.
    if (!names_by_folded_name_) return;
    std::vector<std::string>& twins = (*names_by_folded_name_)[fold_ascii_case(name)];
    const auto place = std::lower_bound(twins.begin(), twins.end(), name, comes_before_in_listing);
    if (place == twins.end() || *place != name) twins.insert(place, name);  // a file replaced keeps its name
}

void ConfinedDirectory::note_removed(const std::string& name)
{
    if (!names_by_folded_name_) return;
    const auto twins = names_by_folded_name_->find(fold_ascii_case(name));
    if (twins == names_by_folded_name_->end()) return;
    std::erase(twins->second, name);
    // Drops a key whose last spelling is gone, so the map holds only names that are listed.
    if (twins->second.empty()) names_by_folded_name_->erase(twins);
}

std::shared_ptr<OutputFolder> ConfinedDirectory::output_folder() const
{
    // Made once and returned to every later caller; later changes to the directory do not make a
    // new one.
    if (!output_folder_) output_folder_ = OutputFolder::copy_of(*this);
    return output_folder_;
}

bool ConfinedDirectory::open_directory(std::string_view name, ConfinedDirectory& child) const
{
    const std::string own(name);
    // O_NOFOLLOW makes a link by this name fail to open instead of being followed.
    const int descriptor = ::openat(descriptor_, own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        record_errno(errno);
        return false;
    }
    // The child starts with no cached names and no output folder; the move assignment closes
    // whatever the child held before.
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

bool ConfinedDirectory::replace(std::string_view from, std::string_view to)
{
    const std::string old_name(from);
    const std::string new_name(to);
    // An existing `to` is replaced; note_created then leaves its already-listed name alone.
    if (::renameat(descriptor_, old_name.c_str(), descriptor_, new_name.c_str()) != 0) {
        record_errno(errno);
        return false;
    }
    note_removed(old_name);
    note_created(new_name);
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

// Anything not a directory, a link to one included since entry_named does not follow links, is
// unlinked as a file. The first failure stops the walk, and whatever was removed before it stays
// removed.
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
            // A name that vanished between listing and stat is passed over.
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
