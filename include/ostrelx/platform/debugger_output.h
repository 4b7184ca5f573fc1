#pragma once

#include <string_view>

// Where the engine's debug lines go when no sink takes them: on Windows the
// debugger's output window, here the program's standard error. Each call writes
// its text whole, in one piece where the system allows.
namespace ost::sys {

void write_debugger_output(std::string_view text);

}  // namespace ost::sys
