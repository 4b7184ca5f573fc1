#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "bundle_tree.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/file_system.h"

// Turns a filled BundleTree into a bundle file, and writes a text listing of its
// directory beside it.
//
// The file is the 16-byte header ("BNDL", version 2, the size of header plus
// directory, 0), the version-2 directory, and the data area, which starts at the
// first multiple of 4 after the directory. Every file's bytes go to data start plus
// the offset the tree gave it. The directory is measured first, by writing it into
// a store that only counts bytes, so the output is written strictly in order. File
// data goes out through one block of fixed size: many small files share a write,
// and memory does not grow with the size of a file.

// Writes the bundle to `destination` (a disk path), reading each file's bytes from
// `source`, or, for a file the tree found on disk, from the system path it was found
// at while it is still there. Progress goes to the detail stream, one line per whole percent. The
// bundle is written whole or not at all: it takes the destination's place only once
// complete, so a run that fails (raising the error of the file system or archive)
// or is killed leaves the previous bundle as it was. A destination that is the
// program's standard output or a terminal is refused before anything is written
// (DiskError "Cannot create <destination>: it is ..."): the messages go to the one,
// and the other shows the bytes instead of keeping them.
//
// Returns where the bundle went: the folder that holds the name it was given, held
// open, so that its listing is made in the very same folder.
struct WrittenBundle {
    std::shared_ptr<ost::sys::OutputFolder> folder;
    // Whether the bundle is a regular file, which can have a file beside it.
    bool regular_file = false;
};
WrittenBundle write_bundle(BundleTree& tree, ost::FileSystem& source, const std::string& destination);

// Copies the bytes of the file at `path` in `source` to the output's position, in
// blocks of a fixed size, so a file of any size needs no more memory than one block.
// The file must still have `expected_size` bytes, the size its directory entry
// records: a file that changed size since the tree was built, or a read that comes
// back short, raises std::runtime_error instead of leaving wrong bytes in the bundle.
void copy_file_data(ost::FileSystem& source, ost::Archive& output, const std::string& path,
                    std::uint32_t expected_size);

// The listing of the bundle just written to `bundle_path`, put at `listing_path`, a
// name in the folder that holds the bundle's name (`bundle.folder`, never looked up
// by path again), where the bundle is a regular file. The listing replaces the file
// whole once complete. A listing that cannot be created is no error: a note on the
// log stream says so and why, and the command goes on. One whose write fails raises
// and leaves the previous listing. Lines end with a line feed. A bundle written into a
// device, a named pipe, or a link to a pipe or a socket (standard output named as
// /dev/stdout) has no folder of its own to hold a file beside it: no listing is made
// there, and a note on the log stream says "Bundle listing not written: <bundle path>
// is not a regular file". The command goes on, as for any listing not written.
void write_listing_beside(const BundleTree& tree, const WrittenBundle& bundle, const std::string& bundle_path,
                          const std::string& listing_path);

// One directory level of the listing, in name order, each directory followed at
// once by its own entries indented four more spaces:
//   "name/" for a directory, "name (NOT EXIST)" for an entry that is not present,
//   "name (NO DATA)" for a file of size 0, "name" for a file with data.
void write_listing_level(const BundleTree& tree, std::ostream& out, const ost::BundleChildMap& map,
                         const std::string& indent);
