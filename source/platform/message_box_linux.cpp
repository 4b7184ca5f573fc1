/*
 * Shows a message without a window: writes "caption: text" as one line to standard error, flushed
 * at once so it appears immediately.
 */
#include "ostrelx/platform/message_box.h"

#include <cstdio>
#include <string>

namespace ost::sys {

void show_message_box(std::string_view caption, std::string_view text) {
    std::string line;
    line.append(caption).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ost::sys
