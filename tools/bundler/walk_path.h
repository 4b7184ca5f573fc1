#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ostrelx/platform/file.h"
#include "ostrelx/utility/virtual_file_system.h"

// The directories a walk of the mounted files is inside, outermost first. A link to a
// directory that the walk is inside already would make the walk endless; such a
// directory is told by its identity on disk, found by one look rather than by
// resolving every link on the way, so a loop through a bind mount is caught too.
class WalkPath {
public:
    // Steps into `directory` and returns true, or returns false when the walk is inside
    // it already. A directory that cannot be examined is never taken for one the walk
    // is inside.
    bool enter(ost::VirtualFileSystem& file_system, std::string_view directory);
    // Steps out of the directory entered last.
    void leave() { identities_.pop_back(); }

private:
    std::vector<std::optional<ost::sys::FileIdentity>> identities_;
};
