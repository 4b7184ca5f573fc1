#pragma once

#include <string>

#include "ostrelx/utility/bundle.h"

// The list command: prints the directory of a bundle file, one line per entry, with
// a right-aligned column that gives a file's size, marks a directory, or marks an
// entry that is not present in the bundle. Only the header and the directory are
// read, never the file data.

struct ListOptions {
    std::string bundle_path;
    std::string subdir;  // the directory to list; "\" is the bundle's root
    int width = 79;      // characters per line
    bool recursive = false;
    bool flat = false;
};

// A line is the name part padded to name_width, then the tag padded in front so that
// the line reaches name_width + size_width characters. Nothing is ever cut: a long
// name pushes its tag to the right, and a negative name_width pads nothing.
struct BundleLister {
    ost::BundleDirectory directory;
    int name_width = 59;
    int size_width = 20;
};

// The command handler: takes -r, -f and -W from the current argument list, then the
// bundle path (required) and the subdir. Returns 1 after printing its help, 0
// otherwise.
int list_command();

// Reads the bundle's directory and prints it as the options say. A file that is not
// a bundle is refused with "<path> is not a bundle file".
void list_bundle(const ListOptions& options);

// Prints one directory level as a tree: its directories first, each followed at once
// by its own subtree when `recursive`, then its files. `indent` is the connector
// column drawn so far.
void list_tree(BundleLister& lister, const std::string& directory, const std::string& indent, bool recursive);

// Prints the files of one directory with their full paths inside the bundle, then,
// when `recursive`, those of each subdirectory.
void list_flat(BundleLister& lister, const std::string& directory, bool recursive);
