#include "bundle_tree.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/symbol_table.h"
#include "file_log_reader.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

constexpr std::string_view path_separators = "/\\";

// The names of the file-log records, interned in this order at start-up, so that
// every name keeps its id. Only the first three are read, by the file-log reader.
struct FileLogNames {
    ost::Symbol path{"path"};
    ost::Symbol dir{"dir"};
    ost::Symbol open{"open"};
    ost::Symbol exists{"exists"};
    ost::Symbol is_dir{"is_dir"};
    ost::Symbol list{"list"};
    ost::Symbol pattern{"pattern"};
    ost::Symbol directories{"directories"};
};
const FileLogNames file_log_names;

bool contains(const std::vector<std::string>& texts, std::string_view text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

const OutputInTheWay* output_with_identity(const BundleOptions& options, const ost::sys::FileIdentity& identity)
{
    const auto found = std::find_if(options.output_files.begin(), options.output_files.end(),
                                    [&identity](const OutputInTheWay& output) { return output.identity == identity; });
    return found == options.output_files.end() ? nullptr : &*found;
}

std::uint64_t next_multiple_of_4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

bool is_relative_step(std::string_view component) { return component == "." || component == ".."; }

// The first ignore file that `path` lies below, or null.
const std::string* ignored_ancestor(const std::vector<std::string>& ignore_files, std::string_view path)
{
    for (const std::string& ignored : ignore_files) {
        if (path.size() > ignored.size() && path.starts_with(ignored) && path[ignored.size()] == '\\') return &ignored;
    }
    return nullptr;
}

// How the verbose stream tells that the ignore rules leave the file `canonical` out;
// nothing when they let it through.
std::optional<std::string_view> ignore_note(const BundleOptions& options, const std::string& canonical)
{
    if (contains(options.ignore_files, canonical)) return "Ignoring file ";
    if (ignored_ancestor(options.ignore_files, canonical) != nullptr) return "Ignoring file (below ignored dir) ";
    if ((!options.ignore_names.empty() && contains(options.ignore_names, name_part(canonical))) ||
        (!options.ignore_exts.empty() && contains(options.ignore_exts, file_extension(canonical)))) {
        return "Ignoring file ";
    }
    return std::nullopt;
}

// Ends the command before anything is written: the file at `path`, which the walk or a
// log of `context` reaches, is where `output` is written, and would be lost.
[[noreturn]] void refuse_output_on_input(const BundleContext& context, const OutputInTheWay& output,
                                         std::string_view path)
{
    const std::string file = shown_name(relative_path(context.options.root, ost::canonical_path(path, false, true)));
    const std::string reader = context.file_log.empty() ? "a file of the root being bundled"
                                                        : "which the file log " + context.file_log + " names";
    throw std::runtime_error("Cannot write " + output.output + ": it is " + file + ", " + reader);
}

// The directory the system reaches at `engine_path`, links followed; nothing when it
// cannot be told (the walk then goes on without the cycle check for it).
std::optional<ost::sys::FileIdentity> directory_identity(const std::string& engine_path)
{
    return ost::sys::file_identity(ost::sys::host_path(engine_path));
}

// One directory waiting to be walked, with the directories that lead to it, itself
// included.
struct PendingDirectory {
    std::string relative;  // below the root, with a leading and a trailing backslash
    std::vector<ost::sys::FileIdentity> chain;
};

bool has_parent_step(std::string_view path)
{
    for (PathPieces pieces(path); !pieces.done();) {
        if (pieces.next() == "..") return true;
    }
    return false;
}

// What one stat tells about a file on disk, and the system path it was found at.
struct FileLook {
    ost::sys::FileDetails details;
    std::string os_path;
};

// What one stat tells about the file at `path` in `file_system`: whether
// it exists and is a directory, its size and which file it is. It answers the
// questions the tree would otherwise put to the file system one by one, and saves
// opening the file to learn its size. Nothing when the stat fails, when `file_system`
// is no disk file system, or when the path climbs with "..", which a disk file system
// may refuse: the file system is then asked as usual.
std::optional<FileLook> look_at_file(ost::FileSystem& file_system, const std::string& path)
{
    if (dynamic_cast<ost::DiskFileSystem*>(&file_system) == nullptr || has_parent_step(path)) return std::nullopt;
    std::optional<ost::sys::FileDetails> details;
    std::string os_path =
        ost::sys::host_path_used_by(file_system.system_path(path), [&details](const std::string& candidate) {
            details = ost::sys::file_details(candidate);
            return details.has_value();
        });
    if (!details) return std::nullopt;
    return FileLook{*details, std::move(os_path)};
}

// look_at_file of a file that a walk listed (`listed`, when not null): a look by its
// name in its open directory finds it without looking its path up, and the usual look
// is taken only when it is gone from there.
std::optional<FileLook> look_at_listed_file(ost::FileSystem& file_system, const std::string& path,
                                            const ListedFile* listed)
{
    if (listed != nullptr) {
        if (std::optional<ost::sys::FileDetails> details = listed->directory.details_of(listed->name)) {
            return FileLook{*details, listed->directory_os_path + listed->name};
        }
    }
    return look_at_file(file_system, path);
}

// Why a file that a look found cannot be packed as a file, if it cannot: a socket,
// which no open can read; a named pipe, whose open or read would wait for a writer
// (or take what a writer happens to send); a device, whose size says nothing of what
// a read gives and whose open may act on it (a terminal, a tape).
std::optional<ost::SkippedName::Reason> special_file_reason(const ost::sys::FileDetails& details)
{
    using Reason = ost::SkippedName::Reason;
    if (details.is_socket) return Reason::socket;
    if (details.is_fifo) return Reason::named_pipe;
    if (details.is_character_device) return Reason::character_device;
    if (details.is_block_device) return Reason::block_device;
    return std::nullopt;
}

// Whether the look found a file that cannot be packed as a file: it is reported as a
// walk reports a dangling link, and the file is left out, never opened. With -b the
// report ends the command.
bool is_skipped_special_file(const std::optional<FileLook>& look)
{
    if (!look) return false;
    const std::optional<ost::SkippedName::Reason> reason = special_file_reason(look->details);
    if (!reason) return false;
    ost::SkippedName skipped;
    skipped.reason = *reason;
    skipped.name = name_part(look->os_path);
    skipped.os_path = look->os_path;
    skipped_name_errors().skipped(skipped);
    return true;
}

// The entry of a path that is not in the tree yet, as `file_system` sees it.
ost::BundleDirectoryEntry entry_from_file_system(ost::FileSystem& file_system, const std::string& path,
                                                 std::string_view bundle_path)
{
    ost::BundleDirectoryEntry entry;  // not existing until the disk says otherwise
    if (!file_system.exists(path)) {
        detail_stream << "  N/A " << shown_name(bundle_path) << std::endl;
    } else if (file_system.is_dir(path)) {
        entry = ost::BundleDirectoryEntry::make_directory();
    } else {
        entry.present = 1;
    }
    return entry;
}

// The entry of a last component that is not in the tree yet, from a look at it.
ost::BundleDirectoryEntry entry_from_look(const ost::sys::FileDetails& look)
{
    if (look.is_directory) return ost::BundleDirectoryEntry::make_directory();
    ost::BundleDirectoryEntry entry;
    entry.present = 1;
    return entry;
}

// BundleTree::insert_path. With `leaf`, a look at the whole path, the components that
// are not in the tree yet are made from that look, without asking the file system
// again.
ost::BundleDirectoryEntry* insert_entries(BundleTree& tree, ost::FileSystem& file_system, std::string_view path,
                                          std::string_view bundle_path, const FileLook* leaf)
{
    const std::string lowered = to_lower(bundle_path);
    const std::vector<std::string_view> components = split_views_at_any(lowered, path_separators);
    if (std::any_of(components.begin(), components.end(), is_relative_step)) {
        error_stream << "Invalid bundle path " << shown_name(bundle_path) << std::endl;
        return nullptr;
    }
    if (bundle_path.size() > path.size()) {
        // Not a runtime_error on purpose: the command ends as with any failure that
        // has no message of its own.
        throw std::out_of_range("bundle path longer than its path");
    }
    const std::size_t tail_start = path.size() - bundle_path.size();
    if (path.substr(tail_start) != bundle_path) throw std::runtime_error("Path and name must match");

    // The path of the component at hand, which the file system is asked about: the root
    // part, then one component more on every step down. Not needed with a look.
    std::string current = leaf == nullptr ? ost::canonical_path(path.substr(0, tail_start), false, true) : std::string();
    ost::BundleChildMap* map = &tree.directory.root_map();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string component(components[i]);
        const bool last = i + 1 == components.size();
        if (leaf == nullptr) {
            if (!current.empty()) current += '\\';
            current += component;
        }
        auto found = map->find(component);
        if (found == map->end()) {
            // A look that found the whole path went through every component before the
            // last as a directory (or a link to one): those need no question of their own.
            ost::BundleDirectoryEntry entry = leaf == nullptr ? entry_from_file_system(file_system, current, bundle_path)
                                              : last          ? entry_from_look(leaf->details)
                                                              : ost::BundleDirectoryEntry::make_directory();
            tree.directory.insert(*map, component, std::move(entry));
            found = map->find(component);
            if (found == map->end()) throw std::runtime_error("This should not be possible!");
        }
        ost::BundleDirectoryEntry& entry = found->second;
        if (last) return &entry;
        if (!entry.is_present() || !entry.is_directory()) return nullptr;
        map = entry.children.get();
    }
    return nullptr;
}

// The size of the file at `source`, learnt by opening it for reading through the file
// system, which raises its own error when that fails.
std::uint64_t size_by_opening(ost::FileSystem& file_system, const std::string& source)
{
    const ost::Archive file = file_system.open(source, "r");
    // A bundle hands out an empty file without a store behind it: that is a file of
    // 0 bytes, not a failure. Only an open without a store needs the second look.
    if (!file.has_store() && !(file_system.exists(source) && !file_system.is_dir(source))) {
        throw std::runtime_error("Cannot open " + source);
    }
    return file.size();
}

// BundleTree::add_with_data of `source` and `name`, the canonical forms of its paths,
// with `look` at `source` when one was taken. A plain file that may be read needs no
// open: the look knows its size.
void add_file_with_data(BundleTree& tree, ost::FileSystem& file_system, const std::string& source,
                        const std::string& name, const std::optional<FileLook>& look)
{
    ost::BundleDirectoryEntry* entry = insert_entries(tree, file_system, source, name, look ? &*look : nullptr);
    // A file that has its data already, a directory entry that is not a file, or a
    // missing file: nothing more to do. (A directory is present with size 0 and so
    // is opened like an empty file, which fails with the file system's error.)
    if (entry == nullptr || !entry->is_present() || entry->size != 0) return;

    const bool known_from_look = look && look->details.is_regular && look->details.is_readable;
    const std::uint64_t size = known_from_look ? look->details.size : size_by_opening(file_system, source);
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("File too large for bundle: " + source);
    }
    if (detail_stream.shown()) detail_stream << "  " << shown_name(name) << std::endl;
    const std::uint64_t offset = next_multiple_of_4(tree.data_size);
    entry->offset = offset;
    entry->size = static_cast<std::uint32_t>(size);
    tree.data_size = offset + entry->size;
    tree.pending_copies.push_back({*entry, source, known_from_look ? look->os_path : std::string()});
}

}  // namespace

ost::BundleDirectoryEntry* BundleTree::insert_path(ost::FileSystem& file_system, std::string_view path,
                                                   std::string_view bundle_path)
{
    return insert_entries(*this, file_system, path, bundle_path, nullptr);
}

void BundleTree::add_without_data(ost::FileSystem& file_system, std::string_view path, std::string_view bundle_path)
{
    insert_path(file_system, ost::canonical_path(path, false, true), ost::canonical_path(bundle_path, false, false));
}

void BundleTree::add_with_data(ost::FileSystem& file_system, std::string_view path, std::string_view bundle_path)
{
    const std::string source = ost::canonical_path(path, false, true);
    const std::optional<FileLook> look = look_at_file(file_system, source);
    if (is_skipped_special_file(look)) return;
    add_file_with_data(*this, file_system, source, ost::canonical_path(bundle_path, false, false), look);
}

const OutputInTheWay* output_in_the_way(const BundleOptions& options, std::string_view path)
{
    if (options.output_files.empty()) return nullptr;
    const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(ost::sys::host_path(path));
    return identity ? output_with_identity(options, *identity) : nullptr;
}

void consider_file(BundleContext& context, std::string_view path, const ListedFile* listed)
{
    // A file being written beside its destination (a bundle of this run or another, a
    // compiled file) is not the tree's: it is packed, walked and reported by nobody.
    if (ost::sys::is_temporary_file_name(listed != nullptr ? std::string_view(listed->name) : name_part(path))) return;
    const BundleOptions& options = context.options;
    ost::DiskFileSystem& disk = shared_disk_file_system();
    const std::string canonical = ost::canonical_path(path, false, true);
    // One look at the file answers the output check, the missing check and what the
    // tree asks. The ignore rules need none, so an ignored file is looked at only
    // when the output check, which comes first, needs it. The look goes by the path as
    // given: a walk hands over names spelled as on disk, which reach the file that
    // their lower-case form reaches (its listings leave out the case twins that would
    // not), without checking the listing of every directory whose name has capitals.
    const std::string spelled(path);
    std::optional<FileLook> look;
    bool looked = false;
    if (!options.output_files.empty()) {
        look = look_at_listed_file(disk, spelled, listed);
        looked = true;
        const OutputInTheWay* output =
            look ? output_with_identity(options, look->details.identity) : output_in_the_way(options, path);
        if (output != nullptr) {
            // A file that the rules leave out is not read: the destination is the user's to replace.
            if (!output->replaceable && !ignore_note(options, canonical)) refuse_output_on_input(context, *output, path);
            verbose_stream << "Ignoring file " << path << ", bundle output" << std::endl;
            return;
        }
    }
    if (const std::optional<std::string_view> note = ignore_note(options, canonical)) {
        verbose_stream << *note << path << std::endl;
        return;
    }
    if (!looked) look = look_at_listed_file(disk, spelled, listed);
    if (is_skipped_special_file(look)) return;
    if (options.skip_missing && !look && !disk.exists(path)) {
        verbose_stream << "Ignoring file " << path << ", missing" << std::endl;
        return;
    }
    const std::string bundle_path = ost::canonical_path(relative_path(options.root, path), false, false);
    if (context.with_data) {
        add_file_with_data(context.tree, disk, canonical, bundle_path, look);
    } else {
        insert_entries(context.tree, disk, canonical, bundle_path, look ? &*look : nullptr);
    }
}

bool consider_directory(BundleContext& context, std::string_view path)
{
    const std::string canonical = ost::canonical_path(path, false, true);
    if (contains(context.options.ignore_files, canonical) ||
        contains(context.options.ignore_names, name_part(canonical))) {
        verbose_stream << "Ignoring file " << path << std::endl;
        return false;
    }
    return true;
}

void add_directory_tree(ost::DiskFileSystem& root_file_system, std::string_view root, BundleContext& context)
{
    // A name the listings leave out is reported, and the walk goes on with the rest.
    const ost::ScopedSkippedNameReporter reporting(root_file_system, skipped_name_errors());
    const std::string root_text(root);
    std::vector<PendingDirectory> pending;
    pending.push_back({"\\", {}});
    if (const auto root_identity = directory_identity(root_text + "\\")) pending.back().chain.push_back(*root_identity);
    while (!pending.empty()) {
        const PendingDirectory directory = std::move(pending.back());
        pending.pop_back();

        std::vector<std::string> files;
        std::vector<std::string> subdirectories;
        root_file_system.list_files_and_dirs(files, subdirectories, directory.relative, "*.*");

        // The files are looked at where the listing found them: by name, in their
        // directory held open under its own spelling on disk.
        const std::string os_directory = ost::sys::host_path(root_text + directory.relative);
        const ost::sys::OpenDirectory opened(os_directory);
        for (const std::string& file : files) {
            const ListedFile listed{opened, os_directory, file};
            consider_file(context, root_text + directory.relative + file, &listed);
        }
        for (const std::string& subdirectory : subdirectories) {
            const std::string relative = directory.relative + subdirectory + "\\";
            if (!consider_directory(context, root_text + directory.relative + subdirectory)) continue;
            const std::optional<ost::sys::FileIdentity> identity = directory_identity(root_text + relative);
            // A link back to a directory on the way here would be walked forever.
            if (identity && std::find(directory.chain.begin(), directory.chain.end(), *identity) !=
                                directory.chain.end()) {
                continue;
            }
            PendingDirectory next{relative, directory.chain};
            if (identity) next.chain.push_back(*identity);
            pending.push_back(std::move(next));
        }
    }
}

std::set<std::string>& expand_logged_path(std::string_view path, std::set<std::string>& paths,
                                          const BundleOptions& options, bool expand_local)
{
    const std::string canonical = ost::canonical_path(path, false, false);
    if (expand_local && canonical.starts_with("local\\")) {
        std::vector<std::string> languages;
        shared_disk_file_system().list_dir(languages, options.root + "\\local", "*", true);
        for (const std::string& language : languages) {
            if (language == "." || language == "..") continue;
            std::vector<std::string> components = split_at_any(canonical, path_separators);
            components[1] = language;
            std::string joined;
            for (std::size_t i = 0; i < components.size(); ++i) {
                if (i > 0) joined += '\\';
                joined += components[i];
            }
            expand_logged_path(joined, paths, options, false);
        }
        return paths;
    }
    paths.insert(canonical);
    // A script source goes with its compiled script.
    if (file_extension(canonical) == ".qsf") paths.insert(strip_extension(canonical) + ".qxe");
    return paths;
}

void read_file_log(BundleTree& tree, const std::string& log_path, const BundleOptions& options)
{
    ost::Archive log = shared_disk_file_system().open(disk_path_of_argument(log_path), "r");
    if (!log.has_store()) throw std::runtime_error("Could not load xml: " + log_path);
    BundleContext context{tree, options, true, log_path};
    for (const std::string& logged : read_file_log_paths(log, log_path)) {
        std::set<std::string> paths;
        expand_logged_path(ost::canonical_path(logged, false, false), paths, options, true);
        for (const std::string& path : paths) consider_file(context, options.root + "\\" + path);
    }
}

