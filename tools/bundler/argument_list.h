#pragma once

#include <string>
#include <string_view>
#include <vector>

// The command line of the bundler. Flags are not parsed by a grammar: each command
// asks for its flags one by one, in an order it fixes, and every query takes the
// matching text out of the list. What is left are the positional arguments.
//
// One list lives per run (a local of the entry function). While it lives it is the
// process-wide current list, through which the commands (which take no parameters)
// and the message streams read the arguments and the global settings.
//
// Flag forms: a short group is an argument of at least two characters that starts
// with '-' and whose second character is not '-' (-r, -vbr); each character after
// the dash is one letter. A long flag is "--" followed by its name. A value is the
// next argument, or, for a letter that is not the last of its group, the rest of
// the group after that letter.
class ArgumentList {
public:
    // Builds the list from the process arguments (argv[0], the program name, is
    // skipped), registers it as the current list, takes the global flags -v, -b and
    // -w from anywhere on the line and makes standard output unbuffered.
    ArgumentList(int argc, const char* const* argv);
    // The same from the arguments after the program name.
    explicit ArgumentList(std::vector<std::string> arguments);
    ~ArgumentList();

    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;

    // The list being used by the running command, or null when there is none.
    static ArgumentList* current();

    // A copy of the argument at `index`, or an empty text past the end.
    std::string argument(std::size_t index) const;
    // The same, and the argument is removed when it exists.
    std::string take_argument(std::size_t index);

    // Takes one occurrence of a flag without value; false (list unchanged) if none.
    bool take_flag(char letter, std::string_view long_name);
    // Takes one occurrence of a flag with its value; an empty text if none. The last
    // argument is never examined, so a flag there (even with its value attached) is
    // not taken and stays for reject_unknown_flags.
    std::string take_flag_value(char letter, std::string_view long_name);
    // Takes every occurrence of a repeatable flag in order of position; an occurrence
    // whose value is empty ends the collection.
    std::vector<std::string> take_flag_values(char letter, std::string_view long_name);
    // Reports on the error stream and removes every remaining argument that begins
    // with '-'. With -b the first report ends the command (BundlerError).
    void reject_unknown_flags();

    const std::vector<std::string>& arguments() const { return arguments_; }
    int verbosity() const { return verbosity_; }
    bool break_on_error() const { return break_on_error_; }
    bool wait_when_done() const { return wait_when_done_; }

private:
    void take_global_flags();

    std::vector<std::string> arguments_;
    int verbosity_ = 0;
    bool break_on_error_ = false;
    bool wait_when_done_ = false;
};
