#include "ostrelx/utility/errors.h"

#include <cstdio>
#include <optional>
#include <sstream>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/stack_capture.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/thread_manager.h"

namespace ost {
namespace {

// quiltmake and meshwright end a disk error with the script stack whenever there is
// one, even with no script running (its traceback is then empty).
std::string with_script_stack(std::string message) {
    if (const auto stack = current_script_stack_if_present()) message += "\n\nSCRIPT_STACK\n\n" + *stack + "\n";
    return message;
}

}  // namespace

ErrorWithCStack::ErrorWithCStack(const std::string& message) : std::runtime_error(message) {
    if (current_flavor() == Flavor::quiltmake) call_stack_size_ = StackCapture::capture(call_stack_);
}

// An empty message takes no memory: the text the error gives is its own.
OutOfMemoryError::OutOfMemoryError(std::size_t size) : ErrorWithCStack(std::string()) {
    std::snprintf(text_.data(), text_.size(), "Out of memory allocating %zu bytes", size);
}

namespace {

// The flavour's form of a disk error, with the system's code and text where a system
// call failed and without them where the program itself refused.
std::string compose_disk_error(const std::string& operation, std::optional<std::uint32_t> error_code,
                               const char* source_file, int source_line) {
    std::ostringstream message;
    switch (current_flavor()) {
        case Flavor::bundler:
            message << source_file << "(" << source_line << ") " << operation;
            if (error_code) message << " => error code " << format_hex(*error_code) << ": " << sys::error_text(*error_code);
            break;
        case Flavor::quiltmake:
            message << "[File] " << operation << " (" << source_file << ":" << source_line << ")";
            break;
        case Flavor::meshwright:
            message << "[File] " << operation;
            if (error_code) message << " => error code " << *error_code << ": " << sys::error_text(*error_code);
            message << " (" << source_file << ":" << source_line << ")";
            break;
    }
    return message.str();
}

[[noreturn]] void throw_composed(std::string message, std::string cause) {
    if (current_flavor() != Flavor::bundler) message = with_script_stack(std::move(message));
    throw DiskError(message, std::move(cause));
}

}  // namespace

std::string disk_error_message(const std::string& operation, std::uint32_t error_code, const char* source_file,
                               int source_line) {
    return compose_disk_error(operation, error_code, source_file, source_line);
}

void throw_disk_error(const std::string& operation, const char* source_file, int source_line) {
    // Read the code first: composing the message may make system calls of its own.
    const std::uint32_t code = sys::last_error();
    throw_composed(compose_disk_error(operation, code, source_file, source_line), sys::error_text(code));
}

void throw_disk_refusal(const std::string& operation, const char* source_file, int source_line) {
    throw_composed(compose_disk_error(operation, std::nullopt, source_file, source_line), {});
}

void throw_disk_refusal_because(const std::string& operation, const std::string& reason, std::uint32_t error_code,
                                const char* source_file, int source_line) {
    const std::optional<std::uint32_t> code = error_code == 0 ? std::nullopt : std::optional(error_code);
    // As a failed call leaves it, for callers that look at the thread's last error.
    if (code) sys::set_last_error(*code);
    throw_composed(compose_disk_error(operation + ": " + reason, code, source_file, source_line), reason);
}

void check_failed(const char* source_file, int source_line, std::string_view expression, std::string_view message) {
    std::string text = source_file;
    text += ':';
    text += std::to_string(source_line);
    text += ' ';
    text += expression;
    text += ' ';
    text += message;
    throw ErrorWithCStack(text);
}

}  // namespace ost
