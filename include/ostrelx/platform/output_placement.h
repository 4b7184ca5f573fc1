#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/unique_descriptor.h"

// Where a program's output is written, and how: the one place that looks at a
// destination, decides whether it is replaced by a finished file, written in place,
// written into as a stream or refused, and makes or opens the file that takes the
// bytes.
//
// A destination's path is walked one name at a time from a folder held open
// (ostrelx/platform/path_walk.h), and its last name is looked at in the folder that
// the walk then holds: every later step (the temporary file, the attributes, the
// rename, the open in place) names its file in that folder, so a folder swapped on the
// path meanwhile changes nothing. Links on the way and at the last name are judged by
// the rules the system applies in a folder that every user may write and that has the
// sticky bit (as /tmp), whatever the host's settings: a link there is followed only
// when it belongs to the writer or to the folder's owner, and a file or named pipe
// there that belongs to neither is not written (a file neither, in a sticky folder
// that its group may write). A name that changed between the look and the step that
// uses it is looked at and judged again.
//
// Failures record their Windows code as the calling thread's last error
// (ostrelx/platform/system_error.h).
namespace ost::sys {

class ConfinedDirectory;  // ostrelx/platform/confined_directory.h

// A folder that an output is written in, held open from the look at the destination
// until the output is done. What an output needs to know of the folder is asked of
// the system once, when first needed; an output and its folder belong to one thread
// at a time.
class OutputFolder {
public:
    // Takes over `descriptor`, an open folder.
    static std::shared_ptr<OutputFolder> adopt(int descriptor);
    // A copy of the open folder of `directory`, which may end before the output does.
    static std::shared_ptr<OutputFolder> copy_of(const ConfinedDirectory& directory);

    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    int descriptor() const { return descriptor_.get(); }
    // The folder's device and inode.
    FileIdentity identity() const;
    // When the folder was made (seconds and nanoseconds), where the system tells it,
    // else zero.
    std::pair<std::int64_t, std::uint32_t> birth() const;
    std::uint32_t owner() const;
    // Whether every user may write the folder and it has the sticky bit (as /tmp):
    // files there are another user's to plant.
    bool is_shared_and_sticky() const;
    // Whether it has the sticky bit and its group may write it.
    bool is_sticky_for_its_group() const;
    // Whether it has the sticky bit: only the owner of a file or of the folder may
    // rename over it.
    bool is_sticky() const;
    // The mount the folder is on, when the system tells.
    std::optional<std::uint64_t> mount_id() const;
    // Whether the folder is the system's folder of devices, or a folder of the same
    // file system below it: no program makes a file of its own there.
    bool is_device_folder() const;
    // Moves the folder's descriptor above `number`, a descriptor that a path names: in
    // the folder of the process's own descriptors (/dev/fd, /proc/self/fd) the name
    // would otherwise lead back to this folder, not to what the caller meant by it.
    void move_above(int number);

private:
    explicit OutputFolder(int descriptor);
    struct Facts;
    const Facts& facts() const;

    UniqueDescriptor descriptor_;
    mutable std::unique_ptr<Facts> facts_;
};

// The steps of an output, and of the folders made and files removed at an output's
// path (ostrelx/platform/path_changes.h), at which another user may act: a test passes
// an observer to act between them (as that user), and sees that no step lets the
// output land where the user steers it. The programs pass none.
enum class OutputStep {
    open_folder,  // a folder on the path is about to be opened in the one before it
    read_link,    // a link met on the way is about to be read
    look,         // the last name is about to be looked at
    open_file,    // the file that takes the bytes is about to be made or opened there
    keep_rights,  // the temporary file is about to be given more of the replaced file's
                  // owner, attributes and permissions (once before each of them)
    rename,       // the finished temporary file is about to take the name (told again
                  // once the name is claimed, where the file system keeps no name free)
    make_folder,  // a missing folder of the path is about to be made in the one before it
    remove,       // the file at the last name is about to be removed from its folder
};

class OutputStepObserver {
public:
    virtual ~OutputStepObserver() = default;
    // Called before `step`, which is about `name` in the open folder `folder`.
    virtual void before(OutputStep step, int folder, const std::string& name) = 0;
};

// What stands at a destination.
enum class Destination {
    file,    // nothing yet, or a regular file: it can be replaced by a finished file
    stream,  // a device or a named pipe: bytes can only be written into it as it stands
    folder,  // a directory: no file can take its place
    socket,  // a socket: no file can take its place
};

// A destination as one look at it finds it.
struct DestinationInfo {
    // The folder held open that `name` is one name in. Shared by every copy of the look.
    std::shared_ptr<OutputFolder> folder;
    // The folder that holds the last name of the path as given, before a link there is
    // followed: a second output beside this one (a listing) is made there.
    std::shared_ptr<OutputFolder> path_folder;
    // The file's name in `folder`: the last name of the path, or of the last link's text.
    std::string name;
    // The path that reaches `name` from the current folder, as the texts of the links
    // on the way spell it, for a look by path: the listings of folders that this
    // process keeps (ostrelx/platform/host_path.h) take in what the output changes
    // there. Empty for a look in a folder held open.
    std::string path;
    Destination kind = Destination::file;
    bool exists = false;
    FileIdentity identity;          // when it exists
    std::uint32_t permissions = 0;  // when it exists as a regular file
    std::uint32_t owner = 0;        // user and group, when it exists
    std::uint32_t group = 0;
    std::optional<std::uint64_t> mount_id;  // when it exists and the system tells
    // Set for what only the system's own link reaches: `name` is then the link of one of
    // this process's descriptors (as /dev/stdout leads to) whose text is no path to its
    // file (a pipe, a socket, a deleted file, one made without a name or living in
    // memory). It is opened through the link, and a regular file there has no name
    // that a finished file could take. No other link is ever opened through.
    bool through_link = false;
    // A named pipe, of the streams.
    bool named_pipe = false;
    // Whether the path's own last name is a link, which the look followed.
    bool followed_a_link = false;
    // Set for a look in a folder that the caller holds (inspect_destination_in), which
    // follows no link: a link at the name is replaced itself, and the name is looked
    // at again in the same way.
    bool confined = false;
    // For such a look: a link stood at the name. It counts as nothing there, but the
    // name was not free: the finished file takes the link's place as it replaces a file.
    bool link_in_the_way = false;
    // Why the look itself refuses the destination (another user's link in a shared
    // sticky folder, at the last name or on the way); empty when it does not.
    std::string refusal;
    // The observer of the output's steps that the look was given, which every later
    // step of the output tells too; not owned (it outlives the output). Null for none.
    OutputStepObserver* observer = nullptr;
};

// Looks at `path` (an operating-system path), walked one name at a time
// (ostrelx/platform/path_walk.h). Nothing when a folder on the way cannot be opened
// or a link cannot be read (a chain longer than the system allows fails with its
// error). `observer`, when given, is told every step of the look and of the output
// made from it.
std::optional<DestinationInfo> inspect_destination(const std::string& path, OutputStepObserver* observer = nullptr);
// Looks at `name` in `folder`, the folder that holds an earlier output's name
// (DestinationInfo::path_folder), walked on as inspect_destination walks: a second
// output beside the first, without a new look by path. `path` is its path from the
// current folder, for the listings of folders that this process keeps.
std::optional<DestinationInfo> inspect_destination_beside(std::shared_ptr<OutputFolder> folder,
                                                          const std::string& name, const std::string& path);
// Looks at `name`, one name in a folder held open, for an output made in that folder.
// A link there is not followed: it counts as nothing there, so the finished file
// takes the link's place and never reaches what the link points to. `observer`, when
// given, is told every step of the output made from the look.
std::optional<DestinationInfo> inspect_destination_in(const ConfinedDirectory& folder, const std::string& name,
                                                      OutputStepObserver* observer = nullptr);

// How an output reaches its destination.
enum class Placement {
    replace,   // a finished file made beside it takes its name (also where nothing stands yet)
    in_place,  // the regular file that stands there is emptied and written
    stream,    // written into as it stands: a device or a named pipe
    refused,
};

struct PlacementDecision {
    Placement placement = Placement::refused;
    // For a refusal: why, in words for the user; empty when the system's error alone
    // tells (the last error then holds it).
    std::string reason;
    // For a refusal with a reason: the system's error code to show beside it, or 0
    // for a refusal of the program's own.
    std::uint32_t error = 0;
};

// Decides how `destination` is written so that what a plain write of it would do
// holds, under the rules of shared sticky folders:
//   refused:  another user's link, file or named pipe in a shared sticky folder (a
//             file also in a sticky folder that its group may write); a
//             folder or a socket; the program's own standard output; a file that the
//             process may not write (a rename would pass whatever its permissions say);
//   stream:   a device or a named pipe;
//   in_place: a file that no file renamed over it can replace: one that only a link
//             of /proc reaches, a mount point (a file mounted over its name, as a
//             container's bind mount of one file), or one in a sticky folder that the
//             process may write but not replace;
//   replace:  anything else, a new file among them.
PlacementDecision decide_placement(const DestinationInfo& destination);

// Why an output that is the program's standard output is refused.
inline constexpr std::string_view standard_output_refusal =
    "it is the standard output, which the program's messages go to as well";

// Whether `destination` is the open file that this process's standard output writes
// to (the same device and inode as descriptor 1): output bytes there would be mixed
// with the program's messages. A character device (/dev/null, a terminal) keeps
// nothing for anyone to read back as a file, and does not count.
bool is_standard_output(const DestinationInfo& destination);

// The file that takes an output's bytes, made or opened as the placement decided, and
// how it becomes the destination.
class OutputTarget {
public:
    enum class Route { temporary_file, in_place, stream };
    enum class Commit { replaced, copy_in_place, refused, failed };

    OutputTarget() = default;
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;
    // Removes a temporary file not yet committed.
    ~OutputTarget();

    // Decides how `destination` is written (decide_placement, told in `decision`) and,
    // unless that is a refusal, opens `file` for its bytes. A name that is no longer
    // what the look found when the file is made or opened is looked at and judged
    // again, a few times at most (in a folder that the caller holds, again without
    // following a link). For a replace, a temporary file is made beside the
    // destination, for its owner alone when it replaces a file, then given that file's owner,
    // group, access-control list and attributes, and its permissions last, so that it
    // never grants anyone what the old file did not; a new file gets what a plain
    // create gives. Where no temporary file can be made (a folder that takes no new
    // file) or the system does not let it take all of the old file's owner, group,
    // permissions and attributes, an existing file is written in place instead:
    // route() tells. Fails with 0x20 when this process holds the destination open
    // without sharing writing, and with the system's error otherwise. A file opened
    // in place is the one looked at, and no link at its name is followed. The owner,
    // group, permissions and attributes are those of the file that is replaced, read
    // through a descriptor of it that is checked to be the file judged.
    bool open(const DestinationInfo& destination, File& file, PlacementDecision& decision);
    Route route() const { return route_; }
    // The temporary file's name in the destination's folder; empty for another route.
    const std::string& temporary_name() const { return temporary_; }

    // Gives the finished temporary file the destination's name in one step. A
    // destination that no rename replaces (a mount point that the look could not
    // tell) answers copy_in_place: its bytes are then to be copied into the file
    // that open_in_place opens, and the temporary file removed. A name that was free
    // at the look is taken only while it is still free, also on a file system whose
    // rename cannot keep a name free (a FUSE mount, a network disk): there a second
    // link of the temporary file takes it, and where the system makes no second link
    // either, the name is claimed by a new, empty file of this output's own, made only
    // while the name is free, and the temporary file is renamed over the claim while
    // the name still holds it (the step rename is told again before). Should that
    // rename fail, the claim is removed if the name still holds it. A name taken
    // meanwhile is judged again, and never replaced unless the judgement says so:
    // refused answers why (refusal()). A failure leaves its cause as the last error.
    Commit commit();
    const std::string& refusal() const { return refusal_; }
    // The destination as last looked at.
    const DestinationInfo& destination() const { return *destination_; }
    bool open_in_place(File& file);
    void remove_temporary();

private:
    enum class Made { temporary_file, nothing, nothing_but_the_old_file_may_be_written, name_changed };
    enum class Opened { opened, failed, name_changed };
    // How the finished temporary file fared at a name that was free at the look.
    enum class Taken { renamed, in_use, failed };
    Opened open_as(Placement placement, File& file);
    Made make_temporary_file(File& file);
    // Whether the name no longer holds what the look found: gone, or another file now.
    bool name_changed() const;
    // The destination's name looked at again from the folder held, as the first look
    // looked at it (in a folder that the caller holds, without following a link).
    std::optional<DestinationInfo> look_again() const;
    Commit commit_to_a_free_name();
    Taken take_free_name();
    Taken take_name_through_a_claim();
    Commit commit_over_a_name_taken_meanwhile(DestinationInfo now);
    Commit failed_rename();
    void renamed_into_place();

    std::shared_ptr<OutputFolder> folder_;
    std::string name_;
    std::optional<DestinationInfo> destination_;
    std::string temporary_;
    std::string refusal_;
    Route route_ = Route::temporary_file;
};

// Whether `name` (a name without its folder) has the form of the temporary files that
// outputs make beside their destinations: "." + a stem + "." + 16 hex digits + ".tmp".
bool is_temporary_file_name(std::string_view name);

// Where an output written to a path lands: the file there, links followed as an
// output follows them, or for a file not made yet the folder it would be made in and
// its name there. Two outputs, or an output and an input, are one file exactly when
// their landings are equal (an input exists: its identity is compared with the
// landing's `file`).
struct OutputLanding {
    bool exists = false;
    FileIdentity file;    // when it exists
    FileIdentity folder;  // when it does not: the folder it would be made in
    std::string name;     // and its name there
    // Whether the path's own last name is a link that the output follows to get there.
    bool through_a_link = false;
    // Whether a device or a named pipe stands there, which is written into as it stands.
    bool stream = false;
    bool operator==(const OutputLanding& other) const {
        return exists == other.exists && (exists ? file == other.file : folder == other.folder && name == other.name);
    }
};
OutputLanding landing_of(const DestinationInfo& destination);
// Nothing when the path leads nowhere that a file could be made (the last error tells why).
std::optional<OutputLanding> output_landing(const std::string& path);

}  // namespace ost::sys
