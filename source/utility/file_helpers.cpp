/*
 * Answers file questions: it compares last-write times on the host's file system, and checks
 * existence and maps paths through the process's virtual file system when one exists.
 */
#include "ostrelx/utility/file_helpers.h"

#include <cstdint>
#include <optional>

#include "ostrelx/platform/call_stack.h"
#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/virtual_file_system.h"

namespace ost {
namespace {

std::optional<std::uint64_t> last_write_time_of(const std::string& path) {
    const auto status = sys::file_status(sys::host_path(path));
    if (!status) return std::nullopt;
    return status->last_write_time;
}

}  // namespace

// If either status cannot be read the answer is false, so a missing file is neither older nor
// newer than anything.
bool is_file_older_than(const std::string& a, const std::string& b) {
    const auto time_a = last_write_time_of(a);
    const auto time_b = last_write_time_of(b);
    return time_a && time_b && *time_a < *time_b;
}

bool is_exe_older_than(const std::string& path) {
    const std::string program = platform::executable_path();
    // An unknown executable path counts as not older.
    return !program.empty() && is_file_older_than(program, path);
}

bool file_exists(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    // Without a virtual file system nothing is reported to exist.
    return file_system != nullptr && file_system->exists(path);
}

std::string system_path(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    // Without one the path comes back unchanged.
    return file_system != nullptr ? file_system->system_path(path) : std::string(path);
}

}  // namespace ost
