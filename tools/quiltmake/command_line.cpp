/*
 * Parses quiltmake's arguments in one pass. Switches set the program's global flags or point the
 * verbose and debug streams at standard output as soon as they are read. Every other argument
 * fills the next of the three paths through read_path. Each announcement goes to whichever stream
 * is current at that moment, so the order of the switches decides what is shown.
 */
#include "command_line.h"

#include <ostream>

#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/tool_helpers.h"

const char* const UsageText =
    "quiltmake syntax:\n"
    "quiltmake [-switch1] [-switch2] [...] textures_root atlas_set.xml output_root\n"
    "-v - enable verbose output\n"
    "-d - enable debug output\n"
    "-q - query for stdin input before exiting\n"
    "-b[optional path] - output a windows bitmap file for each generated atlas\n"
    "-p[name] - only process texture sets at or below given name\n"
    "-c - tags the (1,1) corner of each texture in the atlas with a distinct color\n"
    "-draft - changes some parameters for faster processing\n"
    "-tag_mips - tints the mip levels in different colors\n"
    "-tree - visualize insertion tree on atlas\n"
    "-? - print this help message\n";

namespace {

void announce(std::ostream& stream, const std::string& message) { stream << message << std::endl; }

std::string trimmed(std::string text) {
    // trim_spaces works in place, so this copy lets callers pass temporaries such as a substr
    // result.
    trim_spaces(text);
    return text;
}

// The next empty path takes the argument; once all three are given, it is ignored.
void read_path(const std::string& argument, CommandLine& line) {
    if (line.textures_root.empty()) {
        line.textures_root = trimmed(argument);
        // This goes to the debug stream, not the verbose one, so it is shown only when -d came
        // earlier.
        announce(*debug_stream, "Indexing textures from " + line.textures_root);
    } else if (line.set_definition_path.empty()) {
        line.set_definition_path = trimmed(argument);
        announce(*verbose_stream, "Reading texture set definitions from " + line.set_definition_path);
    } else if (line.output_root.empty()) {
        line.output_root = trimmed(argument);
        // Only the third path sets this, so a line with two paths leaves it false.
        line.all_paths_given = true;
        announce(*verbose_stream, "Outputting all sets relative to " + line.output_root);
    }
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& arguments, std::ostream& standard_output) {
    CommandLine line;
    for (const std::string& argument : arguments) {
        if (argument == "-v") {
            verbose_stream = &standard_output;
        } else if (argument == "-d") {
            debug_stream = &standard_output;
        } else if (argument == "-q") {
            line.wait_for_input = true;
        } else if (argument == "-?" || argument == "-help") {
            line.usage_requested = true;
            // Returns at once, so arguments after -? are never read and their paths and switches
            // stay unset.
            return line;
        } else if (argument == "-tree") {
            show_insertion_tree = true;
            announce(*verbose_stream, "Insertion tree visualization is enabled");
        } else if (argument == "-c") {
            color_tag_corners = true;
            announce(*verbose_stream, "Colortagging of atlases is enabled");
        } else if (argument.starts_with("-b")) {
            output_bitmaps = true;
            bitmap_path = trimmed(argument.substr(2));
            announce(*verbose_stream, "Outputting extra bmp file for each atlas");
            if (bitmap_path.empty()) *warning_stream << "-b was given without a directory: no bitmaps are written\n";
        } else if (argument.starts_with("-p")) {
            // This is also a prefix match, tested after -b, so -pchars/rock keeps chars/rock once
            // normalise_path has run.
            line.set_filter = normalise_path(argument.substr(2));
            announce(*verbose_stream, "Only processing sets at or below " + line.set_filter);
        } else if (argument == "-tag_mips") {
            tag_mips = true;
            announce(*verbose_stream, "Tagging the different mip levels with different colors");
        } else if (argument == "-draft") {
            draft_mode = true;
            announce(*verbose_stream, "Running in draft mode - result will be low quality");
        } else {
            // Anything else, including an unknown switch such as -x, is taken as a path.
            read_path(argument, line);
        }
    }
    return line;
}
