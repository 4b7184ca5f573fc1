/*
 * Holds the bundler's command-line arguments (without the program name) and lets callers take
 * flags and their values out of the list, so what remains are positional arguments. Construction
 * registers the list as the current one, removes the global -v, -b and -w flags and makes standard
 * output unbuffered. A flag matches either as a letter inside a short group such as "-vb" or as an
 * exact "--name", and each take removes exactly what it matched. Calling reject_unknown_flags
 * afterwards reports every dash-prefixed argument still left and drops it.
 */
#include "argument_list.h"

#include <cstdio>
#include <iostream>

#include "streams.h"

namespace {

// Set by the most recently constructed list; only that same list's destructor clears it.
ArgumentList* current_list = nullptr;

bool is_short_group(const std::string& argument)
{
    // A lone "-" and anything starting with "--" are not short groups.
    return argument.size() >= 2 && argument[0] == '-' && argument[1] != '-';
}

// Position of `letter` inside a short group (never the leading dash), or npos.
std::size_t letter_position(const std::string& group, char letter)
{
    return group.find(letter, 1);
}

bool is_long_flag(const std::string& argument, std::string_view long_name)
{
    // The match must be exact, so "--verbose=2" does not count as --verbose.
    return argument.size() == long_name.size() + 2 && argument.starts_with("--") &&
           std::string_view(argument).substr(2) == long_name;
}

// Everything the bundler prints goes to standard output and must appear at once,
// also when standard output is a pipe. The message streams collect into string
// buffers that only act on flush, so they need nothing here.
void make_standard_output_unbuffered()
{
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::cout << std::unitbuf;
}

}  // namespace

// Skips argv[0]; an argc of 0 or 1 gives an empty list.
ArgumentList::ArgumentList(int argc, const char* const* argv)
    : ArgumentList(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>())
{
}

ArgumentList::ArgumentList(std::vector<std::string> arguments) : arguments_(std::move(arguments))
{
    current_list = this;
    // Global flags are removed first, so later lookups and positional indexes never see them.
    take_global_flags();
    make_standard_output_unbuffered();
}

ArgumentList::~ArgumentList()
{
    if (current_list == this) current_list = nullptr;
}

ArgumentList* ArgumentList::current() { return current_list; }

void ArgumentList::take_global_flags()
{
    while (take_flag('v', "verbose")) ++verbosity_;
    break_on_error_ = take_flag('b', "break-on-error");
    wait_when_done_ = take_flag('w', "wait-when-done");
}

std::string ArgumentList::argument(std::size_t index) const
{
    return index < arguments_.size() ? arguments_[index] : std::string();
}

std::string ArgumentList::take_argument(std::size_t index)
{
    if (index >= arguments_.size()) return {};
    std::string taken = std::move(arguments_[index]);
    arguments_.erase(arguments_.begin() + static_cast<std::ptrdiff_t>(index));
    return taken;
}

bool ArgumentList::take_flag(char letter, std::string_view long_name)
{
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        std::string& candidate = arguments_[i];
        if (is_short_group(candidate)) {
            const std::size_t position = letter_position(candidate, letter);
            if (position != std::string::npos) {
                candidate.erase(position, 1);
                // For example, taking v from "-vb" leaves "-b", while "-v" is reduced to "-" and
                // then removed.
                if (candidate == "-") take_argument(i);
                return true;
            }
        }
        if (is_long_flag(candidate, long_name)) {
            take_argument(i);
            return true;
        }
    }
    return false;
}

std::string ArgumentList::take_flag_value(char letter, std::string_view long_name)
{
    // Only arguments with another one after them are examined, so a flag in the last place stays
    // in the list.
    for (std::size_t i = 0; i + 1 < arguments_.size(); ++i) {
        std::string& candidate = arguments_[i];
        if (is_short_group(candidate)) {
            const std::size_t position = letter_position(candidate, letter);
            if (position != std::string::npos) {
                std::string value;
                // "-ofile" yields "file", and "-o file" takes the next argument; erase(position)
                // then drops the letter and everything after it, so "-aofile" becomes "-a".
                if (position + 1 < candidate.size()) {
                    value = candidate.substr(position + 1);
                } else {
                    value = take_argument(i + 1);
                }
                candidate.erase(position);
                if (candidate == "-") take_argument(i);
                return value;
            }
        }
        if (is_long_flag(candidate, long_name)) {
            // The value at i + 1 is removed before the flag at i, so index i still points at the
            // flag.
            std::string value = take_argument(i + 1);
            take_argument(i);
            return value;
        }
    }
    return {};
}

std::vector<std::string> ArgumentList::take_flag_values(char letter, std::string_view long_name)
{
    std::vector<std::string> values;
    // Collection stops at the first empty value, so an empty value also ends the loop and any
    // later occurrences stay in the list.
    for (std::string value = take_flag_value(letter, long_name); !value.empty();
         value = take_flag_value(letter, long_name)) {
        values.push_back(std::move(value));
    }
    return values;
}

void ArgumentList::reject_unknown_flags()
{
    // The index only advances when nothing is removed, because erasing shifts the next argument
    // into place i.
    for (std::size_t i = 0; i < arguments_.size();) {
        if (arguments_[i].starts_with('-')) {
            const std::string flag = take_argument(i);
            error_stream << "Unknown flag " << flag << " use -h for help" << std::endl;
        } else {
            ++i;
        }
    }
}
