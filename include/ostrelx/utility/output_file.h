#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrelx/platform/output_placement.h"
#include "ostrelx/utility/archive.h"

namespace ost {

// Whether a finished output is forced onto the disk before it replaces the old file.
enum class OutputSync {
    // An output that running the command again rebuilds (compiled XML and scripts,
    // atlases and their mapping files, model files): it is still whole or absent after
    // a kill, but a crash of the machine may cost it, as it costs a compiler's outputs.
    // Forcing each such file to the disk took most of the time of compiling a folder.
    none,
    // An output that holds what nothing else rebuilds at once (bundles and their
    // listings, merged logs): on the disk before the rename, so that a crash right
    // after it cannot leave the destination empty.
    before_rename,
};

// A file written whole or not at all.
//
// The bytes go to a temporary file of its own beside the destination; commit renames
// the temporary file over the destination in one step. Until then the destination
// keeps its old bytes whatever happens to the run: a failure, an exception, or the
// process being killed (which leaves its hidden temporary file behind, never a
// partial destination). Destroyed without a commit, the temporary file is removed. Two
// writers of one destination each write their own temporary file, and the last commit
// wins. The temporary file stays locked while its writer lives; a writer removes the
// temporary files of its destination that killed writers left behind. The new file
// takes the owner, group, permissions, access-control list and extended attributes
// of the file it replaces (see sys::File::create_beside), so a replace changes
// nobody's access to it; a file's hard links stay with the old file.
//
// What a plain write of the destination would do holds where the rename cannot take
// its place. A file that the user may not write is refused (a rename would pass). A
// file that no finished file can replace is written in place, not whole-or-nothing:
// one in a folder that takes no new file, one in a folder with the sticky bit that
// lets the user write it but not replace it, one whose owner, group, permissions or
// attributes the system does not let the new file take, one that is a mount point
// (a file mounted over the name; one that the first look cannot tell takes the
// finished bytes in place at the commit), and one that only its link of /proc
// reaches (deleted, made without a name, or in memory). A new file on a file system
// whose rename cannot keep a name free and that makes no second link of a file (some
// FUSE mounts and network disks) still takes its name whole: the name is claimed by
// an empty file of the output's own, made only while the name is free, and the
// finished file is renamed over that claim; its bytes are never copied.
//
// A destination that exists and is not a regular file is never renamed over: a
// device or a named pipe is written into as a stream (nothing is whole-or-nothing
// there, and a pipe waits for its reader), a folder or a socket is refused.
//
// A destination that is the program's standard output (the same open file) is
// refused before anything is written: the program's messages go there as well.
//
// The destination's path is walked one name at a time (ostrelx/platform/path_walk.h),
// its folder is held open from the look at it to the commit, and every file of the
// output is made, renamed and removed by its name there. A symbolic link at the
// destination or on its path is followed, so the file it leads to is the one
// replaced, as a plain write would have replaced that file's bytes, except where the
// system would not follow it with Debian's settings: in a folder that every user may
// write and that has the sticky bit (as /tmp), another user's link is refused, and so
// is another user's file or named pipe, unless the folder is theirs; another user's
// file also in a sticky folder that its group may write (see sys::decide_placement).
// A name that changes between the look and the write is judged again, and a name
// that was free at the look takes the file only while it is still free: one taken
// meanwhile is replaced only where the judgement of what now stands there says so.
// A destination in a folder held open by the caller (sys::inspect_destination_in)
// follows no link: a link at the name at the look is replaced itself, and one put at
// a free name meanwhile is not replaced.
class OutputFile {
public:
    // Opens the output for `os_destination` (an operating-system path); `name` names
    // the archive and the messages. Raises DiskError "Cannot create <name>" with the
    // system's cause when the folder takes no new file (and no file that the user may
    // write stands there) or the user may not write the file, or with code 0x20 when
    // this process holds the destination open without sharing writing; with code 5
    // when a folder or a socket stands at the destination, or it is standard output.
    OutputFile(std::string name, const std::string& os_destination, OutputSync sync);
    // The same for a destination that the caller has looked at already
    // (sys::inspect_destination, sys::inspect_destination_in); nothing when that look
    // failed.
    OutputFile(std::string name, const std::optional<sys::DestinationInfo>& destination, OutputSync sync);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // A growable archive over the temporary file (or the stream).
    Archive& archive() { return archive_; }

    // Makes the bytes written so far the destination's, and closes the archive.
    // Raises DiskError "Cannot write to file <name>" with its cause when the system
    // reports that the bytes were not all written, or the rename fails; the
    // destination then keeps its old bytes, and the temporary file and any claim of a
    // free name are gone. Commit once.
    void commit();

    const std::string& name() const { return name_; }
    // What the output was judged to be written to, as its last look found it: its
    // folder held open, and the folder that holds the name it was given
    // (path_folder), where a second output beside it goes.
    const sys::DestinationInfo& destination() const { return target_.destination(); }
    // The temporary file's name in the destination's folder; empty when the
    // destination is written as a stream or in place.
    const std::string& temporary_name() const { return target_.temporary_name(); }

private:
    bool replace_destination();
    // Writes the finished bytes into the destination in place, for a destination that
    // no rename can replace, and removes the temporary file.
    bool copy_into_destination();
    void discard();

    std::string name_;
    sys::OutputTarget target_;
    OutputSync sync_;
    FileDataStore* store_ = nullptr;  // owned by archive_
    Archive archive_;
    bool finished_ = false;  // committed or discarded
};

// Raises the DiskError that OutputFile raises for a destination that is the program's
// standard output, and nothing else: nothing is made or opened. `advice` (when not
// empty) follows the reason, telling the user how else to name the output in the
// program's own terms. A program that prints before it opens its outputs asks this
// first, so that none of its own lines reach a stream that was named for an output
// either.
void check_not_standard_output(const std::string& name, const std::string& os_destination,
                               std::string_view advice = {});

}  // namespace ost
