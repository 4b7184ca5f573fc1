#pragma once

#include <ostream>
#include <span>
#include <string>

// Runs a console program (the brinetoostrel converter) to its end and collects what
// it writes to its standard output and standard error, in the order read, into one
// stream. The program starts from an argument vector, never through a shell; its
// standard input is /dev/null.
//
// The result is the program's exit status, or a negative code for the step that
// failed, so a caller can tell a program that never ran from one that failed.
namespace converter_failure {
inline constexpr int output_pipe = -1;         // the standard-output pipe could not be made
inline constexpr int error_pipe = -2;          // the standard-error pipe could not be made
// -3 to -6 are kept for the handle duplication of other systems; nothing here gives them.
inline constexpr int start = -7;               // the program could not be found or started
inline constexpr int close_output_write = -9;  // closing our copy of the output pipe's write end
inline constexpr int close_error_write = -10;  // closing our copy of the error pipe's write end
inline constexpr int read = -11;               // waiting on or reading a pipe failed
inline constexpr int close_output_read = -13;  // closing the output pipe after the reading
inline constexpr int close_error_read = -14;   // closing the error pipe after the reading
inline constexpr int wait = -15;               // the wait failed or the program did not exit normally (a signal ended it)
// -8, -12 and -16 to -18 are never given.
}  // namespace converter_failure

// `argv[0]` is the program, looked up in PATH when it holds no slash; every element
// reaches the program as one argument, whatever characters it holds. Output bytes
// are kept whole, zero bytes included.
int run_process(std::span<const std::string> argv, std::ostream& output);
