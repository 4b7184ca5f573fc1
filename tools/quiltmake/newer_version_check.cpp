/*
 * Shows a message box when the executable named by QUILTMAKE_REFERENCE_EXE is newer than the
 * running one.
 */
#include "newer_version_check.h"

#include <cstdlib>

#include "ostrelx/platform/message_box.h"
#include "ostrelx/utility/file_helpers.h"

std::string reference_executable_path() {
    const char* const path = std::getenv("QUILTMAKE_REFERENCE_EXE");
    return path ? path : "";
}

void warn_when_newer_version_exists() {
    // Because this is static, the environment is read only once, on the first call.
    static const std::string path = reference_executable_path();
    if (path.empty() || !ost::is_exe_older_than(path)) return;
    ost::sys::show_message_box("Newer version exists!",
                               "A newer version of the quiltmake tool exists at " + path + " - upgrade now!");
}
