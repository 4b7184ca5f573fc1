#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// quiltmake's command line: the switches, which set the program's switch flags and
// redirect its debug and verbose streams as they are read, and the three paths.

// The usage text, every line ended by a line feed.
extern const char* const UsageText;

struct CommandLine {
    std::string textures_root;
    std::string set_definition_path;
    std::string output_root;
    std::string set_filter;       // -p: only sets at or below this path
    bool wait_for_input = false;  // -q: read a line from standard input before ending
    bool all_paths_given = false;
    bool usage_requested = false;  // -? or -help: the arguments after it were not read
};

// Reads the arguments (the program name left out) in order. -v and -d point the
// verbose and debug streams at `standard_output`; each switch is announced on the
// verbose stream as it is at that moment, so a switch read before -v is not shown.
// An argument that is no switch is the next path still empty; a fourth is ignored.
CommandLine read_command_line(const std::vector<std::string>& arguments, std::ostream& standard_output);
