#pragma once

#include <string>

#include "bundle_tree.h"
#include "ostrelx/utility/bundle.h"

// The make-patch command: compares two complete bundles, an earlier one (pre) and a
// later one (post), and writes a patch bundle that holds only the difference: every
// file of post that is new or whose bytes changed, with its data taken from post, and
// a removal mark for every file of pre that post no longer has. A removed directory
// is one mark at the directory; the files below it get no entries. extract -d
// applies the marks.
//
// The inputs are read through bundle file systems, whose reader refuses entry names
// that are not one plain component, so a patch never carries "." or ".." entries.
// Both inputs must be bundles, and the destination and its listing must not be
// either input: they are checked before anything is written, so no patch is made
// from a file that is not a bundle and an input is never truncated.

// The three positional arguments.
struct PatchPaths {
    std::string pre;
    std::string post;
    std::string destination;
};

// What the walks fill and compare against.
struct PatchContext {
    BundleTree& tree;
    ost::FileSystem& pre;
    ost::FileSystem& post;
};

// The command handler: the pre, post and destination paths are the first three
// remaining arguments (the command takes no flags and rejects none). Returns 1 after
// printing its help, 0 otherwise.
int make_patch_command();

// Fills `tree` with the difference of the two bundles and writes it to the
// destination, with its listing at the destination + ".log".
void make_patch(ost::FileSystem& pre, ost::FileSystem& post, BundleTree& tree, const PatchPaths& paths);

// Walks post below `base` and gives each file to compare_file.
void add_changed_files(ost::FileSystem& post, const std::string& base, PatchContext& context);

// Walks pre below `base` and marks each file that post does not have as removed.
void add_removed_files(ost::FileSystem& pre, const std::string& base, PatchContext& context);

// Adds the file of post at `path` with its data when pre lacks it or holds other
// bytes.
void compare_file(PatchContext& context, const std::string& path);
