#include "compile_scripts_command.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "argument_list.h"
#include "ostrelx/script/script_rte.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/strings.h"
#include "path_helpers.h"
#include "streams.h"
#include "walk_path.h"

namespace {

bool is_help_request(const std::string& argument)
{
    return argument.empty() || argument == "-h" || argument == "--help";
}

void print_help()
{
    std::cout << "bundler compile-scripts [options] file1 [file2] ... \n"
                 "\n"
                 "    -s, --strip             Strip debug info.\n"
                 "    -m, --only-if-modified  Only recompile if .qsf is modified.\n"
                 "    -a, --report-all        Report all errors and do not stop on first error.\n"
                 "\n"
                 "Compiles the listed .qsf files into .qxe files.\n"
                 "If a directory is listed, all the files in the directory are compiled.\n"
              << std::flush;
}

std::int32_t mode_of_flags(bool strip, bool only_if_modified)
{
    if (only_if_modified) return strip ? 1 : 2;
    return strip ? 3 : 4;
}

ost::VirtualFileSystem& virtual_file_system()
{
    ost::VirtualFileSystem* const file_system = ost::VirtualFileSystem::instance();
    if (file_system == nullptr) throw std::runtime_error("compile-scripts: no virtual file system");
    return *file_system;
}

// Where a path from the command line is found. The virtual file system takes every
// path relative to its root and refuses ".." components. A path under the current
// directory is written relative to it (a relative one that does not climb stays as
// typed), so its compiled file carries that relative name; any other path keeps its
// absolute engine form and is reached through the disk's root. Messages keep
// showing the path as it was typed.
struct SourcePath {
    std::string path;
    bool outside_current_directory = false;
};

bool climbs(const std::string& path)
{
    for (const std::string& piece : split_at_any(path, "/\\")) {
        if (piece == "..") return true;
    }
    return false;
}

SourcePath locate_source(const std::string& typed)
{
    const bool absolute = !typed.empty() && (typed.front() == '/' || typed.front() == '\\');
    if (!absolute && !climbs(typed)) return {typed, false};
    const std::string here = current_directory();
    const std::string full = absolute_path(typed);
    if (!here.empty()) {
        std::string relative = relative_path(absolute_path(here), full);
        if (!climbs(relative)) return {std::move(relative), false};
    }
    return {full, true};
}

// The file system that answers for a located path: the one over the current
// directory for paths under it, else the virtual file system, which also reaches
// the disk's root.
ost::FileSystem& file_system_of(const SourcePath& source, ost::VirtualFileSystem& file_system)
{
    if (source.outside_current_directory) return file_system;
    return shared_disk_file_system();
}

// The mounted file system that holds `directory`, and the directory's path in it. A
// walk lists that one directory only: other mounts of the disk could hold a
// directory of the same name elsewhere.
ost::FileSystem& holder_of(ost::VirtualFileSystem& file_system, const std::string& directory, std::string& relative)
{
    std::vector<ost::VirtualFileSystem::Resolution> mounts;
    file_system.find_mounts(directory, mounts);
    for (ost::VirtualFileSystem::Resolution& mount : mounts) {
        if (mount.file_system->exists(mount.relative_path)) {
            relative = std::move(mount.relative_path);
            return *mount.file_system;
        }
    }
    relative = directory;
    return file_system;
}

// `walk` holds the directories from the listed one down to this one's parent; a
// directory that is one of them (reached again through a link) is not entered.
void walk_directory(ost::VirtualFileSystem& file_system, const std::string& directory, const CompileOptions& options,
                    WalkPath& walk)
{
    if (!walk.enter(file_system, directory)) return;

    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::string relative;
    ost::FileSystem& holder = holder_of(file_system, directory, relative);
    holder.list_files_and_dirs(files, directories, relative, "*.*");
    const std::string base = ost::canonical_path(directory, true, false);
    for (const std::string& name : files) compile_listed_file(options, base + ost::canonical_path(name, false, false));
    for (const std::string& name : directories) {
        walk_directory(file_system, base + ost::canonical_path(name, false, false), options, walk);
    }

    walk.leave();
}

}  // namespace

bool is_script_source(std::string_view path) { return file_extension(path) == ".qsf"; }

void compile_script(std::int32_t mode, const std::string& path)
{
    ost::script::ScriptRTE environment("not_used", mode);
    ost::VirtualFileSystem& file_system = virtual_file_system();
    const std::string source = locate_source(path).path;
    const std::string compiled = strip_extension(source) + ".qxe";

    // Only decides about the message: the environment makes its own choice.
    bool up_to_date = false;
    if (mode == 1 || mode == 2) {
        up_to_date = file_system.exists(compiled) &&
                     file_system.last_write_time(source) < file_system.last_write_time(compiled);
    }
    if (!up_to_date) verbose_stream << "Compiling " << path << std::endl;

    environment.update_compiled_file(strip_extension(source));
}

void compile_listed_file(const CompileOptions& options, const std::string& path)
{
    try {
        if (is_script_source(path)) compile_script(options.mode, path);
    } catch (const std::runtime_error& error) {
        if (options.report_all) {
            // The error stream puts "ERROR: " in front of the whole block, so only
            // the later errors need their own.
            if (!compile_scripts_errors.str().empty()) compile_scripts_errors << "ERROR: ";
            compile_scripts_errors << error.what() << '\n';
        } else {
            error_stream << error.what() << std::endl;
        }
    }
}

void compile_directory(ost::VirtualFileSystem& file_system, std::string_view directory,
                       const CompileOptions& options)
{
    WalkPath walk;
    walk_directory(file_system, std::string(directory), options, walk);
}

int compile_scripts()
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help();
        return 1;
    }
    const bool strip = arguments.take_flag('s', "strip");
    const bool only_if_modified = arguments.take_flag('m', "only-if-modified");
    CompileOptions options;
    options.report_all = arguments.take_flag('a', "report-all");
    options.mode = mode_of_flags(strip, only_if_modified);
    arguments.reject_unknown_flags();

    ost::VirtualFileSystem& file_system = virtual_file_system();
    file_system.mount("/", shared_disk_file_system());
    bool disk_root_mounted = false;

    for (std::size_t index = 0;; ++index) {
        const std::string path = arguments.argument(index);
        if (path.empty()) break;
        const SourcePath source = locate_source(path);
        if (source.outside_current_directory && !disk_root_mounted) {
            // Mounted once it is needed, so that paths under the current directory
            // never meet files of the same name below the disk's root.
            file_system.mount("/", std::make_unique<ost::DiskFileSystem>("/"));
            disk_root_mounted = true;
        }
        ost::FileSystem& answering = file_system_of(source, file_system);
        const std::string& found = source.path;
        if (!answering.exists(found)) {
            error_stream << "Source file doesn't exist " << path << std::endl;
        } else if (answering.is_dir(found)) {
            compile_directory(file_system, found, options);
            if (options.report_all && !compile_scripts_errors.str().empty())
                error_stream << compile_scripts_errors.str() << std::endl;
        } else if (is_script_source(path)) {
            // Not caught: an error in a file named on the command line ends the command.
            compile_script(options.mode, path);
        } else {
            error_stream << path << " is not a script file" << std::endl;
        }
    }
    return 0;
}
