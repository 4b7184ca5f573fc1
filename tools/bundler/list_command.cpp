/*
 * Lists a bundle's directory to standard output, either as an indented tree or as one full path
 * per file. The command handler turns its flags into ListOptions, and list_bundle reads the
 * bundle's directory into a BundleLister and sets the two column widths. It then hands off to
 * list_tree or list_flat, which recurse one directory level at a time. Each printed line goes
 * through print_line, which pads it to the lister's full width. A listed name that the bundle's
 * lookup cannot find ends the run with an exception.
 */
#include "list_command.h"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "argument_list.h"
#include "bundle_input.h"
#include "ostrelx/utility/strings.h"
#include "path_helpers.h"

namespace {

// Used when -W is missing or gives a width that is not positive.
constexpr int default_width = 79;
// Taken off the total width for the tag column: with the default 79, names get 59 columns and tags
// get 20.
constexpr int size_column_width = 20;

bool is_help_request(const std::string& argument)
{
    return argument.empty() || argument == "-h" || argument == "--help";
}

void print_help()
{
    std::cout << "bundler list [options] bundle [subdir]\n"
                 "\n"
                 "    -r, --recursive            If specified all subdirectories will be listed as well.\n"
                 "    -f, --flat                 If specified the full path will be displayed for each file.\n"
                 "    -W, --width width          The width of each line of output in characters.\n"
                 "\n"
                 "Lists the contents of a bundle file.\n"
              << std::flush;
}

// The width as the C library reads a decimal number: leading digits only, 0 when
// there are none. A number past the range of int saturates instead of wrapping.
int parse_width(const std::string& text)
{
    // "12abc" gives 12, while "abc" or an empty value (no -W given) gives 0, which the caller
    // replaces with the default.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The names of one directory level, removed entries included.
struct DirectoryNames {
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::string prefix;  // the directory's canonical form with a trailing separator

    DirectoryNames(const ost::BundleDirectory& bundle, const std::string& directory)
        : prefix(ost::canonical_path(directory, true, false))
    {
        // The flag passed to list chooses subdirectories (true) or files (false).
        bundle.list(directory, true, directories);
        bundle.list(directory, false, files);
    }
};

// Each listed name is looked up again for its record; one the lookup misses ends the listing with
// "Error parsing bundle dir <name>" or "... file <name>".
const ost::BundleDirectoryEntry& find_entry(const BundleLister& lister, const std::string& full, const char* kind)
{
    const ost::BundleDirectoryEntry* entry = lister.directory.find(full);
    if (entry == nullptr) {
        throw std::runtime_error(std::string("Error parsing bundle ") + kind + " " + shown_name(full));
    }
    return *entry;
}

// Room is computed in long long, so subtracting the size of a very long line cannot overflow; the
// result is brought back into int range for pad_left.
int clamp_to_int(long long value)
{
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The name padded to the name column, then the tag padded in front so that the
// line reaches the full width. Nothing is cut. Names come from the bundle file: a
// control character in one is shown escaped, never sent to the terminal.
void print_line(const BundleLister& lister, const std::string& name, const std::string& tag)
{
    const std::string line = ost::pad_right(shown_name(name), lister.name_width, ' ', false);
    // Example: the line "+-- a.txt" is padded to 59 columns, which leaves room 20, so " [12
    // bytes]" is padded in front to 20 and the line ends at 79. A name longer than the column
    // shrinks the room instead.
    const long long room =
        static_cast<long long>(lister.name_width) + lister.size_width - static_cast<long long>(line.size());
    std::cout << line << ost::pad_left(tag, clamp_to_int(room), ' ', false) << std::endl;
}

std::string size_tag(const ost::BundleDirectoryEntry& entry)
{
    return "[" + std::to_string(entry.size) + " bytes]";
}

}  // namespace

int list_command()
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help();
        return 1;
    }
    ListOptions options;
    options.recursive = arguments.take_flag('r', "recursive");
    options.flat = arguments.take_flag('f', "flat");
    options.width = parse_width(arguments.take_flag_value('W', "width"));
    // A width of 20 or less leaves a name column of zero or below.
    if (options.width <= 0) options.width = default_width;
    // Flags are taken first, so any flag still left here is one this command does not know.
    arguments.reject_unknown_flags();
    options.bundle_path = arguments.argument(0);
    options.subdir = arguments.argument(1);
    // A lone separator, which names the bundle's root.
    if (options.subdir.empty()) options.subdir = "\\";
    require_bundle_argument(options.bundle_path);
    list_bundle(options);
    return 0;
}

void list_bundle(const ListOptions& options)
{
    BundleLister lister;
    lister.directory.read(open_bundle_file(options.bundle_path));
    lister.name_width = options.width - size_column_width;
    lister.size_width = size_column_width;
    if (options.flat) {
        list_flat(lister, options.subdir, options.recursive);
    } else {
        list_tree(lister, options.subdir, std::string(), options.recursive);
    }
}

void list_tree(BundleLister& lister, const std::string& directory, const std::string& indent, bool recursive)
{
    const DirectoryNames names(lister.directory, directory);
    for (std::size_t i = 0; i < names.directories.size(); ++i) {
        const std::string& name = names.directories[i];
        const std::string full = names.prefix + name;
        const ost::BundleDirectoryEntry& entry = find_entry(lister, full, "dir");
        // A record that is not present is a removal mark and is shown as <hidden> instead of <dir>
        // or a size.
        print_line(lister, indent + "+-- " + name, entry.is_present() ? " <dir>" : " <hidden>");
        if (recursive) {
            // The connector column goes on below every directory but the last one.
            const bool last = i + 1 == names.directories.size();
            list_tree(lister, full, indent + (last ? "    " : "|   "), true);
        }
    }
    for (const std::string& name : names.files) {
        const std::string full = names.prefix + name;
        const ost::BundleDirectoryEntry& entry = find_entry(lister, full, "file");
        print_line(lister, indent + "+-- " + name, entry.is_present() ? " " + size_tag(entry) : " <hidden>");
    }
}

void list_flat(BundleLister& lister, const std::string& directory, bool recursive)
{
    const DirectoryNames names(lister.directory, directory);
    for (const std::string& name : names.files) {
        const std::string full = names.prefix + name;
        const ost::BundleDirectoryEntry& entry = find_entry(lister, full, "file");
        print_line(lister, full, entry.is_present() ? size_tag(entry) : "<hidden>");
    }
    // Flat output prints no line for a directory: its files appear with their full paths after the
    // files of the current level.
    if (!recursive) return;
    for (const std::string& name : names.directories) {
        const std::string full = names.prefix + name;
        // The result is unused, but the lookup still fails on a directory name it cannot find.
        find_entry(lister, full, "dir");
        list_flat(lister, full, true);
    }
}
