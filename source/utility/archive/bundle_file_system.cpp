/*
 * Presents the contents of a bundle archive as a read-only file system, with an optional second
 * file system that some queries consult. attach reads the bundle's directory and records one write
 * time, which last_write_time reports for every path. Existence and directory queries use only the
 * bundle's directory. Path queries prefer the second file system when it has the path, while open
 * prefers the bundle's own data. Writing opens, directory creation and removal all fail.
 */
#include <algorithm>
#include <utility>

#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/strings.h"

namespace ost {

BundleFileSystem::BundleFileSystem(FileSystem* search_first) : search_first_(search_first) {}

// The time stored here is what last_write_time returns for any path, whatever its argument.
void BundleFileSystem::attach(const Archive& archive, std::uint64_t last_write_time) {
    directory_.read(archive);
    last_write_time_ = last_write_time;
}

bool BundleFileSystem::search_first_has(std::string_view path) {
    // False when there is no second file system, so each caller falls through to the bundle.
    return search_first_ && search_first_->exists(path);
}

bool BundleFileSystem::exists(std::string_view path) { return directory_.exists(path); }

bool BundleFileSystem::is_dir(std::string_view path) { return directory_.is_dir(path); }

std::string BundleFileSystem::system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) {
    // The offset and size are filled by whichever source answers.
    if (search_first_has(path)) return search_first_->system_path(path, offset, size);
    // The data lies inside the bundle file, so the answer is that file's path.
    if (directory_.data_location(path, offset, size)) return system_path(bundle_path_);
    // Neither source knows the path, so it comes back as given, and this branch leaves offset and
    // size untouched.
    return std::string(path);
}

std::string BundleFileSystem::system_path(std::string_view path) {
    if (search_first_has(path)) return search_first_->system_path(path);
    // Unless the second file system holds the path, the answer is a name built from the path, not
    // a place on disk: for example, "a/b" gives "bundle_a/b".
    return "bundle_" + std::string(path);
}

std::string BundleFileSystem::full_path(std::string_view path) {
    if (search_first_has(path)) return search_first_->full_path(path);
    return std::string(path);
}

Archive BundleFileSystem::open(std::string_view path, std::string_view mode) {
    // Any mode containing 'w' yields an archive without data, because the bundle cannot be
    // written.
    if (mode.find('w') != std::string_view::npos) return Archive();
    // Here the bundle's data wins over the second file system, the reverse of the order the path
    // queries use.
    if (directory_.has_data(path)) return directory_.open(path);
    if (search_first_) return search_first_->open(path, mode);
    return Archive();
}

bool BundleFileSystem::make_dir(std::string_view) { return false; }

bool BundleFileSystem::remove(std::string_view) { return false; }

void BundleFileSystem::list_dir(std::vector<std::string>& names, std::string_view directory,
                                std::string_view pattern, bool directories) {
    std::vector<std::string> present;
    directory_.list_present(directory, directories, present);

    // Group by the number of the first piece that matches; the names come in name
    // order, and a stable sort keeps that order inside each group.
    std::vector<std::pair<int, std::string>> matches;
    for (auto& name : present) {
        const int piece = match_patterns(name, pattern);
        // Names that no piece matches (a result of 0) are dropped.
        if (piece > 0) matches.emplace_back(piece, std::move(name));
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (auto& match : matches) names.push_back(std::move(match.second));
}

bool BundleFileSystem::has_entry(std::string_view path) { return directory_.find(path) != nullptr; }

bool BundleFileSystem::is_removed(std::string_view path) {
    const auto* entry = directory_.find(path);
    // An entry that exists but is not present marks the path as removed, which differs from a path
    // with no entry at all.
    return entry && !entry->is_present();
}

bool BundleFileSystem::is_read_only() { return true; }

std::uint64_t BundleFileSystem::last_write_time(std::string_view) { return last_write_time_; }

}  // namespace ost
