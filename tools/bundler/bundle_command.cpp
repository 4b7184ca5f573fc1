#include "bundle_command.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "argument_list.h"
#include "bundle_input.h"
#include "bundle_writer.h"
#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

bool is_help_request(const std::string& argument)
{
    return argument.empty() || argument == "-h" || argument == "--help";
}

void print_help(bool quick)
{
    if (quick) {
        std::cout << "bundler quick-bundle [options]\n";
    } else {
        std::cout << "bundler bundle [options] file_log1 [file_log2] ...\n";
    }
    std::cout << "\n"
                 "    -r, --root dir             Specifies root directory (required).\n"
                 "    -f, --ignore-file file     Skips specified file/dir when making bundle.\n"
                 "    -n, --ignore-name name     Ignores any file with specified name.\n"
                 "    -e, --ignore-ext ext       Ignore files with specified extension (e.g. .qsf).\n"
                 "    -F, --force-file file      Forces specified file into bundle.\n"
                 "    -D, --force-dest file      Forces resulting bundle to be output to specified file.\n"
                 "    -m, --skip-missing         Skips creating entries for missing files\n";
    if (quick) {
        std::cout << "\n"
                     "Creates a quick bundle of the root directory. Bundles all the files in the\n"
                     "directory except those who have been explicity ignored. The bundled data is\n"
                     "stored in a file called quick.bundle, unless -D was used.\n";
    } else {
        std::cout << "    -p, --prepend-bundle file  Prepends the files logged in the file to the bundle.\n"
                     "    -a, --append-bundle file   Appends the files logged in the file to the bundle.\n"
                     "    -L, --log-union            Adds all files from root directory with filtering after file log.\n"
                     "\n"
                     "Creates a bundle file from the specified file log. The bundle is stored in the\n"
                     "bundles directory and is given the same name as the file log it was created\n"
                     "from, unless -D was used.\n";
    }
    std::cout << std::flush;
}

// Where a bundle and its listing go.
struct OutputPlaces {
    std::string bundle;
    std::string listing;
};

OutputPlaces output_places(const BundleOptions& options)
{
    if (!options.force_dest.empty()) {
        const std::string bundle = disk_path_of_argument(options.force_dest);
        return {bundle, bundle + ".log"};
    }
    return {options.root + "\\bundles\\quick.bundle", options.root + "\\bundles\\quick.log"};
}

// What stands at an output place before the run.
enum class StandingThere { nothing, bundle, stream, empty_file, other_file };

StandingThere standing_at(const std::string& path)
{
    const std::optional<ost::sys::FileDetails> details = ost::sys::file_details(ost::sys::host_path(path));
    if (!details) return StandingThere::nothing;
    if (!details->is_regular) return details->is_directory ? StandingThere::other_file : StandingThere::stream;
    if (details->size == 0) return StandingThere::empty_file;
    return starts_as_bundle(path) ? StandingThere::bundle : StandingThere::other_file;
}

// The options with the bundle's own output kept out of it: the files now at its
// places, known by device and inode. (The new files are made after the walk.) What
// an earlier run left there is replaced; the listing beside a bundle counts as that
// bundle's. The default places lie in the root's own bundles folder, which holds
// nothing but what this command wrote.
BundleOptions excluding_output(BundleOptions options)
{
    const OutputPlaces places = output_places(options);
    const StandingThere at_bundle = standing_at(places.bundle);
    const auto keep_out = [&options](const std::string& path, StandingThere there, bool earlier_output) {
        const auto identity = ost::sys::file_identity(ost::sys::host_path(path));
        if (!identity) return;
        const bool replaces_nothing = there == StandingThere::stream || there == StandingThere::empty_file;
        options.output_files.push_back({*identity, path, options.force_dest.empty() || earlier_output || replaces_nothing});
    };
    keep_out(places.bundle, at_bundle, at_bundle == StandingThere::bundle);
    keep_out(places.listing, standing_at(places.listing),
             at_bundle == StandingThere::bundle || at_bundle == StandingThere::stream);
    return options;
}

BundleOptions take_options()
{
    ArgumentList& arguments = *ArgumentList::current();
    BundleOptions options;
    const std::string root = arguments.take_flag_value('r', "root");
    if (root.empty()) {
        error_stream << "No root directory specified." << std::endl;
        throw std::runtime_error("No root");
    }
    options.root = absolute_path(root);
    options.prepend_log = arguments.take_flag_value('p', "prepend-bundle");
    options.append_log = arguments.take_flag_value('a', "append-bundle");
    options.ignore_files = arguments.take_flag_values('f', "ignore-file");
    options.ignore_names = arguments.take_flag_values('n', "ignore-name");
    options.ignore_exts = arguments.take_flag_values('e', "ignore-ext");
    options.force_files = arguments.take_flag_values('F', "force-file");
    options.log_union = arguments.take_flag('L', "log-union");
    options.force_dest = arguments.take_flag_value('D', "force-dest");
    options.skip_missing = arguments.take_flag('m', "skip-missing");
    // Ignore files compare with the canonical full paths of the ignore rules.
    for (std::string& file : options.ignore_files) file = absolute_path(ost::canonical_path(file, false, true));
    // A forced file is placed by its path below the root, which is absolute and in
    // lower case; the file is named the same way, so a relative path or one spelled
    // with capitals finds its place too.
    for (std::string& file : options.force_files) file = absolute_path(file);
    return options;
}

// Writing a bundle or its listing over a file log of the run would lose the log, and
// with several logs the next bundle would read a bundle in its place. The check comes
// before anything is written.
void refuse_log_as_output(const BundleOptions& options, const std::vector<std::string>& file_logs)
{
    std::vector<std::string> logs = file_logs;
    for (const std::string& log : {options.prepend_log, options.append_log}) {
        if (!log.empty()) logs.push_back(log);
    }
    const OutputPlaces places = output_places(options);
    for (const std::string& output : {places.bundle, places.listing}) {
        for (const std::string& log : logs) {
            if (same_file_on_disk(output, disk_path_of_argument(log))) {
                throw std::runtime_error("Cannot write " + output + ": it is the file log " + log);
            }
        }
    }
}

bool log_exists(const std::string& log_path)
{
    return !log_path.empty() && shared_disk_file_system().exists(disk_path_of_argument(log_path));
}

void add_prepend_log(BundleTree& tree, const BundleOptions& options)
{
    if (log_exists(options.prepend_log)) read_file_log(tree, options.prepend_log, options);
}

void add_append_log_and_forced_files(BundleTree& tree, const BundleOptions& options)
{
    if (log_exists(options.append_log)) read_file_log(tree, options.append_log, options);
    for (const std::string& file : options.force_files) {
        if (const OutputInTheWay* output = output_in_the_way(options, file); output && !output->replaceable) {
            throw std::runtime_error("Cannot write " + output->output + ": it is " + shown_name(file) +
                                     ", which -F forces into the bundle");
        }
        tree.add_with_data(shared_disk_file_system(), file, relative_path(options.root, file));
    }
}

void add_root(BundleTree& tree, const BundleOptions& options, bool with_data)
{
    ost::DiskFileSystem root_file_system("");
    root_file_system.set_root(options.root);
    BundleContext context{tree, options, with_data};
    add_directory_tree(root_file_system, options.root, context);
}

void write_bundle_and_listing(BundleTree& tree, const BundleOptions& options)
{
    verbose_stream << "------- Bundle end!! -------" << std::endl;
    if (options.force_dest.empty()) create_directory_chain(options.root + "\\bundles");
    const OutputPlaces places = output_places(options);
    const WrittenBundle bundle = write_bundle(tree, shared_disk_file_system(), places.bundle);
    write_listing_beside(tree, bundle, places.bundle, places.listing);
}

}  // namespace

int bundle_command() { return run_bundle_command(false); }

int quick_bundle_command() { return run_bundle_command(true); }

int run_bundle_command(bool quick)
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help(quick);
        return 1;
    }
    BundleOptions options = take_options();
    arguments.reject_unknown_flags();
    // A root that is not there would give an empty bundle in place of a good one.
    if (!shared_disk_file_system().is_dir(options.root)) {
        error_stream << "Root directory " << options.root << " doesn't exist." << std::endl;
        throw std::runtime_error("No root");
    }

    // Engine code that opens files by engine path (an include inside a log) finds
    // them below the root. The file system lives until the command returns.
    ost::DiskFileSystem root_file_system("");
    root_file_system.set_root(options.root);
    if (ost::VirtualFileSystem* file_system = ost::VirtualFileSystem::instance()) {
        file_system->mount("/", root_file_system);
    }

    std::vector<std::string> file_logs;
    for (std::size_t i = 0; !quick && !arguments.argument(i).empty(); ++i) file_logs.push_back(arguments.argument(i));
    refuse_log_as_output(options, file_logs);
    if (quick) {
        make_quick_bundle(options);
        return 0;
    }
    for (const std::string& file_log : file_logs) {
        options.file_log = file_log;
        make_file_log_bundle(options);
    }
    return 0;
}

void make_file_log_bundle(const BundleOptions& given_options)
{
    const BundleOptions options = excluding_output(given_options);
    BundleTree tree;
    verbose_stream << "Creating file log bundle from \"" << options.file_log << "\"" << std::endl;
    verbose_stream << "------- Bundle start -------" << std::endl;
    verbose_stream << "Adding directory" << std::endl;
    add_root(tree, options, false);
    add_prepend_log(tree, options);
    read_file_log(tree, options.file_log, options);
    if (options.log_union) add_root(tree, options, true);
    add_append_log_and_forced_files(tree, options);
    write_bundle_and_listing(tree, options);
}

void make_quick_bundle(const BundleOptions& given_options)
{
    const BundleOptions options = excluding_output(given_options);
    BundleTree tree;
    verbose_stream << "Creating quick bundle." << std::endl;
    verbose_stream << "------- Bundle start -------" << std::endl;
    add_prepend_log(tree, options);
    add_root(tree, options, true);
    add_append_log_and_forced_files(tree, options);
    write_bundle_and_listing(tree, options);
}
