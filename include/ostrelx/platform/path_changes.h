#pragma once

#include <string>

#include "ostrelx/platform/output_placement.h"

// Folders made and files removed at a path, the path walked as an output's path is
// walked (ostrelx/platform/path_walk.h): each folder opened in the one before it
// without following a link, and each link met on the way judged by the rules of
// folders that every user may write and that have the sticky bit, whatever the host's
// settings. What another user's link there leads to is never changed. Paths are
// operating-system paths (ost::sys::host_path makes them from engine paths); the
// listings of folders that this process keeps take in each change.
namespace ost::sys {

// Whether a change was made, and why not when the walk refused it.
struct PathChange {
    bool done = false;
    // Why the walk refused (another user's link on the way), in words for the user;
    // empty when the change was made or the system's error (the last error) tells why
    // not. A refusal leaves "access denied" as the last error.
    std::string refusal = {};
    explicit operator bool() const { return done; }
};

// Makes the folder that `path` names, its last name, in the folder that its other
// names lead to; not its parents. Not done when something stands at the name (a link
// there is not followed) or the folder cannot be made.
PathChange make_folder(const std::string& path, OutputStepObserver* observer = nullptr);

// Makes each folder of `path` that is missing, as a mkdir of each folder of the path
// in turn would: a name in a link's text is never made, so a link that leads nowhere
// yet stays so. Done when the whole path leads to a folder.
PathChange make_missing_folders(const std::string& path, OutputStepObserver* observer = nullptr);

// Removes the file at `path` from the folder that holds it; a link there is removed
// itself, never what it points to. A folder there is not removed.
PathChange remove_file(const std::string& path, OutputStepObserver* observer = nullptr);

}  // namespace ost::sys
