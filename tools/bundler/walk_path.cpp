/*
 * Keeps the disk identities of the directories the walk is inside, refusing any already on that
 * path.
 */
#include "walk_path.h"

#include <algorithm>

#include "ostrelx/platform/host_path.h"

bool WalkPath::enter(ost::VirtualFileSystem& file_system, std::string_view directory)
{
    const std::optional<ost::sys::FileIdentity> identity =
        ost::sys::file_identity(ost::sys::host_path(file_system.system_path(directory)));
    // Without an identity the search is skipped, but the entry is still pushed, so leave() stays
    // paired.
    if (identity && std::find(identities_.begin(), identities_.end(), identity) != identities_.end()) return false;
    identities_.push_back(identity);
    return true;
}
