#pragma once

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

// What stands at `name` in `folder`, no link followed: a link there counts as nothing.
std::optional<DestinationInfo> look_without_following(std::shared_ptr<OutputFolder> folder, const std::string& name);

// Why the existing file at `destination` is not to be written, under Debian's rules
// for folders with the sticky bit (protected_regular=2, protected_fifos=1): a regular
// file that belongs neither to the writer nor to the folder's owner, in a sticky folder
// that others or its group may write; such a named pipe, in one that others may write.
// Empty when it may be written.
std::string planted_file_refusal(const DestinationInfo& destination);

}  // namespace ost::sys
