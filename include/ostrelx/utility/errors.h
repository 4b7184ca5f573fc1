#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ost {

// The engine library's base error. In this build it carries its message only.
class ErrorWithCStack : public std::runtime_error {
public:
    explicit ErrorWithCStack(const std::string& message) : std::runtime_error(message) {}
};

// A file or data-store failure; the message names the raising source position, the
// operation, and the system's error code and text.
class DiskError : public ErrorWithCStack {
public:
    explicit DiskError(const std::string& message) : ErrorWithCStack(message) {}
};

// Composes a DiskError message: "<file>(<line>) <operation> => error code 0x<code>: <text>".
std::string disk_error_message(const std::string& operation, std::uint32_t error_code, const char* source_file,
                               int source_line);

// Throws a DiskError for `operation` with the calling thread's last system error.
[[noreturn]] void throw_disk_error(const std::string& operation, const char* source_file, int source_line);

}  // namespace ost

// Raises a DiskError that names this source position.
#define OST_THROW_DISK_ERROR(operation) ::ost::throw_disk_error((operation), __FILE__, __LINE__)
