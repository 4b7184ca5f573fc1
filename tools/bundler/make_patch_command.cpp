#include "make_patch_command.h"

#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "argument_list.h"
#include "bundle_input.h"
#include "bundle_writer.h"
#include "ostrelx/platform/host_path.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

bool is_help_request(const std::string& argument)
{
    return argument.empty() || argument == "-h" || argument == "--help";
}

void print_help()
{
    std::cout << "bundler make-patch pre-bundle post-bundle dest-bundle\n"
                 "\n"
                 "Creates a new patch bundle from the difference between two complete bundles.\n"
              << std::flush;
}

// An empty argument is reported on the error stream and ends the command.
void require_argument(const std::string& value, const char* report, const char* failure)
{
    if (!value.empty()) return;
    error_stream << report << std::endl;
    throw std::runtime_error(failure);
}

// `path` as the user typed it; a file that is not a bundle is refused.
void attach_bundle(ost::BundleFileSystem& bundle, const std::string& path)
{
    const ost::Archive archive = open_bundle_file(path);
    bundle.attach(archive, shared_disk_file_system().last_write_time(disk_path_of_argument(path)));
}

// Writing the patch or its listing over an input would truncate a bundle that is
// still being read. The check comes before anything is opened for writing.
void refuse_input_as_output(const PatchPaths& disk_paths, const PatchPaths& typed)
{
    const std::pair<std::string, std::string> outputs[] = {
        {disk_paths.destination, typed.destination},
        {disk_paths.destination + ".log", typed.destination + ".log"},
    };
    const std::pair<std::string, std::string> inputs[] = {{disk_paths.pre, typed.pre}, {disk_paths.post, typed.post}};
    for (const auto& [output, output_as_typed] : outputs) {
        for (const auto& [input, input_as_typed] : inputs) {
            if (same_file_on_disk(output, input)) {
                throw std::runtime_error("Cannot write " + output_as_typed + ": it is the input bundle " +
                                         input_as_typed);
            }
        }
    }
}

// Whether a listed name can be looked up. Lookups take paths in lower case, so a name
// with capital letters (the bundle tool never writes one) is found by none: taken as
// it is, a file of post would be logged as added but entered as removed, and a file
// of pre would become a removal mark that deletes the file where the patch is applied.
// Such a name is reported and skipped; with -b the report ends the command.
bool can_look_up(bool found, const std::string& path, const char* input)
{
    if (!found) {
        error_stream << "Bundle entry name '" << shown_name(path) << "' in the " << input
                     << " bundle is not lower case and cannot be looked up, skipped" << std::endl;
    }
    return found;
}

// The walk over a bundle file system: a stack of directories that starts with the
// root; the files of the directory taken last are handled first, then its
// subdirectories are pushed. Listings give present entries only, so what an input
// marks as not existing is never walked. `input` names the bundle in reports.
void for_each_file(ost::FileSystem& bundle, const char* input, const std::string& base,
                   const std::function<void(const std::string&)>& handle)
{
    std::vector<std::string> pending{"\\"};
    while (!pending.empty()) {
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> files;
        bundle.list_dir(files, directory, "*.*", false);
        std::vector<std::string> subdirectories;
        bundle.list_dir(subdirectories, directory, "*.*", true);
        for (const std::string& file : files) {
            const std::string path = directory + file;
            if (can_look_up(bundle.exists(path), path, input)) handle(base + path);
        }
        for (const std::string& subdirectory : subdirectories) {
            const std::string path = directory + subdirectory;
            if (can_look_up(bundle.is_dir(path), path, input)) pending.push_back(path + "\\");
        }
    }
}

std::vector<char> read_whole(ost::Archive& archive)
{
    std::vector<char> bytes(static_cast<std::size_t>(archive.size()));
    const auto count = static_cast<std::uint32_t>(bytes.size());
    if (archive.checked_read(bytes.data(), count) != count) {
        throw std::runtime_error("Cannot read " + shown_name(archive.name()) +
                                 " from bundle: the bundle file ends early");
    }
    return bytes;
}

}  // namespace

int make_patch_command()
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help();
        return 1;
    }
    PatchPaths typed{arguments.argument(0), arguments.argument(1), arguments.argument(2)};
    require_argument(typed.pre, "No pre-bundle file specified.", "No pre-bundle");
    require_argument(typed.post, "No post-bundle file specified.", "No post-bundle");
    require_argument(typed.destination, "No destination-bundle file specified.", "No destination");

    const PatchPaths disk_paths{disk_path_of_argument(typed.pre), disk_path_of_argument(typed.post),
                                disk_path_of_argument(typed.destination)};
    ost::BundleFileSystem pre(nullptr);
    attach_bundle(pre, typed.pre);
    ost::BundleFileSystem post(nullptr);
    attach_bundle(post, typed.post);
    refuse_input_as_output(disk_paths, typed);

    BundleTree tree;
    make_patch(pre, post, tree, disk_paths);
    return 0;
}

void make_patch(ost::FileSystem& pre, ost::FileSystem& post, BundleTree& tree, const PatchPaths& paths)
{
    verbose_stream << "Creating patch bundle." << std::endl;
    verbose_stream << "------- Patch start -------" << std::endl;
    PatchContext context{tree, pre, post};
    add_changed_files(post, std::string(), context);
    add_removed_files(pre, std::string(), context);
    verbose_stream << "------- Patch end!! -------" << std::endl;
    // The patch's data is read from the post bundle.
    const WrittenBundle bundle = write_bundle(tree, post, paths.destination);
    write_listing_beside(tree, bundle, paths.destination, paths.destination + ".log");
}

void add_changed_files(ost::FileSystem& post, const std::string& base, PatchContext& context)
{
    for_each_file(post, "post", base, [&context](const std::string& path) { compare_file(context, path); });
}

void add_removed_files(ost::FileSystem& pre, const std::string& base, PatchContext& context)
{
    for_each_file(pre, "pre", base, [&context](const std::string& path) {
        if (context.post.exists(path)) return;
        // Enters the first component that post lacks as not existing; nothing gets data.
        context.tree.add_with_data(context.post, path, path);
        verbose_stream << "Remove: " << shown_name(path) << std::endl;
    });
}

void compare_file(PatchContext& context, const std::string& path)
{
    const bool in_pre = context.pre.exists(path);
    if (in_pre) {
        ost::Archive before = context.pre.open(path, "r");
        ost::Archive after = context.post.open(path, "r");
        // Files of different size are not read for the comparison.
        if (before.size() == after.size() && (before.size() == 0 || read_whole(before) == read_whole(after))) return;
    }
    context.tree.add_with_data(context.post, path, path);
    verbose_stream << (in_pre ? "Modify: " : "Add:    ") << shown_name(path) << std::endl;
}
