#include "extract_command.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "argument_list.h"
#include "bundle_input.h"
#include "ostrelx/platform/confined_directory.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/strings.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

using ost::sys::ConfinedDirectory;
using ost::sys::EntryKind;

constexpr std::uint32_t copy_chunk_size = 65536;

bool is_help_request(const std::string& argument)
{
    return argument.empty() || argument == "-h" || argument == "--help";
}

void print_help()
{
    std::cout << "bundler extract [options] bundle [subdir] [targetpath]\n"
                 "\n"
                 "options:\n"
                 "    -r, --recursive            If specified, subdirectories will be copied as well.\n"
                 "    -d, --allow_delete         If specified, bundle remove files and directories will be removed "
                 "from target!\n"
                 "\n"
                 "bundle: path to bundle file to copy from\n"
                 "subdir: subpath inside bundle to copy from. This may end with wildcards for the copy.\n"
                 "targetpath: path outside bundle to copy files to.\n"
                 "\n"
                 "Extract the contents of a bundle file to disk.\n"
              << std::flush;
}

// What the extraction must never write over or delete: the bundle being read (Linux
// would let it go while it is open), and the directories that hold it.
struct BundleOnDisk {
    std::optional<ost::sys::FileIdentity> file;
    std::vector<ost::sys::FileIdentity> directories_above;

    explicit BundleOnDisk(const ost::BundleDirectory& bundle)
    {
        if (bundle.archive().name().empty()) return;
        const std::string os_path = ost::sys::host_path(bundle.archive().name());
        file = ost::sys::file_identity(os_path);
        directories_above = ost::sys::identities_above(os_path);
    }

    bool holds(const ost::sys::ConfinedEntry& entry) const
    {
        if (entry.kind == EntryKind::directory) {
            return std::find(directories_above.begin(), directories_above.end(), entry.identity) !=
                   directories_above.end();
        }
        return entry.kind == EntryKind::regular_file && file == entry.identity;
    }
};

// One run over the bundle's directory. Disk paths below the target are reached one
// name at a time through open directories, and no symbolic link is followed, so
// nothing outside the target is written, created or deleted, whatever it holds.
struct Extraction {
    const ost::BundleDirectory& bundle;
    BundleOnDisk bundle_on_disk;
    bool recursive;
    bool allow_delete;
    ost::sys::OutputStepObserver* observer;  // of each file's steps; null for none
};

// Reports a disk operation that failed, with its cause. With -b the report ends the
// command.
void report_failure(const char* operation, const std::string& path, const std::string& cause)
{
    error_stream << operation << " \"" << path << "\" (" << cause << ")" << std::endl;
}

// The same, with the system's reason.
void report_failure(const char* operation, const std::string& path)
{
    report_failure(operation, path, ost::last_error_text());
}

// A link where the bundle puts a file or a directory is never followed: it could
// lead anywhere. With -b the report ends the command.
void report_link_in_the_way(const std::string& destination)
{
    error_stream << "Symbolic link '" << destination << "' in the way, skipped" << std::endl;
}

// The entry on disk that `name` stands for in `target`; a directory that cannot be
// read ends the command.
ost::sys::ConfinedEntry find_on_disk(const ConfinedDirectory& target, const std::string& name,
                                     const std::string& destination)
{
    const auto entry = target.find(name);
    if (!entry) OST_THROW_DISK_ERROR("Cannot look up " + destination);
    return *entry;
}

// Reports an entry name that could address a path outside the target. With -b the
// report ends the command.
bool check_entry_name(const std::string& name)
{
    if (is_safe_entry_name(name)) return true;
    error_stream << "Unsafe bundle entry name '" << shown_name(name) << "' skipped" << std::endl;
    return false;
}

// A name of a bundle directory, on its way to the disk.
struct ListedName {
    std::string source;       // its path in the bundle
    std::string destination;  // its path below the target, as messages show it
    const ost::BundleDirectoryEntry& entry;
};

// The listed name when it matches `pattern` and can be used, or nothing, after
// reporting it when it cannot. Lookups take paths in lower case, so a name with
// capital letters (the bundle tool never writes one) cannot be found: it is neither
// a file to copy nor a removal mark, and taking it for a mark would delete, with -d,
// what the bundle holds. With -b a report ends the command.
std::optional<ListedName> usable_name(const ost::BundleDirectory& bundle, const std::string& directory,
                                      const std::string& target_text, const std::string& name,
                                      const std::string& pattern)
{
    if (!ost::wildcard_match(name, pattern) || !check_entry_name(name)) return std::nullopt;
    std::string source = ost::join_path(directory, name);
    const ost::BundleDirectoryEntry* entry = bundle.find(source);
    if (entry == nullptr) {
        error_stream << "Bundle entry name '" << shown_name(name)
                     << "' is not lower case and cannot be looked up, skipped" << std::endl;
        return std::nullopt;
    }
    return ListedName{std::move(source), ost::join_path(target_text, shown_name(name)), *entry};
}

// Copies the present file `source` of the bundle to `name` in `target`, whole or not
// at all: the copy is written beside the file it replaces and takes its name once
// complete, so a full disk or a killed run leaves the file that was there. A device
// or a named pipe at the name is written into as it stands, and a file that no copy
// beside it can replace is written in place.
void extract_file(const Extraction& extraction, const std::string& source, ConfinedDirectory& target,
                  const std::string& name, const std::string& destination)
{
    if (!extraction.bundle.exists(source) || extraction.bundle.is_dir(source)) {
        print_failure_line("Failed to copy '" + shown_name(source) + "' from bundle to '" + destination + "'");
        return;
    }
    // The bundle's view first: a file that reaches past the end of the bundle fails
    // before anything is created on disk.
    ost::Archive input = extraction.bundle.open(source);
    const ost::sys::ConfinedEntry entry = find_on_disk(target, name, destination);
    if (entry.kind == EntryKind::symbolic_link) {
        report_link_in_the_way(destination);
        return;
    }
    // Extracting again makes the file again, so it is not forced onto the disk.
    ost::OutputFile output(destination, ost::sys::inspect_destination_in(target, entry.name, extraction.observer),
                           ost::OutputSync::none);
    std::vector<std::byte> buffer(copy_chunk_size);
    for (std::uint64_t remaining = input.size(); remaining > 0;) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, copy_chunk_size));
        if (input.checked_read(buffer.data(), count) != count) {
            throw std::runtime_error("Cannot read " + shown_name(source) + " from bundle: the bundle file ends early");
        }
        output.archive().checked_write(buffer.data(), count);
        remaining -= count;
    }
    output.commit();
    target.note_output_written(entry.name);
}

// Applies one removal mark: the file, link or whole directory at `name` goes. A link
// goes itself; the removal never descends through one.
void apply_removal_mark(const Extraction& extraction, ConfinedDirectory& target, const std::string& name,
                        const std::string& destination)
{
    const ost::sys::ConfinedEntry entry = find_on_disk(target, name, destination);
    if (entry.kind == EntryKind::missing) return;
    if (extraction.bundle_on_disk.holds(entry)) {
        throw std::runtime_error("Cannot delete " + destination + ": it holds the bundle being read");
    }
    if (entry.kind == EntryKind::directory) {
        verbose_stream << "Deleting recursive directory " << destination << std::endl;
        if (!target.remove_tree(entry.name)) OST_THROW_DISK_ERROR("Cannot delete " + destination);
    } else {
        verbose_stream << "Deleting file " << destination << std::endl;
        if (!target.remove_file(entry.name)) OST_THROW_DISK_ERROR("Cannot delete " + destination);
    }
}

// Creates the directory `name` in `target` when it is missing (an existing one is no
// error) and opens it as `child`. False after reporting why it cannot be entered.
bool enter_directory(ConfinedDirectory& target, const std::string& name, const std::string& destination,
                     ConfinedDirectory& child)
{
    std::optional<ost::sys::ConfinedEntry> found = target.find(name);
    if (!found) {
        report_failure("Cant create directory", destination);
        return false;
    }
    ost::sys::ConfinedEntry& entry = *found;
    if (entry.kind == EntryKind::missing) {
        if (!target.make_directory(entry.name)) {
            report_failure("Cant create directory", destination);
            return false;
        }
        entry.kind = EntryKind::directory;
    }
    switch (entry.kind) {
    case EntryKind::directory:
        if (target.open_directory(entry.name, child)) return true;
        report_failure("Cannot open directory", destination);
        return false;
    case EntryKind::symbolic_link:
        report_link_in_the_way(destination);
        return false;
    default:
        // A file where the bundle has a directory: a patch cannot change one into the
        // other, and the file stays.
        print_failure_line("Directory '" + destination + "' doesn't exist.");
        return false;
    }
}

void extract_into(const Extraction& extraction, const std::string& directory, const std::string& pattern,
                  ConfinedDirectory& target, const std::string& target_text)
{
    const ost::BundleDirectory& bundle = extraction.bundle;
    std::vector<std::string> files;
    bundle.list(directory, false, files);
    std::vector<std::string> directories;
    if (extraction.recursive) bundle.list(directory, true, directories);

    // All files of a directory are handled before its subdirectories.
    for (const std::string& file : files) {
        const auto listed = usable_name(bundle, directory, target_text, file, pattern);
        if (!listed) continue;
        if (listed->entry.is_present()) {
            verbose_stream << "Copying file " << shown_name(listed->source) << " to " << listed->destination
                           << std::endl;
            extract_file(extraction, listed->source, target, file, listed->destination);
        } else if (extraction.allow_delete) {
            apply_removal_mark(extraction, target, file, listed->destination);
        }
    }

    for (const std::string& subdirectory : directories) {
        const auto listed = usable_name(bundle, directory, target_text, subdirectory, pattern);
        if (!listed) continue;
        if (!listed->entry.is_present()) {
            // A directory record marked as not existing is a removal mark too: making
            // an empty directory for it would bring back what the bundle removes.
            if (extraction.allow_delete) apply_removal_mark(extraction, target, subdirectory, listed->destination);
            continue;
        }
        verbose_stream << "Creating directory " << listed->destination << std::endl;
        ConfinedDirectory child;
        if (enter_directory(target, subdirectory, listed->destination, child)) {
            extract_into(extraction, listed->source, "*", child, listed->destination);
        }
    }
}

// Opens the target the user named. Links on the way to it are followed, except
// another user's link in a folder that every user may write and that has the sticky
// bit: through one, that user would choose where the files land. A target that is
// missing or no directory is reported in the command's own words; one that cannot be
// opened, with the system's reason or the link that was not followed.
bool open_target(const std::string& target, ConfinedDirectory& directory)
{
    const std::string os_path = target.empty() ? "." : ost::sys::host_path(disk_path_of_argument(target));
    std::string refusal;
    if (directory.open(os_path, &refusal)) return true;
    const std::uint32_t code = ost::sys::last_error();
    if (!refusal.empty()) {
        report_failure("Cannot open directory", target, refusal);
    } else if (code == ost::sys::error_file_not_found || code == ost::sys::error_path_not_found) {
        print_failure_line("Directory '" + target + "' doesn't exist.");
    } else {
        report_failure("Cannot open directory", target);
    }
    return false;
}

}  // namespace

bool is_safe_entry_name(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\") == std::string_view::npos;
}

int extract_command()
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help();
        return 1;
    }
    ExtractOptions options;
    options.recursive = arguments.take_flag('r', "recursive");
    options.allow_delete = arguments.take_flag('d', "allow_delete");
    arguments.reject_unknown_flags();
    options.bundle_path = arguments.argument(0);
    options.subdir = arguments.argument(1);
    options.target_path = arguments.argument(2);
    require_bundle_argument(options.bundle_path);
    extract_bundle(options);
    verbose_stream.flush();
    return 0;
}

void extract_bundle(const ExtractOptions& options)
{
    // The directory keeps the bundle open while it lives.
    ost::BundleDirectory bundle;
    bundle.read(open_bundle_file(options.bundle_path));

    const std::string subpath = ost::canonical_path(options.subdir, false, true);
    std::string directory;
    std::string pattern;
    if (bundle.exists(subpath) && bundle.is_dir(subpath)) {
        directory = subpath;
        pattern = "*";
    } else if (bundle.exists(subpath)) {
        // One file: its directory, with its own name as the only pattern.
        directory = directory_part(subpath);
        pattern = name_part(subpath);
    } else if (subpath.empty() || subpath == "\\") {
        // Nothing given, or only a separator: the bundle's root.
        directory = "/";
        pattern = "*";
    } else {
        throw std::runtime_error("Bundler subpath not found");
    }
    extract_directory(bundle, directory, pattern, options.target_path, options.recursive, options.allow_delete);
}

void extract_directory(const ost::BundleDirectory& bundle, const std::string& directory, const std::string& pattern,
                       const std::string& target, bool recursive, bool allow_delete,
                       ost::sys::OutputStepObserver* observer)
{
    ConfinedDirectory target_directory;
    if (!open_target(target, target_directory)) return;
    const Extraction extraction{bundle, BundleOnDisk(bundle), recursive, allow_delete, observer};
    extract_into(extraction, directory, pattern, target_directory, shown_name(target));
}
