#include "extract_command.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "argument_list.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/strings.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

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

// Disk paths here are the target the user typed joined with checked entry names, so a
// ".." in them can only come from the user's own target.
std::string on_disk(const std::string& path) { return disk_path_of_argument(path); }

// Reports an entry name that could address a path outside the target. With -b the
// report ends the command.
bool check_entry_name(const std::string& name)
{
    if (is_safe_entry_name(name)) return true;
    error_stream << "Unsafe bundle entry name '" << name << "' skipped" << std::endl;
    return false;
}

// The entry that a listed name stands for, or null after reporting it. Lookups take
// paths in lower case, so a name with capital letters (the bundle tool never writes
// one) cannot be found: it is neither a file to copy nor a removal mark, and taking it
// for a mark would delete, with -d, what the bundle holds. With -b the report ends
// the command.
const ost::BundleDirectoryEntry* listed_entry(const ost::BundleDirectory& bundle, const std::string& source,
                                              const std::string& name)
{
    const ost::BundleDirectoryEntry* entry = bundle.find(source);
    if (entry == nullptr) {
        error_stream << "Bundle entry name '" << name << "' is not lower case and cannot be looked up, skipped"
                     << std::endl;
    }
    return entry;
}

// Whether removing `path` would take the file `file` with it: the path names it, or
// is a directory above it. A link is removed itself, never what it points to, so a
// link takes nothing with it.
bool removal_takes(const std::string& path, const std::string& file)
{
    namespace fs = std::filesystem;
    const fs::path removed(ost::sys::host_path(path));
    std::error_code error;
    if (fs::is_symlink(removed, error)) return false;
    const fs::path real_removed = fs::weakly_canonical(removed, error);
    if (error) return false;
    const fs::path real_file = fs::weakly_canonical(fs::path(ost::sys::host_path(file)), error);
    if (error) return false;
    const auto [removed_end, file_rest] =
        std::mismatch(real_removed.begin(), real_removed.end(), real_file.begin(), real_file.end());
    return removed_end == real_removed.end();
}

// Applies one removal mark: the file or the whole directory at `destination` goes.
// The bundle being read is never deleted by its own marks: Linux would let the file
// go while it is open.
void apply_removal_mark(const ost::BundleDirectory& bundle, const std::string& destination)
{
    ost::DiskFileSystem& disk = shared_disk_file_system();
    const std::string path = on_disk(destination);
    if (!disk.exists(path)) return;
    if (removal_takes(path, bundle.archive().name())) {
        throw std::runtime_error("Cannot delete " + destination + ": it holds the bundle being read");
    }
    if (disk.is_dir(path)) {
        verbose_stream << "Deleting recursive directory " << destination << std::endl;
        ost::remove_directory_tree(disk, path);
    } else {
        verbose_stream << "Deleting file " << destination << std::endl;
        disk.remove(path);
    }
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
    extract_bundle(options);
    verbose_stream.flush();
    return 0;
}

void extract_bundle(const ExtractOptions& options)
{
    // The directory keeps the bundle open (shared read only) while it lives, so no
    // file of the extraction can be written over the bundle being read.
    ost::BundleDirectory bundle;
    bundle.read(shared_disk_file_system().open(disk_path_of_argument(options.bundle_path), "r"));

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
                       const std::string& target, bool recursive, bool allow_delete)
{
    ost::DiskFileSystem& disk = shared_disk_file_system();
    if (!target.empty() && !disk.is_dir(on_disk(target))) {
        std::cout << "Directory '" << target << "' doesn't exist." << std::endl;
        return;
    }

    std::vector<std::string> files;
    bundle.list(directory, false, files);
    std::vector<std::string> directories;
    if (recursive) bundle.list(directory, true, directories);

    // All files of a directory are handled before its subdirectories.
    for (const std::string& name : files) {
        if (!ost::wildcard_match(name, pattern) || !check_entry_name(name)) continue;
        const std::string source = ost::join_path(directory, name);
        const std::string destination = ost::join_path(target, name);
        const ost::BundleDirectoryEntry* entry = listed_entry(bundle, source, name);
        if (entry == nullptr) continue;
        if (entry->is_present()) {
            verbose_stream << "Copying file " << source << " to " << destination << std::endl;
            extract_file(bundle, source, destination);
        } else if (allow_delete) {
            apply_removal_mark(bundle, destination);
        }
    }

    for (const std::string& name : directories) {
        if (!ost::wildcard_match(name, pattern) || !check_entry_name(name)) continue;
        const std::string source = ost::join_path(directory, name);
        const std::string destination = ost::join_path(target, name);
        const ost::BundleDirectoryEntry* entry = listed_entry(bundle, source, name);
        if (entry == nullptr) continue;
        if (!entry->is_present()) {
            // A directory record marked as not existing is a removal mark too: making
            // an empty directory for it would bring back what the bundle removes.
            if (allow_delete) apply_removal_mark(bundle, destination);
            continue;
        }
        verbose_stream << "Creating directory " << destination << std::endl;
        disk.make_dir(on_disk(destination));  // an existing directory is no error
        extract_directory(bundle, source, "*", destination, recursive, allow_delete);
    }
}

void extract_file(const ost::BundleDirectory& bundle, const std::string& source, const std::string& destination)
{
    if (!bundle.exists(source) || bundle.is_dir(source)) {
        std::cout << "Failed to copy '" << source << "' from bundle to '" << destination << "'" << std::endl;
        return;
    }
    // The bundle's view first: a file that reaches past the end of the bundle fails
    // before anything is created on disk.
    ost::Archive input = bundle.open(source);
    ost::Archive output = shared_disk_file_system().open(on_disk(destination), "w");
    if (!output.has_store()) throw std::runtime_error("Cannot open " + destination + " for writing");

    std::vector<char> buffer(copy_chunk_size);
    std::uint64_t remaining = input.size();
    while (remaining > 0) {
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, copy_chunk_size));
        if (input.checked_read(buffer.data(), count) != count) {
            throw std::runtime_error("Cannot read " + source + " from bundle: the bundle file ends early");
        }
        output.checked_write(buffer.data(), count);
        remaining -= count;
    }
}
