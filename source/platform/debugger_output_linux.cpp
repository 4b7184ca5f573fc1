#include "ostrelx/platform/debugger_output.h"

#include "ostrelx/platform/crash_signals.h"

namespace ost::sys {

// The plain writes of a crash report: whole, after interruptions and partial writes
// too, with no lock and no allocation. With nowhere to write, the line is dropped,
// as with no debugger attached.
void write_debugger_output(std::string_view text) {
    platform::write_crash_text(platform::StandardStream::error, text);
}

}  // namespace ost::sys
