#include "ostrelx/utility/errors.h"

#include <sstream>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/strings.h"

namespace ost {

std::string disk_error_message(const std::string& operation, std::uint32_t error_code, const char* source_file,
                               int source_line) {
    std::ostringstream message;
    message << source_file << "(" << source_line << ") " << operation << " => error code " << format_hex(error_code)
            << ": " << sys::error_text(error_code);
    return message.str();
}

void throw_disk_error(const std::string& operation, const char* source_file, int source_line) {
    // Read the code first: composing the message may make system calls of its own.
    const std::uint32_t code = sys::last_error();
    throw DiskError(disk_error_message(operation, code, source_file, source_line));
}

}  // namespace ost
