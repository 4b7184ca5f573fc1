#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrelx/platform/output_placement.h"

// How an output path is resolved: from a folder held open (the current folder, or the
// root for an absolute path), one name at a time, as the system would resolve it with
// Debian's protections for shared folders on, whatever the host's settings.
//
// Each folder is opened in the one before it without following a link. Each link met,
// in the folder part or at the last name, is read through its folder and judged: in a
// folder that every user may write and that has the sticky bit (as /tmp), a link is
// followed only when it belongs to the writer or to the folder's owner. "." and ".."
// are taken as the system takes them ("..": the parent of the folder actually
// reached), a link's text goes on from the link's folder (or from the root), and a
// chain of more links than the system follows (40) fails as it fails. Only the links
// of the process's own descriptors (/proc/self/fd/N, reached as /dev/fd/N, /dev/stdout
// and the like) are left to the system: what one reaches is the descriptor's file.
namespace ost::sys {

// Walks `path`: what stands at its last name, in the folder that holds it. Nothing when
// a folder on the way is missing or cannot be opened, a link cannot be read, links go
// on past the system's limit, or a name keeps changing under the walk (the last error
// tells why).
std::optional<DestinationInfo> walk_output_path(const std::string& path, OutputStepObserver* observer);

// Walks on from `name` in `folder`, a folder that an output holds already: for a second
// output beside the first, or for a name looked at again. `path` reaches the name from
// the current folder, for the listings of folders that this process keeps.
std::optional<DestinationInfo> walk_from(std::shared_ptr<OutputFolder> folder, const std::string& name,
                                         const std::string& path, OutputStepObserver* observer);

// The folder that holds a name of a path, held open as a walk of the path's folders
// reached it, and that name; or, when the walk would not go on, why.
struct HeldName {
    std::shared_ptr<OutputFolder> folder;  // null when the walk refused to go on
    std::string name;
    // Why the walk refused (another user's link on the way, as walk_output_path tells
    // it); empty when it did not.
    std::string refusal;
};

// Walks the folders of `path`, every name but its last, as walk_output_path walks
// them, and stops at its last name, which it neither looks at nor follows: the folder
// that holds it. Nothing when a folder on the way is missing or cannot be opened, or
// a link cannot be read (the last error tells why).
std::optional<HeldName> walk_to_last_name(const std::string& path, OutputStepObserver* observer);

// Walks every name of `path` as a folder, as walk_to_last_name walks the folders: the
// folder that the whole path leads to, as the name "."; nothing as for
// walk_to_last_name.
std::optional<HeldName> walk_to_folder(const std::string& path, OutputStepObserver* observer);

// Told the path (up to the folder's own name) of each folder that a walk made.
using FolderMade = std::function<void(const std::string& path)>;

// Walks every name of `path` as a folder, as walk_to_last_name walks the folders, and
// makes each of the path's own names that is missing in the folder held (with
// mkdirat), then opens it there as any folder on the way. A name in a link's text is
// never made: the system's mkdir of each folder of the path would make none there.
// The folder that the whole path leads to, as the name "."; nothing as for
// walk_to_last_name, also when a folder cannot be made.
std::optional<HeldName> walk_making_folders(const std::string& path, OutputStepObserver* observer,
                                            const FolderMade& made);

// What stands at `name` in `folder`, no link followed: a link there counts as nothing.
std::optional<DestinationInfo> look_without_following(std::shared_ptr<OutputFolder> folder, const std::string& name);

// Why the existing file at `destination` is not to be written, under Debian's rules
// for folders with the sticky bit (protected_regular=2, protected_fifos=1): a regular
// file that belongs neither to the writer nor to the folder's owner, in a sticky folder
// that others or its group may write; such a named pipe, in one that others may write.
// Empty when it may be written.
std::string planted_file_refusal(const DestinationInfo& destination);

}  // namespace ost::sys
