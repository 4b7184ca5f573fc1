#include "ostrelx/platform/path_changes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/path_walk.h"
#include "ostrelx/platform/system_error.h"
#include "held_folder_calls.h"

namespace ost::sys {
using namespace held_folder;

namespace {

PathChange refused(std::string refusal) {
    set_last_error(error_access_denied);
    return {false, std::move(refusal)};
}

// Whether `path` is empty, which names nothing, as the system takes it: the last
// error then says so.
bool names_nothing(const std::string& path) {
    if (!path.empty()) return false;
    record_errno(ENOENT);
    return true;
}

// Changes the last name of `path` by `change` (a call on that name in the folder
// that the walk of the path's folders holds), which leaves errno set when it fails;
// `step` is told before it.
template <class Change>
PathChange change_last_name(const std::string& path, OutputStepObserver* observer, OutputStep step,
                            const Change& change) {
    if (names_nothing(path)) return {};
    const std::optional<HeldName> held = walk_to_last_name(path, observer);
    if (!held) return {};
    if (!held->folder) return refused(held->refusal);
    tell(observer, step, held->folder->descriptor(), held->name);
    if (!change(held->folder->descriptor(), held->name.c_str())) {
        record_errno(errno, path);
        return {};
    }
    note_entry_changed(path);
    return {true};
}

}  // namespace

PathChange make_folder(const std::string& path, OutputStepObserver* observer) {
    // "a/b/" names the folder that mkdir makes of it, "a/b".
    std::string folder_path = path;
    while (folder_path.size() > 1 && folder_path.ends_with('/')) folder_path.pop_back();
    return change_last_name(folder_path, observer, OutputStep::make_folder,
                            [](int folder, const char* name) { return ::mkdirat(folder, name, 0777) == 0; });
}

PathChange make_missing_folders(const std::string& path, OutputStepObserver* observer) {
    if (names_nothing(path)) return {};
    const std::optional<HeldName> reached =
        walk_making_folders(path, observer, [](const std::string& made) { note_entry_changed(made); });
    if (!reached) return {};
    if (!reached->folder) return refused(reached->refusal);
    return {true};
}

PathChange remove_file(const std::string& path, OutputStepObserver* observer) {
    // Never following a link at the name, as unlink does not.
    return change_last_name(path, observer, OutputStep::remove,
                            [](int folder, const char* name) { return ::unlinkat(folder, name, 0) == 0; });
}

}  // namespace ost::sys
