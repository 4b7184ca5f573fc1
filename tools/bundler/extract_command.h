#pragma once

#include <string>
#include <string_view>

#include "ostrelx/utility/bundle.h"

namespace ost::sys {
class OutputStepObserver;  // ostrelx/platform/output_placement.h
}

// The extract command: copies files out of a bundle file to a directory on disk: one
// file, the files of one directory of the bundle, or with -r a whole subtree. An entry
// that is not present in the bundle is a removal mark (a patch bundle records removed
// files and directories so); with -d the same path on disk is deleted.
//
// Entry names come from the bundle file, so they are outside input. Each one is
// checked before it is used on disk: a name that is not one plain path component is
// reported and skipped. Below the target every name is looked at itself and no
// symbolic link is followed: a link where the bundle puts a file or a directory is
// reported and skipped, and a removal mark removes a link itself. So nothing outside
// the target directory is ever written, created or deleted, whatever the bundle and
// whatever the target holds.
//
// Each file is written whole or not at all, as the tools' other outputs are: to a
// hidden temporary file beside it in its own directory, which takes the file's name
// once complete, so a failure or a killed run leaves the file that was there. The new
// file keeps the old one's owner, group and mode as far as the system allows. What a
// plain write of the file would do holds where the rename cannot: a file the user may
// not write ends the command, and a file in a directory that takes no new file (or
// that lets the user write the file but not replace it) is written in place.

struct ExtractOptions {
    std::string bundle_path;
    std::string subdir;       // the path inside the bundle to copy from; empty for the whole bundle
    std::string target_path;  // the directory to copy to; empty for the current directory
    bool recursive = false;
    bool allow_delete = false;
};

// The command handler: takes -r and -d from the current argument list, then the
// bundle path (required), the subdir and the target path. Returns 1 after printing
// its help, 0 otherwise.
int extract_command();

// Reads the bundle's directory, resolves the subdir to a directory of the bundle and
// a name pattern, and extracts from there. Fails with "<path> is not a bundle file"
// for a file of another kind, and with "Bundler subpath not found" when the subdir
// names no present entry.
void extract_bundle(const ExtractOptions& options);

// Copies the files of `directory` whose names match `pattern` into `target`, applies
// the removal marks among them when `allow_delete` is set, and, when `recursive`,
// creates and fills each matching subdirectory (where every name matches). A target
// that is not an existing directory is reported on standard output and nothing is
// done. A failed copy, a directory that cannot be entered and a target that is
// missing count as errors: the command goes on and ends with exit code 1.
// `observer`, when given, is told the steps of writing each file
// (ostrelx/platform/output_placement.h), so that a test can act between them; the
// command passes none.
void extract_directory(const ost::BundleDirectory& bundle, const std::string& directory, const std::string& pattern,
                       const std::string& target, bool recursive, bool allow_delete,
                       ost::sys::OutputStepObserver* observer = nullptr);

// Whether a name read from a bundle is one plain path component: not empty, not "."
// or "..", and without '/' or '\'.
bool is_safe_entry_name(std::string_view name);
