#include "compile_xml_command.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "argument_list.h"
#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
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
    std::cout << "bundler compile-xml [options] file1 [file2] ... \n"
                 "\n"
                 "    -m, --only-if-modified  Only recompile if .xml is modified.\n"
                 "    -r, --root [dir]        Specify root directory, this is needed for xinclude compilation.\n"
                 "    -a, --report-all        Report all errors and do not stop on first error.\n"
                 "\n"
                 "Compiles the listed .xml files into .xml.bin files.\n"
                 "If a directory is listed, all the xml-files in the directory are compiled.\n"
              << std::flush;
}

ost::VirtualFileSystem& virtual_file_system()
{
    ost::VirtualFileSystem* file_system = ost::VirtualFileSystem::instance();
    if (file_system == nullptr) throw std::runtime_error("compile-xml: no virtual file system");
    return *file_system;
}

// The file system below the root cannot reach a path that climbs out of it.
bool climbs_out_of_root(std::string_view relative)
{
    const std::vector<std::string> pieces = split_at_any(relative, "/\\");
    return !pieces.empty() && pieces.front() == "..";
}

// `walk_path` holds the directories being walked, outermost first: a directory link
// that leads back into one of them would make the walk endless.
void compile_directory_tree(ost::VirtualFileSystem& file_system, std::string_view directory,
                            const CompileXmlOptions& options, WalkPath& walk_path)
{
    if (!walk_path.enter(file_system, directory)) return;

    std::vector<std::string> files;
    std::vector<std::string> subdirectories;
    file_system.list_files_and_dirs(files, subdirectories, directory, "*.*");
    const std::string base = ost::canonical_path(directory, true, false);
    for (const std::string& name : files) compile_xml_entry(options, base + name);
    for (const std::string& name : subdirectories) {
        compile_directory_tree(file_system, base + name, options, walk_path);
    }
    walk_path.leave();
}

// Writes the errors collected in one folder's walk, and starts the next folder's
// collection afresh.
void report_collected_errors()
{
    const std::string collected = compile_xml_errors.str();
    compile_xml_errors.str(std::string());
    // The text ends with its own line feed; the error stream frames it as one block.
    if (!collected.empty()) error_stream << collected << std::flush;
}

// Whether `os_path` is a regular file itself, not a link to one.
bool is_plain_regular_file(const std::string& os_path)
{
    if (ost::sys::is_symbolic_link(os_path)) return false;
    const std::optional<ost::sys::FileDetails> details = ost::sys::file_details(os_path);
    return details && details->is_regular;
}

// A compile that gave no binary form leaves none behind: an old one could still look
// current to the readers that find it. Only a regular file is removed; whatever else
// stands at that name (a link, a device, a pipe) is not the command's to delete. The
// removal goes through the mounted file system, so it is the file below the root that
// goes, whatever the current directory; its path is walked as an output's is, so a
// file that another user's link on the way leads to stays, and the reason is told.
void remove_stale_binary_form(ost::VirtualFileSystem& file_system, const std::string& binary_name)
{
    if (!file_system.exists(binary_name)) return;
    if (!is_plain_regular_file(ost::sys::host_path(file_system.system_path(binary_name)))) return;
    std::string cause;
    try {
        if (file_system.remove(binary_name)) return;
        cause = ost::last_error_text();
    } catch (const ost::DiskError& refused) {
        cause = refused.cause();
    }
    error_stream << "Cant delete \"" << binary_name << "\" (" << cause << ")" << std::endl;
}

// Whether a failed compile found the text at fault, so that an old binary form of it
// would only mislead its readers. A compile given up for want of room (a bound of the
// parse passed, memory or the disk running out) says nothing against the text: it
// leaves every file as it was.
bool tells_a_fault_of_the_text(const std::runtime_error& error)
{
    return dynamic_cast<const ost::XMLBoundExceeded*>(&error) == nullptr &&
           dynamic_cast<const ost::OutOfMemoryError*>(&error) == nullptr &&
           dynamic_cast<const ost::DiskError*>(&error) == nullptr;
}

bool binary_form_is_current(ost::VirtualFileSystem& file_system, const std::string& path,
                            const std::string& binary_name)
{
    if (!file_system.exists(binary_name)) return false;
    return file_system.last_write_time(binary_name) >= file_system.last_write_time(path);
}

void note_skipped_include(std::string_view path, const std::string& error_text)
{
    const std::string rule(60, '-');
    log_stream << rule << '\n'
               << "Skipping compilation of " << path << " could not find include file.\n"
               << error_text << '\n'
               << rule << std::endl;
}

}  // namespace

bool is_xml_file(std::string_view path) { return file_extension(path) == ".xml"; }

int compile_xml()
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help();
        return 1;
    }
    CompileXmlOptions options;
    options.always_compile = !arguments.take_flag('m', "only-if-modified");
    options.report_all = arguments.take_flag('a', "report-all");
    const std::string root = arguments.take_flag_value('r', "root");
    arguments.reject_unknown_flags();

    // Mounted, not handed over: the virtual file system outlives this command and
    // leaves file systems it does not own alone.
    ost::DiskFileSystem root_file_system(root);
    root_file_system.set_skipped_name_reporter(&skipped_name_errors());
    ost::VirtualFileSystem& file_system = virtual_file_system();
    file_system.mount("/", root_file_system);
    const std::string absolute_root = absolute_path(root);

    for (std::size_t index = 0;; ++index) {
        const std::string argument = arguments.argument(index);
        if (argument.empty()) break;
        const std::string path = relative_path(absolute_root, absolute_path(argument));
        if (climbs_out_of_root(path)) {
            error_stream << "Source file is outside the root directory " << argument << std::endl;
        } else if (!file_system.exists(path)) {
            error_stream << "Source file doesn't exist " << path << std::endl;
        } else if (file_system.is_dir(path)) {
            compile_xml_directory(file_system, path, options);
            if (options.report_all) report_collected_errors();
        } else if (is_xml_file(path)) {
            compile_xml_file(path, options.always_compile);
        } else {
            error_stream << path << " is not an xml file" << std::endl;
        }
    }
    return 0;
}

void compile_xml_directory(ost::VirtualFileSystem& file_system, std::string_view directory,
                           const CompileXmlOptions& options)
{
    WalkPath walk_path;
    compile_directory_tree(file_system, directory, options, walk_path);
}

void compile_xml_entry(const CompileXmlOptions& options, std::string_view path)
{
    if (!is_xml_file(path)) return;
    try {
        compile_xml_file(path, options.always_compile);
    } catch (const BundlerError&) {
        // A stop under -b: the message was printed already.
        throw;
    } catch (const std::runtime_error& error) {
        if (options.report_all) {
            // The error stream puts "ERROR: " in front of the whole block, so each
            // later error gets its own here.
            if (!compile_xml_errors.str().empty()) compile_xml_errors << "ERROR: ";
            compile_xml_errors << error.what() << '\n';
        } else {
            error_stream << error.what() << std::endl;
        }
    }
}

void compile_xml_file(std::string_view path_text, bool always_compile)
{
    ost::VirtualFileSystem& file_system = virtual_file_system();
    const std::string path(path_text);
    const std::string binary_name = path.substr(0, path.size() - std::min<std::size_t>(4, path.size())) + ".xmb";
    if (!always_compile && binary_form_is_current(file_system, path, binary_name)) return;

    verbose_stream << "Compiling " << path << std::endl;
    ost::xml_write_binary_forms = true;
    ost::xml_check_included_files = true;
    ost::xml_raise_parse_errors = true;
    // The text is read whatever binary form stands beside it. The new binary form
    // replaces the old one in one step, once it is written whole: a run that is
    // killed, or a write that fails, leaves the old one as it was.
    ost::XMLDocument document;
    bool read = false;
    try {
        read = document.parse_text_from_file(path);
    } catch (const BundlerError&) {
        throw;
    } catch (const std::runtime_error& error) {
        if (always_compile && tells_a_fault_of_the_text(error)) remove_stale_binary_form(file_system, binary_name);
        const std::string text = error.what();
        if (text.find("replace_xinclude") == std::string::npos) throw;
        note_skipped_include(path, text);
        return;
    }
    if (!read) {
        // Nothing was wrong enough to raise, yet there is no binary form to load.
        log_stream << "No binary form written for " << path
                   << " (the file is empty or holds unknown entity references)" << std::endl;
        if (always_compile) remove_stale_binary_form(file_system, binary_name);
        return;
    }
    document.write_binary_form();
}
