#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ost {

// The engine library's base error. In the quiltmake flavour it also records the
// return addresses of the call stack at the moment it is made, nearest caller
// first, so that an error carries where it came from; `what` is the message alone.
class ErrorWithCStack : public std::runtime_error {
public:
    static constexpr std::size_t max_call_stack = 30;

    explicit ErrorWithCStack(const std::string& message);

    // The recorded return addresses; empty when the flavour records none.
    std::span<const std::uintptr_t> call_stack() const { return {call_stack_.data(), call_stack_size_}; }

private:
    std::array<std::uintptr_t, max_call_stack> call_stack_{};
    std::size_t call_stack_size_ = 0;
};

// The heap's refusal to give `size` bytes: "Out of memory allocating <size> bytes".
// It is raised where no memory is left, so its text lies in the object itself: a
// message made on the heap would need the memory that is missing, and the failure to
// make it would be raised in its place, again and again.
class OutOfMemoryError : public ErrorWithCStack {
public:
    explicit OutOfMemoryError(std::size_t size);

    const char* what() const noexcept override { return text_.data(); }

private:
    std::array<char, 64> text_{};
};

// A file or data-store failure. Its text depends on the flavour:
//   bundler:    "<file>(<line>) <operation> => error code 0x<hex code>: <system text>"
//   quiltmake:  "[File] <operation> (<file>:<line>)"
//   meshwright: "[File] <operation> => error code <decimal code>: <system text> (<file>:<line>)"
// In quiltmake and meshwright the script stack follows whenever a script stack source
// (the main Lua state) has one (ost::current_script_stack_if_present), also while no
// script runs: "\n\nSCRIPT_STACK\n\n", the traceback (then empty) and a line end.
//
// Beside its text it keeps its cause: why the operation failed, in words for the user
// and without the file's name or the source position (the program's own reason for a
// refusal, else the system's text for its error), so that a program whose flavour
// shows no reason in the text can still say why. Empty when neither is known.
class DiskError : public ErrorWithCStack {
public:
    explicit DiskError(const std::string& message, std::string cause = {})
        : ErrorWithCStack(message), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

// Composes a DiskError message in the current flavour's form (above), without the
// script stack.
std::string disk_error_message(const std::string& operation, std::uint32_t error_code, const char* source_file,
                               int source_line);

// Throws a DiskError for `operation` with the calling thread's last system error.
[[noreturn]] void throw_disk_error(const std::string& operation, const char* source_file, int source_line);
// Throws a DiskError for `operation` that the program refuses itself, where no system
// call failed: the flavour's form without the error code and its text, since the
// thread's last error would name a cause that is not this one. `operation` says why.
[[noreturn]] void throw_disk_refusal(const std::string& operation, const char* source_file, int source_line);
// Throws a DiskError for `operation` that the program refuses for `reason`: the text
// is "<operation>: <reason>" in the flavour's form, with the system's `error_code`
// beside it when that is not 0, and the cause is `reason`.
[[noreturn]] void throw_disk_refusal_because(const std::string& operation, const std::string& reason,
                                             std::uint32_t error_code, const char* source_file, int source_line);

// The engine's assertion check: throws ErrorWithCStack "<source file>:<line>
// <expression> <message>" (a trailing blank when the message is empty).
[[noreturn]] void check_failed(const char* source_file, int source_line, std::string_view expression,
                               std::string_view message);

}  // namespace ost

// Raises a DiskError that names this source position.
#define OST_THROW_DISK_ERROR(operation) ::ost::throw_disk_error((operation), __FILE__, __LINE__)
// Raises a DiskError without a system error code, for a refusal of the program's own.
#define OST_THROW_DISK_REFUSAL(operation) ::ost::throw_disk_refusal((operation), __FILE__, __LINE__)
// Raises a DiskError for a refusal of the program's own that gives its reason.
#define OST_THROW_DISK_REFUSAL_BECAUSE(operation, reason, error_code) \
    ::ost::throw_disk_refusal_because((operation), (reason), (error_code), __FILE__, __LINE__)

// Fails the engine assertion with the expression's text unless it holds.
#define OST_CHECK(expression, message) \
    ((expression) ? static_cast<void>(0) : ::ost::check_failed(__FILE__, __LINE__, #expression, (message)))
