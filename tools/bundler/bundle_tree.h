#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/file_system.h"

// A bundle being built in memory, and the rules that decide what goes into it.
//
// The tree holds the bundle's directory, the files whose bytes go into the data area
// in the order they will be written, and the running size of that area. It is filled
// from a walk over a whole root, from file logs (the lists of files a game opened)
// and from single paths, always through the same ignore rules, and written once by
// the bundle writer.
//
// Entries as the tree makes them (names in lower case):
//   directory          present, child map, size 0
//   file with data     present, no child map, the file's size
//   file without data  present, no child map, size 0 (also a file of size 0)
//   not existing       not present: a path component that was missing on disk
// A data offset counts from the start of the data area until the writer adds where
// that area starts.

// A file that stands, before the run, where the bundle or its listing is written.
struct OutputInTheWay {
    ost::sys::FileIdentity identity;
    std::string output;  // the bundle's or the listing's path, as messages name it
    // Whether the run may replace it although the walk or a log reaches it: what an
    // earlier run left there (a bundle, a listing beside one, anything in the root's
    // own bundles folder), a file of 0 bytes, or a device or named pipe, which is
    // written into and replaces nothing. Any other file is one the run reads, and
    // writing over it would lose it.
    bool replaceable = false;
};

// The settings of one bundle or quick-bundle command.
struct BundleOptions {
    std::string root;         // absolute, lower case (absolute_path)
    std::string file_log;     // the log the bundle is built from (bundle only)
    std::string prepend_log;  // read before the main log
    std::string append_log;   // read after the main log
    bool log_union = false;   // also give every file of the root its data after the log
    bool skip_missing = false;  // make no entry for a listed file that is missing
    std::string force_dest;   // the bundle's path; empty for the default
    std::vector<std::string> ignore_files;  // absolute canonical paths to skip
    std::vector<std::string> ignore_names;  // file or directory names to skip
    std::vector<std::string> ignore_exts;   // extensions to skip, with the dot
    std::vector<std::string> force_files;   // added with their data whatever the rules say
    // The files at the places the bundle and its listing are written to, known by
    // device and inode. They are never packed, by whatever path the walk reaches them
    // (a link, another spelling): a default destination lies inside the root, and the
    // previous run's bundle does not belong in the one that replaces it. One that is
    // not replaceable ends the command when the walk, a log or -F reaches it.
    std::vector<OutputInTheWay> output_files;
};

// One file whose bytes go into the bundle: a copy of its entry (offset and size) and
// its path in canonical form, as the file system that supplies the bytes knows it.
// A file that a look found on disk also has the system path it was found at, where
// the writer opens it without looking its name up again.
struct PendingCopy {
    ost::BundleDirectoryEntry entry;
    std::string source_path;
    std::string found_at = {};  // empty when the file was not looked at on disk
};

class BundleTree {
public:
    BundleTree() = default;
    BundleTree(const BundleTree&) = delete;
    BundleTree& operator=(const BundleTree&) = delete;

    // Makes sure the entries of `bundle_path` exist, creating each missing one from
    // what `file_system` says about the matching part of `path`, and returns the
    // entry of the last component, or null when a component on the way is missing
    // or a file. Both paths come in canonical form, `bundle_path` being the tail of
    // `path` below the root. An entry that exists already is never changed.
    //
    // Raises std::runtime_error "Path and name must match" when `bundle_path` is not
    // the tail of `path`. A bundle path with a "." or ".." component would climb out
    // of the root and store names no reader can place: it is reported as "Invalid
    // bundle path <bundle path>" on the error stream and gets no entry.
    ost::BundleDirectoryEntry* insert_path(ost::FileSystem& file_system, std::string_view path,
                                           std::string_view bundle_path);

    // The canonical forms of both paths, then insert_path.
    void add_without_data(ost::FileSystem& file_system, std::string_view path, std::string_view bundle_path);

    // As add_without_data, and a present file that has no data yet gets its place in
    // the data area: the next multiple of 4, and the file's size. A socket, a named
    // pipe or a device on disk is reported as an error and gets no entry. A file of
    // size 0 keeps size 0 and is queued for copying again each time. Raises
    // std::runtime_error "File too large for bundle: <path>" for a file of 4 GiB or
    // more, whose size a bundle entry cannot hold.
    void add_with_data(ost::FileSystem& file_system, std::string_view path, std::string_view bundle_path);

    ost::BundleDirectory directory;
    std::vector<PendingCopy> pending_copies;  // in data order
    std::uint64_t data_size = 0;              // end of the data area; 0 when empty
};

// What the ignore rules work on: the tree to fill, the command's settings, and
// whether files found are added with their data.
struct BundleContext {
    BundleTree& tree;
    BundleOptions options;
    bool with_data = false;
    // The file log whose files are added; empty for a walk of the root.
    std::string file_log = {};
};

// Where a walk listed a file: its directory, held open, with the directory's system
// path (ending in '/'), and the file's name in it.
struct ListedFile {
    const ost::sys::OpenDirectory& directory;
    const std::string& directory_os_path;
    const std::string& name;
};

// The file in the way of the bundle or its listing that `path` leads to, if any.
const OutputInTheWay* output_in_the_way(const BundleOptions& options, std::string_view path);

// Applies the ignore rules to one file below the root (a full path) and adds it to
// the tree. A file skipped by a rule is reported on the verbose stream; a socket, a
// named pipe or a device, which cannot be read as a file, is reported as an error
// and left out. A file where the bundle or its listing is written is left out too,
// and when the run may not replace it (see OutputInTheWay) the command ends with
// std::runtime_error "Cannot write <output>: it is <file>, ...", before anything is
// written. `listed`, when not null, is where a walk listed the file, which the
// path reaches as long as the file is there.
void consider_file(BundleContext& context, std::string_view path, const ListedFile* listed = nullptr);

// Applies the ignore rules to one directory below the root; false when it is skipped
// (reported on the verbose stream) and must not be walked.
bool consider_directory(BundleContext& context, std::string_view path);

// Walks the whole root through `root_file_system` (a disk file system over `root`):
// the files of each directory before its subdirectories, the subdirectory listed
// last walked first. A directory reached again through a link while it is being
// walked (a link cycle) is not walked a second time. A dangling link, a socket, a
// named pipe, a device, a name that differs only in case from the one engine paths
// reach, and a name that is not UTF-8 are left out, each reported as an error;
// everything else is still added.
void add_directory_tree(ost::DiskFileSystem& root_file_system, std::string_view root, BundleContext& context);

// Adds, with their data and in the order of the log, the files that one file log
// names. Raises std::runtime_error "Could not load xml: <log path>: <cause>" when the
// log cannot be read as XML; a missing log raises the disk file system's error.
void read_file_log(BundleTree& tree, const std::string& log_path, const BundleOptions& options);

// The bundle paths that one logged path stands for: a path below "local\" once for
// every language directory under the root's "local", a script source (".qsf")
// together with its compiled script (".qxe"), anything else as it is.
std::set<std::string>& expand_logged_path(std::string_view path, std::set<std::string>& paths,
                                          const BundleOptions& options, bool expand_local);

