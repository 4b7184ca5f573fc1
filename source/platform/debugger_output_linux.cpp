#include "ostrelx/platform/debugger_output.h"

#include <unistd.h>

#include <cerrno>

namespace ost::sys {

void write_debugger_output(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to write: the line is dropped, as with no debugger attached
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace ost::sys
