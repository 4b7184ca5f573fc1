#pragma once

#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A command handler takes no parameters: it reads its flags and arguments from the
// current argument list and returns the exit code (0 on success, 1 when it printed
// its own help). It ends by an exception on failure.
using CommandHandler = int (*)();

struct CommandEntry {
    std::string_view word;
    CommandHandler handler;
};

// One line of the command table in the usage text.
struct CommandUsage {
    std::string_view word;
    std::string_view usage_line;
};

// The eight command words with their usage lines, in table order.
std::span<const CommandUsage> command_usage();

// Prints the bundler's usage text to standard output.
void print_usage();

// One run of the bundler: banner, global flags, one command chosen by the first
// remaining argument, failures turned into messages, and with -w a wait for one
// line of `input`. `arguments` are those after the program name; `commands` is
// searched in order for the command word (exact, case-sensitive). With
// `with_crash_handling` a thread manager turns crashes into reports for the run (the
// program wants it; tests that run commands in their own process do not). Returns
// the process exit code: 1 also when the command reported errors on the error
// stream and went on, and when a write to standard output failed (said on standard
// error, unless the reader went away: then the run ends quietly).
int run_bundler(std::vector<std::string> arguments, std::istream& input, std::span<const CommandEntry> commands,
                bool with_crash_handling = false);

// The program's run: the bundler's own command handlers, with crash handling, and
// standard output written through a StandardOutputBuffer.
int run_bundler(std::vector<std::string> arguments, std::istream& input);
