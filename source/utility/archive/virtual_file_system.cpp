/*
 * Joins several mounted FileSystem objects into one path space. Each mount records a canonical
 * mount point and a number from a process-wide counter. Every operation canonicalises the path,
 * collects the mounts that cover it, and passes each one the path relative to its mount point.
 * Mounts are searched in mount order, except under the quiltmake flavor, where the latest mount
 * comes first. A lookup stops at the first mount that holds the path, and a mount that only has an
 * entry for the path, or outside quiltmake has recorded it as removed, hides it from the mounts
 * after it. Changes go to the first covering mount that is not read-only. Opens can be logged as
 * XML lines in a file under the root's "bundles" directory. The free functions forward to the
 * process instance and return empty results when there is none.
 */
#include "ostrelx/utility/virtual_file_system.h"

#include <unordered_set>
#include <utility>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/path_changes.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/strings.h"

namespace ost {

namespace {

// Raised before each mount, by every virtual file system of the process.
std::uint32_t mount_sequence_counter = 0;

// Whether the mount at `mount_point` covers the canonical path `path`. A mount
// point ends in a backslash, so a prefix match covers whole components only.
bool covers(std::string_view mount_point, std::string_view path) {
    // An empty mount point covers every path. Example: mount "data\" covers "data\a.txt" and also
    // "data" itself (size 5 = 4 + 1, a prefix, ending in a backslash), but not "database".
    if (mount_point.empty() || path.starts_with(mount_point)) return true;
    // The path names the mount point itself.
    return mount_point.size() == path.size() + 1 && mount_point.starts_with(path) && mount_point.back() == '\\';
}

// The canonical path below the mount point; empty for the mount point itself.
std::string relative_to(std::string_view mount_point, const std::string& canonical) {
    // Example: mount "data\" with "data\a.txt" gives "a.txt", and with "data" gives an empty
    // string; an empty mount point gives the whole path.
    return canonical.size() > mount_point.size() ? canonical.substr(mount_point.size()) : std::string();
}

bool is_read_mode(std::string_view mode) {
    // "r" or "rb" counts as reading, but "r+" does not, so it is sent to a writable mount.
    return mode.find('r') != std::string_view::npos && mode.find('+') == std::string_view::npos;
}

// Appends the canonical form of each listed name that is not among the ones this
// call appended already: mounts that share a directory list its names once.
void append_canonical_once(std::vector<std::string>& names, const std::vector<std::string>& listed) {
    std::unordered_set<std::string> appended;
    for (const std::string& name : listed) {
        std::string canonical = canonical_path(name, false, false);
        if (appended.insert(canonical).second) names.push_back(std::move(canonical));
    }
}

}  // namespace

VirtualFileSystem::VirtualFileSystem() = default;

VirtualFileSystem::~VirtualFileSystem() {
    // Owned file systems are destroyed in mount order before the records are dropped;
    // set_logging(false) then closes any open log.
    for (MountRecord& record : mounts_) record.owned.reset();
    mounts_.clear();
    set_logging(false);
}

// The record keeps only a pointer, so the caller's file system must outlive the mount.
std::uint32_t VirtualFileSystem::mount(std::string_view path, FileSystem& file_system) {
    return add_mount(path, &file_system, nullptr);
}

std::uint32_t VirtualFileSystem::mount(std::string_view path, std::unique_ptr<FileSystem> file_system) {
    FileSystem* const mounted = file_system.get();
    return add_mount(path, mounted, std::move(file_system));
}

std::uint32_t VirtualFileSystem::add_mount(std::string_view path, FileSystem* file_system,
                                           std::unique_ptr<FileSystem> owned) {
    MountRecord record;
    record.mount_point = canonical_path(path, true, false);
    record.file_system = file_system;
    record.owned = std::move(owned);
    // The counter is shared by all instances, so numbers from different file systems never restart
    // at one.
    record.sequence = ++mount_sequence_counter;
    mounts_.push_back(std::move(record));
    return mounts_.back().sequence;
}

bool VirtualFileSystem::find_mounts(std::string_view path, std::vector<Resolution>& resolution) const {
    // Under quiltmake the later mounts are searched first.
    if (current_flavor() == Flavor::quiltmake) return find_mount_candidates(path, resolution);
    resolution.clear();
    const std::string canonical = canonical_path(path, false, false);
    for (const MountRecord& record : mounts_) {
        // Records with no file system are skipped.
        if (record.file_system == nullptr || !covers(record.mount_point, canonical)) continue;
        resolution.push_back({record.file_system, relative_to(record.mount_point, canonical)});
    }
    return !resolution.empty();
}

bool VirtualFileSystem::find_mount_candidates(std::string_view path, std::vector<Resolution>& candidates) const {
    candidates.clear();
    const std::string canonical = canonical_path(path, false, false);
    for (auto record = mounts_.rbegin(); record != mounts_.rend(); ++record) {
        if (record->file_system == nullptr || !covers(record->mount_point, canonical)) continue;
        candidates.push_back({record->file_system, relative_to(record->mount_point, canonical)});
    }
    return !candidates.empty();
}

template <typename Holds>
std::optional<VirtualFileSystem::Resolution> VirtualFileSystem::first_holder(std::string_view path, Holds holds,
                                                                             bool* hidden) const {
    // Under quiltmake a recorded removal does not hide a path; only an entry does.
    const bool records_removals = current_flavor() != Flavor::quiltmake;
    std::vector<Resolution> resolution;
    find_mounts(path, resolution);
    for (Resolution& mount : resolution) {
        FileSystem& file_system = *mount.file_system;
        // holds may do work with side effects, such as opening the file; the first mount that
        // holds the path wins.
        if (holds(file_system, mount.relative_path)) return std::move(mount);
        if ((records_removals && file_system.is_removed(mount.relative_path)) ||
            file_system.has_entry(mount.relative_path)) {
            // Example: an upper mount has recorded "a.txt" as removed, and a lower mount still
            // holds it; the lookup stops at the upper mount, so the file is not found and hidden
            // is set.
            if (hidden != nullptr) *hidden = true;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

FileSystem* VirtualFileSystem::find_holder(std::string_view path, std::string& relative_path, bool* hidden) const {
    const auto exists = [](FileSystem& file_system, const std::string& relative) { return file_system.exists(relative); };
    std::optional<Resolution> holder = first_holder(path, exists, hidden);
    if (!holder) return nullptr;
    relative_path = std::move(holder->relative_path);
    return holder->file_system;
}

void VirtualFileSystem::report_hidden(std::string_view operation) {
    // Hidden paths are reported only under quiltmake.
    if (current_flavor() != Flavor::quiltmake) return;
    debug_channel(DebugChannel::error) << "[VirtualFileSystem] " << operation << " for non-existing file." << std::endl;
}

// Picks the first covering mount that is not read-only, whether or not the path exists there.
FileSystem* VirtualFileSystem::find_writable(std::string_view path, std::string& relative_path) const {
    std::vector<Resolution> resolution;
    find_mounts(path, resolution);
    for (Resolution& mount : resolution) {
        if (!mount.file_system->is_read_only()) {
            relative_path = std::move(mount.relative_path);
            return mount.file_system;
        }
    }
    return nullptr;
}

bool VirtualFileSystem::exists(std::string_view path) {
    std::string relative;
    return find_holder(path, relative) != nullptr;
}

bool VirtualFileSystem::is_dir(std::string_view path) {
    std::string relative;
    FileSystem* const holder = find_holder(path, relative);
    return holder != nullptr && holder->is_dir(relative);
}

std::string VirtualFileSystem::system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) {
    std::string relative;
    bool hidden = false;
    if (FileSystem* const holder = find_holder(path, relative, &hidden)) return holder->system_path(relative, offset, size);
    // With no holder, the path is returned unchanged, after reporting it if a mount hid it.
    if (hidden) report_hidden("system_path()");
    return std::string(path);
}

std::string VirtualFileSystem::system_path(std::string_view path) {
    std::string relative;
    bool hidden = false;
    if (FileSystem* const holder = find_holder(path, relative, &hidden)) return holder->system_path(relative);
    if (hidden) report_hidden("system_path()");
    return std::string(path);
}

std::string VirtualFileSystem::full_path(std::string_view path) {
    std::string relative;
    bool hidden = false;
    if (FileSystem* const holder = find_holder(path, relative, &hidden)) return holder->full_path(relative);
    if (hidden) report_hidden("full_path()");
    return std::string(path);
}

std::optional<std::string> VirtualFileSystem::full_path_if_held(std::string_view path) {
    std::optional<HeldFile> held = find_held(path);
    if (!held) return std::nullopt;
    return std::move(held->full_path);
}

std::optional<VirtualFileSystem::HeldFile> VirtualFileSystem::find_held(std::string_view path) {
    std::string relative;
    FileSystem* const holder = find_holder(path, relative);
    if (holder == nullptr) return std::nullopt;
    std::string full = holder->full_path(relative);
    // The HeldFile keeps the mount and relative path, so open_held can open the file without
    // searching again.
    return HeldFile{std::string(path), std::move(full), {holder, std::move(relative)}};
}

std::uint64_t VirtualFileSystem::last_write_time(std::string_view path) {
    std::string relative;
    FileSystem* const holder = find_holder(path, relative);
    // Gives 0 when no mount holds the path.
    return holder != nullptr ? holder->last_write_time(relative) : 0;
}

Archive VirtualFileSystem::open(std::string_view path, std::string_view mode) {
    // Logged before the open is tried, so the log names every file asked for,
    // found or not.
    if (logging_) write_log_line(canonical_path(path, false, false), mode);

    // Only the exact mode "r" goes through open_if_present; other read modes use find_holder and
    // then a plain open.
    if (mode == "r") return open_for_reading(path);
    std::string relative;
    // Writing modes use the first writable mount, even when an earlier read-only mount holds the
    // file.
    FileSystem* const server = is_read_mode(mode) ? find_holder(path, relative) : find_writable(path, relative);
    if (server == nullptr) return Archive();
    return server->open(relative, mode);
}

std::optional<VirtualFileSystem::OpenedMount> VirtualFileSystem::open_first_holder(std::string_view path) const {
    Archive archive;
    // archive is overwritten at each mount tried, and first_holder stops at the holder, so it ends
    // with the holder's result.
    const auto opens = [&archive](FileSystem& file_system, const std::string& relative) {
        archive = file_system.open_if_present(relative);
        // A mount counts as the holder if its open gave a store or the file exists there; in the
        // second case take_archive opens it again.
        return archive.has_store() || file_system.exists(relative);
    };
    std::optional<Resolution> holder = first_holder(path, opens);
    if (!holder) return std::nullopt;
    return OpenedMount{std::move(*holder), std::move(archive)};
}

Archive VirtualFileSystem::open_for_reading(std::string_view path) {
    std::optional<OpenedMount> opened = open_first_holder(path);
    return opened ? take_archive(*opened) : Archive();
}

Archive VirtualFileSystem::take_archive(OpenedMount& found) {
    if (found.archive.has_store()) return std::move(found.archive);
    // The file exists but open_if_present gave no store, so it is opened again in mode "r".
    return found.holder.file_system->open(found.holder.relative_path, "r");
}

Archive VirtualFileSystem::open_held(const HeldFile& file, std::string_view mode) {
    if (logging_) write_log_line(canonical_path(file.path, false, false), mode);
    // Uses the mount saved in the HeldFile and logs the open the same way open does.
    return file.holder.file_system->open(file.holder.relative_path, mode);
}

VirtualFileSystem::OpenedFile VirtualFileSystem::opened_file(std::string_view path, OpenedMount found) {
    std::string full = found.holder.file_system->full_path(found.holder.relative_path);
    Archive archive = take_archive(found);
    return {{std::string(path), std::move(full), std::move(found.holder)}, std::move(archive)};
}

std::optional<VirtualFileSystem::OpenedFile> VirtualFileSystem::open_if_held(std::string_view path) {
    std::optional<OpenedMount> found = open_first_holder(path);
    if (!found) return std::nullopt;
    // Logged only when a holder was found, unlike open_and_locate.
    if (logging_) write_log_line(canonical_path(path, false, false), "r");
    return opened_file(path, std::move(*found));
}

std::optional<VirtualFileSystem::OpenedFile> VirtualFileSystem::open_and_locate(std::string_view path) {
    // Logged before the open is tried, as open logs.
    if (logging_) write_log_line(canonical_path(path, false, false), "r");
    std::optional<OpenedMount> found = open_first_holder(path);
    if (!found) return std::nullopt;
    return opened_file(path, std::move(*found));
}

std::unique_ptr<OutputFile> VirtualFileSystem::create_output(std::string_view path, OutputSync sync,
                                                             const LandingCheck& check_landing) {
    if (logging_) write_log_line(canonical_path(path, false, false), "w");

    std::vector<Resolution> resolution;
    find_mounts(path, resolution);
    // Read-only mounts cannot take a new file.
    std::erase_if(resolution, [](const Resolution& mount) { return mount.file_system->is_read_only(); });
    if (resolution.empty()) return nullptr;
    // A new file can only be made where its folder is: with several disks mounted over
    // each other, a path that only a later one holds goes there. With one disk there is
    // nothing to choose, and no folder to look for.
    Resolution* chosen = &resolution.front();
    // Example: disks A and B both cover "save\x.dat", A has no "save" folder and B has one, so B
    // is chosen. If no mount has the folder, the first writable mount is used.
    if (resolution.size() > 1) {
        for (Resolution& mount : resolution) {
            const std::size_t separator = mount.relative_path.rfind('\\');
            if (separator == std::string::npos || mount.file_system->is_dir(mount.relative_path.substr(0, separator))) {
                chosen = &mount;
                break;
            }
        }
    }
    // check_landing is passed unchanged to the chosen file system.
    return chosen->file_system->create_output(chosen->relative_path, sync, check_landing);
}

bool VirtualFileSystem::make_dir(std::string_view path) {
    std::string relative;
    FileSystem* const writable = find_writable(path, relative);
    // Fails when no covering mount is writable.
    return writable != nullptr && writable->make_dir(relative);
}

bool VirtualFileSystem::remove(std::string_view path) {
    std::string relative;
    FileSystem* const writable = find_writable(path, relative);
    return writable != nullptr && writable->remove(relative);
}

void VirtualFileSystem::list_dir(std::vector<std::string>& names, std::string_view directory,
                                 std::string_view pattern, bool directories) {
    std::vector<Resolution> resolution;
    // Every covering mount adds to the list; names that the mounts share appear once in canonical
    // form.
    find_mounts(directory, resolution);
    std::vector<std::string> collected;
    for (const Resolution& mount : resolution) {
        mount.file_system->list_dir(collected, mount.relative_path, pattern, directories);
    }
    append_canonical_once(names, collected);
}

void VirtualFileSystem::list_files_and_dirs(std::vector<std::string>& files, std::vector<std::string>& directories,
                                            std::string_view directory, std::string_view pattern) {
    std::vector<Resolution> resolution;
    find_mounts(directory, resolution);
    // With no covering mount, or several, this defers to FileSystem's own implementation.
    if (resolution.size() != 1) {
        FileSystem::list_files_and_dirs(files, directories, directory, pattern);
        return;
    }
    std::vector<std::string> collected_files;
    std::vector<std::string> collected_directories;
    const Resolution& mount = resolution.front();
    mount.file_system->list_files_and_dirs(collected_files, collected_directories, mount.relative_path, pattern);
    append_canonical_once(files, collected_files);
    append_canonical_once(directories, collected_directories);
}

void VirtualFileSystem::set_logging(bool on) {
    // An unchanged setting does nothing, so the log is not reopened or closed twice.
    if (logging_ == on) return;
    logging_ = on;
    if (on) {
        open_log();
    } else {
        log_.close();
    }
}

void VirtualFileSystem::open_log() {
    // The root is resolved through the mounts, so "bundles" lands where "/" maps on the host.
    const std::string directory = system_path("/") + "bundles";
    const std::string os_directory = sys::host_path(directory);
    // An existing directory is fine: the log is appended to.
    sys::make_folder(os_directory);

    const std::string os_file = sys::host_path(directory + "/" + script_name_ + ".xml");
    // The buffer must be set before the file is opened to take effect.
    log_.rdbuf()->pubsetbuf(log_buffer_.data(), static_cast<std::streamsize>(log_buffer_.size()));
    log_.open(os_file, std::ios::out | std::ios::app);
    // The change is announced only when the log file actually opened.
    if (log_.is_open()) sys::note_entry_changed(os_file);
}

void VirtualFileSystem::write_log_line(std::string_view path, std::string_view mode) {
    // The path and mode are XML-escaped so that quotes or angle brackets cannot break the
    // attribute.
    log_ << "   <open path=\"" << ost::escape_xml_attribute(path) << "\" flags=\"" << ost::escape_xml_attribute(mode) << "\" />\n";
    // Flushed per line, so a crash loses no logged open.
    log_.flush();
}

// With no process instance, this and the functions below fall back to an empty result or to the
// path unchanged.
Archive open_file(std::string_view path, std::string_view mode) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->open(path, mode) : Archive();
}

std::unique_ptr<OutputFile> create_output_file(std::string_view path, OutputSync sync,
                                               const FileSystem::LandingCheck& check_landing) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->create_output(path, sync, check_landing) : nullptr;
}

std::string full_path(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->full_path(path) : std::string(path);
}

std::optional<std::string> full_path_if_held(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->full_path_if_held(path) : std::nullopt;
}

std::optional<VirtualFileSystem::HeldFile> find_held_file(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->find_held(path) : std::nullopt;
}

Archive open_held_file(const VirtualFileSystem::HeldFile& file, std::string_view mode) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->open_held(file, mode) : Archive();
}

std::optional<VirtualFileSystem::OpenedFile> open_file_if_held(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->open_if_held(path) : std::nullopt;
}

std::optional<VirtualFileSystem::OpenedFile> open_file_and_locate(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    return file_system != nullptr ? file_system->open_and_locate(path) : std::nullopt;
}

std::string root_system_path() {
    static constexpr std::string_view root = "/";
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    // With no instance, "/" itself is returned.
    return file_system != nullptr ? file_system->system_path(root) : std::string(root);
}

}  // namespace ost
