#include <memory>
#include <optional>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/path_changes.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/cached_file_data_store.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/strings.h"

namespace ost {

bool FileSystem::is_dir(std::string_view) { return false; }

void FileSystem::list_files_and_dirs(std::vector<std::string>& files, std::vector<std::string>& directories,
                                     std::string_view directory, std::string_view pattern) {
    list_dir(files, directory, pattern, false);
    list_dir(directories, directory, pattern, true);
}

bool FileSystem::has_entry(std::string_view) { return false; }
bool FileSystem::is_removed(std::string_view) { return false; }
bool FileSystem::is_read_only() { return false; }
std::unique_ptr<OutputFile> FileSystem::create_output(std::string_view, OutputSync, const LandingCheck&) {
    return nullptr;
}
Archive FileSystem::open_if_present(std::string_view path) { return exists(path) ? open(path, "r") : Archive(); }

namespace {

// Streaming opens ("c") read through a ring of three 64 KB blocks.
constexpr std::uint32_t stream_cache_kb = 192;
constexpr std::uint32_t stream_block_kb = 64;

// The size system_path reports for data that is a whole file of its own.
constexpr std::uint32_t whole_file = 0xFFFFFFFF;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_parent_component(std::string_view path) {
    std::size_t position = 0;
    while (position <= path.size()) {
        std::size_t end = position;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (path.substr(position, end - position) == "..") return true;
        position = end + 1;
    }
    return false;
}

std::string without_trailing_separators(std::string path) {
    while (path.size() > 1 && is_separator(path.back())) path.pop_back();
    return path;
}

bool is_not_found(std::uint32_t code) {
    return code == sys::error_file_not_found || code == sys::error_path_not_found;
}

// The status of what an engine path names on disk. The lstat that reads it also
// proves the lookup's answer, so a name found as given costs that one call.
std::optional<sys::FileStatus> status_on_disk(std::string_view engine_path) {
    std::optional<sys::FileStatus> status;
    sys::host_path_used_by(engine_path, [&status](const std::string& os_path) {
        status = sys::file_status(os_path);
        return status.has_value();
    });
    return status;
}

// What stands at the destination that an engine path names (sys::inspect_destination
// of the path the lookup finds). The look at a spelling proves the lookup's answer
// as an lstat would.
std::optional<sys::DestinationInfo> destination_at(std::string_view engine_path) {
    std::optional<sys::DestinationInfo> inspected;
    std::optional<std::string> inspected_path;
    const std::string os_path = sys::host_path_used_by(engine_path, [&](const std::string& candidate) {
        inspected = sys::inspect_destination(candidate);
        inspected_path = candidate;
        // The name is there when the look found anything under it, a link included. A
        // look that fails (a folder of this spelling missing) leaves other spellings.
        return inspected && (inspected->exists || inspected->followed_a_link);
    });
    // The lookup looks last at the path it answers, unless it needed no look.
    if (inspected_path == os_path) return inspected;
    return sys::inspect_destination(os_path);
}

// Opens a file that must exist for reading; an archive without a store when no
// open succeeds. The open proves the path that it finds, so the lookup needs no
// proof of its own. A name the store would refuse is not tried.
Archive open_existing_for_reading(const std::string& full_name, std::string_view path) {
    sys::File file;
    const std::string os_name = sys::host_path_used_by(full_name, [&file](const std::string& candidate) {
        return sys::is_valid_utf8(candidate) &&
               file.open(candidate, sys::open_existing, sys::generic_read, sys::file_share_read);
    });
    if (!file.is_open()) return Archive();
    const std::uint64_t size = file.size_at_open();
    auto store = std::make_unique<FileDataStore>(os_name, std::move(file));
    return Archive(std::string(path), std::move(store), 0, size, false);
}

struct OpenMode {
    bool read = false;
    bool write = false;
    bool append = false;
    bool update = false;  // '+'
    bool cached = false;

    explicit OpenMode(std::string_view letters) {
        const auto has = [letters](char letter) { return letters.find(letter) != std::string_view::npos; };
        read = has('r');
        write = has('w');
        append = has('a');
        update = has('+');
        cached = has('c');
    }

    bool changes_file() const { return write || append || update; }
    bool streams() const { return cached && !changes_file(); }
    // A plain read of a file that must exist: the only open that fails where no file is.
    bool reads_existing() const { return read && !changes_file() && !streams(); }

    std::uint32_t access() const {
        std::uint32_t access = 0;
        if (read || update) access |= sys::generic_read;
        if (changes_file()) access |= sys::generic_write;
        return access;
    }

    // 0 when no letter names one: the open then fails as an invalid request.
    std::uint32_t creation_disposition() const {
        if (read) return sys::open_existing;
        if (write) return sys::create_always;
        if (append) return sys::open_always;
        return 0;
    }
};

// Whether `path` names a symbolic link on disk, asked through the file system's own
// idea of where the path lies. Data inside another file (a bundle) is never a link.
bool names_symbolic_link(FileSystem& file_system, std::string_view path) {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    const std::string location = file_system.system_path(path, &offset, &size);
    if (offset != 0 || size != whole_file) return false;
    return sys::is_symbolic_link(without_trailing_separators(sys::host_path(location)));
}

SkippedName::Reason skip_reason(sys::NameProblem problem) {
    switch (problem) {
    case sys::NameProblem::case_twin:
        return SkippedName::Reason::case_twin;
    case sys::NameProblem::not_utf8:
        return SkippedName::Reason::not_utf8;
    default:
        return SkippedName::Reason::dangling_link;
    }
}

SkippedName skipped_name(const std::string& os_directory, const sys::DirectoryEntry& entry) {
    SkippedName skipped;
    skipped.reason = skip_reason(entry.problem);
    skipped.name = entry.name;
    skipped.os_path = os_directory == "/" ? "/" + entry.name : os_directory + "/" + entry.name;
    skipped.reached_name = entry.reached_name;
    skipped.is_directory = entry.is_directory;
    return skipped;
}

// Keeps the names a listing leaves out, for a caller that acts on them itself.
class SkippedNameCollector : public SkippedNameReporter {
public:
    void skipped(const SkippedName& name) override { names.push_back(name); }

    std::vector<SkippedName> names;
};

}  // namespace

std::string SkippedName::message() const {
    const std::string shown = sys::escape_invalid_utf8(os_path);
    switch (reason) {
    case Reason::dangling_link:
        return "Skipped " + shown + ": dangling symbolic link";
    case Reason::case_twin:
        return "Skipped " + shown + ": name differs only in case from " + sys::escape_invalid_utf8(reached_name);
    case Reason::not_utf8:
        return "Skipped " + shown + ": name is not valid UTF-8";
    case Reason::socket:
        return "Skipped " + shown + ": socket";
    case Reason::named_pipe:
        return "Skipped " + shown + ": named pipe";
    case Reason::character_device:
        return "Skipped " + shown + ": character device";
    case Reason::block_device:
        return "Skipped " + shown + ": block device";
    }
    return "Skipped " + shown;
}

DiskFileSystem::DiskFileSystem(std::string_view root) { set_root(root); }

void DiskFileSystem::set_root(std::string_view directory) {
    // The leading separator stays: on Linux it is what makes the root absolute.
    root_ = directory.empty() ? std::string() : canonical_path(directory, true, true);
}

// A path is taken relative to the root, so ".." could climb out of it. On a file
// system without a root, a path with a leading separator is absolute and names
// exactly what the caller spelled out.
bool DiskFileSystem::is_refused(std::string_view path) const {
    if (!has_parent_component(path)) return false;
    return !(root_.empty() && !path.empty() && is_separator(path.front()));
}

std::string DiskFileSystem::full_name(std::string_view path) const { return root_ + std::string(path); }

bool DiskFileSystem::exists(std::string_view path) {
    if (is_refused(path)) return false;
    return status_on_disk(without_trailing_separators(full_name(path))).has_value();
}

bool DiskFileSystem::is_dir(std::string_view path) {
    if (is_refused(path)) return false;
    // A trailing separator stays: "file\" is no directory, "dir\" is one.
    const auto status = status_on_disk(full_name(path));
    if (status) return status->is_directory;
    if (is_not_found(sys::last_error())) return false;
    OST_THROW_DISK_ERROR("Cannot determine if path is dir " + std::string(path));
}

std::string DiskFileSystem::system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) {
    if (offset) *offset = 0;
    if (size) *size = whole_file;
    return full_name(path);
}

std::string DiskFileSystem::system_path(std::string_view path) { return full_name(path); }

std::string DiskFileSystem::full_path(std::string_view path) { return std::string(path); }

Archive DiskFileSystem::open(std::string_view path, std::string_view mode_letters) {
    if (is_refused(path)) return Archive();
    const OpenMode mode(mode_letters);
    if (mode.reads_existing()) {
        // A name that cannot be opened is left to the open below, which raises.
        Archive found = open_existing_for_reading(full_name(path), path);
        if (found.has_store()) return found;
    }
    const std::string os_name = sys::host_path(full_name(path));

    if (mode.streams()) {
        auto store = std::make_unique<CachedFileDataStore>(os_name, stream_cache_kb, stream_block_kb);
        if (!store->is_open()) return Archive();
        const std::uint64_t size = store->size();
        return Archive(std::string(path), std::move(store), 0, size, false);
    }

    auto store =
        std::make_unique<FileDataStore>(os_name, mode.creation_disposition(), mode.access(), sys::file_share_read);
    if (mode.changes_file()) sys::note_entry_changed(os_name);  // the open may have created the file
    if (!store->is_open()) return Archive();
    const std::uint64_t size = store->size();
    if (mode.append) return Archive(std::string(path), std::move(store), size, 0, true);
    return Archive(std::string(path), std::move(store), 0, size, mode.changes_file());
}

Archive DiskFileSystem::open_if_present(std::string_view path) {
    if (is_refused(path)) return Archive();
    return open_existing_for_reading(full_name(path), path);
}

std::unique_ptr<OutputFile> DiskFileSystem::create_output(std::string_view path, OutputSync sync,
                                                          const LandingCheck& check_landing) {
    if (is_refused(path)) return nullptr;
    const std::optional<sys::DestinationInfo> destination = destination_at(full_name(path));
    if (destination && check_landing) check_landing(sys::landing_of(*destination));
    return std::make_unique<OutputFile>(std::string(path), destination, sync);
}

bool DiskFileSystem::make_dir(std::string_view path) {
    if (is_refused(path)) return false;
    const sys::PathChange made = sys::make_folder(sys::host_path(full_name(path)));
    if (!made.refusal.empty())
        OST_THROW_DISK_REFUSAL_BECAUSE("Cannot create directory " + std::string(path), made.refusal, 0);
    return made.done;
}

bool DiskFileSystem::remove(std::string_view path) {
    if (is_refused(path)) return false;
    // Without trailing separators: "link/" would name the link's target.
    const std::string os_name = without_trailing_separators(sys::host_path(full_name(path)));
    const auto status = sys::file_status(os_name);
    if (!status) return false;
    if (status->is_directory && !status->is_symbolic_link) return sys::remove_empty_directory(os_name);
    const sys::PathChange removed = sys::remove_file(os_name);
    if (!removed.refusal.empty())
        OST_THROW_DISK_REFUSAL_BECAUSE("Cannot delete " + std::string(path), removed.refusal, 0);
    return removed.done;
}

void DiskFileSystem::list_dir(std::vector<std::string>& names, std::string_view directory, std::string_view pattern,
                              bool directories) {
    list_entries(directory, pattern, directories ? nullptr : &names, directories ? &names : nullptr);
}

void DiskFileSystem::list_files_and_dirs(std::vector<std::string>& files, std::vector<std::string>& directories,
                                         std::string_view directory, std::string_view pattern) {
    list_entries(directory, pattern, &files, &directories);
}

void DiskFileSystem::list_entries(std::string_view directory, std::string_view pattern, std::vector<std::string>* files,
                                  std::vector<std::string>* directories) {
    std::vector<std::string> pieces;
    split_string(pieces, pattern, ";", false);
    const std::string prefix = directory.empty() ? std::string() : canonical_path(directory, true, root_.empty());
    // With both kinds asked for, the directories' skipped names come after all the
    // files', as two listings one after the other would tell them.
    std::vector<SkippedName> skipped_directories;
    for (const std::string& piece : pieces) {
        const std::string relative_search = prefix + piece;
        if (is_refused(relative_search)) continue;
        // The last component of the search name holds the piece's wildcards; what
        // comes before it names the directory to search. Only the directory is looked
        // up on disk: the pattern is matched ignoring case, so a name spelled like it
        // would change nothing.
        const std::string search = root_ + relative_search;
        const std::size_t separator = search.find_last_of("/\\");
        const std::string_view name_pattern =
            separator == std::string::npos ? std::string_view(search) : std::string_view(search).substr(separator + 1);
        std::string os_directory =
            separator == std::string::npos ? std::string(".") : sys::host_path(search.substr(0, separator + 1));
        while (os_directory.size() > 1 && os_directory.back() == '/') os_directory.pop_back();

        std::vector<sys::DirectoryEntry> entries;
        if (!sys::list_directory(os_directory, name_pattern, entries)) {
            if (is_not_found(sys::last_error())) continue;
            OST_THROW_DISK_ERROR("Cannot list dir " + std::string(directory));
        }
        for (sys::DirectoryEntry& entry : entries) {
            std::vector<std::string>* const names = entry.is_directory ? directories : files;
            if (names == nullptr || entry.name == ".svn") continue;
            if (entry.problem != sys::NameProblem::none) {
                if (!skipped_name_reporter_) continue;
                if (entry.is_directory && files != nullptr) {
                    skipped_directories.push_back(skipped_name(os_directory, entry));
                } else {
                    skipped_name_reporter_->skipped(skipped_name(os_directory, entry));
                }
                continue;
            }
            names->push_back(std::move(entry.name));
        }
    }
    for (const SkippedName& skipped : skipped_directories) skipped_name_reporter_->skipped(skipped);
}

std::uint64_t DiskFileSystem::last_write_time(std::string_view path) {
    if (is_refused(path)) return 0;
    const auto status = status_on_disk(full_name(path));
    if (status) return status->last_write_time;
    if (is_not_found(sys::last_error())) return 0;
    OST_THROW_DISK_ERROR("Cannot determine if path exists " + std::string(path));
}

void remove_directory_tree(FileSystem& file_system, std::string_view directory) {
    // A link is removed as it is: descending through it would empty its target,
    // which lies outside the tree.
    if (!names_symbolic_link(file_system, directory)) {
        const std::string base = canonical_path(directory, false, true);
        std::vector<std::string> files;
        std::vector<std::string> subdirectories;
        SkippedNameCollector skipped;
        {
            // A disk listing leaves out names that a walk could not read; a removal
            // takes them too, and reports none of them.
            std::optional<ScopedSkippedNameReporter> collecting;
            if (auto* const disk = dynamic_cast<DiskFileSystem*>(&file_system)) collecting.emplace(*disk, skipped);
            file_system.list_dir(files, base, "*", false);
            file_system.list_dir(subdirectories, base, "*", true);
        }
        for (const SkippedName& name : skipped.names)
            if (!name.is_directory) files.push_back(name.name);
        for (const std::string& name : files) file_system.remove(join_path(base, name));
        for (const std::string& name : subdirectories) remove_directory_tree(file_system, join_path(base, name));
    }
    file_system.remove(directory);
}

}  // namespace ost
