#pragma once

#include <string>

namespace ost::sys {

// Whether `os_path` (links followed) leads to a terminal: bytes written there are
// shown, not kept, and land on a screen among whatever else is shown there. Only a
// character device is asked, by opening it for writing without waiting and without
// making it the process's controlling terminal, then closing it; nothing is written,
// and nothing else (a named pipe, whose open would wait) is ever opened. False when
// the device cannot be opened: a writer's own open then tells why.
bool is_terminal(const std::string& os_path);

}  // namespace ost::sys
