#include "quiltmake_run.h"

#include <exception>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>

#include "command_line.h"
#include "ostrelx/atlas/atlas_building.h"
#include "ostrelx/atlas/mapping_files.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/lua/lua_state.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/timer_clock.h"
#include "ostrelx/utility/virtual_file_system.h"

namespace {

// The engine objects that engine code looks for: the virtual file system, through
// which the image parsers open their input, and the main Lua state. Both are made
// once and live until the process ends. The atlas program runs no script: its Lua
// state opens no library and registers no class. The disk is mounted at the root, so
// the files a set definition includes are read from it; with nothing mounted every
// include would be taken for a missing file.
void create_engine_objects() {
    static const bool created = [] {
        auto* const file_system = new ost::VirtualFileSystem();
        file_system->mount("", std::make_unique<ost::DiskFileSystem>(""));
        new ost::LuaState(false, false);
        return true;
    }();
    (void)created;
}

std::int64_t counter_now() {
    std::int64_t counter = 0;
    ost::query_performance_counter(&counter);
    return counter;
}

float seconds_since(std::int64_t start) {
    std::int64_t frequency = 1;
    if (!ost::query_performance_frequency(&frequency) || frequency <= 0) frequency = 1;
    return static_cast<float>(static_cast<double>(counter_now() - start) / static_cast<double>(frequency));
}

void wait_for_a_line(const CommandLine& line, std::istream& standard_input) {
    if (!line.wait_for_input) return;
    std::string ignored;
    std::getline(standard_input, ignored);
}

void print_usage(std::ostream& standard_output) { standard_output << UsageText << "\n" << std::flush; }

void echo_arguments(const std::vector<std::string>& arguments) {
    *debug_stream << "Commandline arguments:\n";
    for (const std::string& argument : arguments) *debug_stream << argument << " ";
    *debug_stream << "\n";
}

void print_errors(const CapturedProgramStreams& streams, std::ostream& standard_output) {
    if (!streams.error.str().empty()) standard_output << "There were errors: \n" << streams.error.str() << "\n";
}

void print_warnings(const CapturedProgramStreams& streams, std::ostream& standard_output) {
    if (!streams.warning.str().empty()) standard_output << "There were warnings: \n" << streams.warning.str() << "\n";
}

// The collected reports, after the run: errors and warnings always, statistics only
// on the verbose stream. Returns the exit code.
int report(const CapturedProgramStreams& streams, std::ostream& standard_output) {
    int exit_code = 0;
    print_errors(streams, standard_output);
    if (!streams.error.str().empty()) exit_code = 3;
    else *verbose_stream << "No errors\n";
    print_warnings(streams, standard_output);
    if (!streams.statistics.str().empty()) *verbose_stream << "Statistics: \n" << streams.statistics.str() << "\n";
    standard_output.flush();
    return exit_code;
}

int bake(CommandLine& line, const CapturedProgramStreams& streams, const SetBuilders& builders,
         std::ostream& standard_output) {
    line.textures_root = concat_path(line.textures_root, "");
    line.output_root = concat_path(line.output_root, "");
    *verbose_stream << "Reading texture tree definition and baking sets...\n";
    const std::int64_t start = counter_now();
    bake_texture_tree(line.textures_root, line.set_definition_path, line.output_root, line.set_filter, builders);
    *verbose_stream << "All done! (" << format_duration(seconds_since(start)) << ")\n\n";
    return report(streams, standard_output);
}

}  // namespace

SetBuilders atlas_builders() {
    return {[](const SetSettings& set, const std::string& output_root, const SetOutputs& outputs) {
                build_atlas(set, output_root, outputs);
            },
            [](const SetSettings& set, const std::string& output_root, const SetOutputs& outputs) {
                build_split_atlases(set, output_root, outputs);
            },
            [](const SetSettings& set, const std::string& output_root, const SetOutputs& outputs) {
                write_texture_set(set, output_root, outputs);
            }};
}

void print_banner(std::ostream& standard_output) {
    standard_output << "DXT compression by libsquish." << std::endl;
    standard_output << std::endl;
    standard_output << "This software uses the FreeImage open source image library. See "
                       "http://freeimage.sourceforge.net for details."
                    << std::endl;
    standard_output << "FreeImage is used under the FIPL, version 1.0. See license-fi.txt." << std::endl;
    standard_output << std::endl;
}

int run_quiltmake(const std::vector<std::string>& arguments, const SetBuilders& builders,
                  std::ostream& standard_output, std::istream& standard_input) {
    CommandLine line;
    int exit_code = 0;
    // The warning, error and statistics streams collect until the end; debug and
    // verbose output is dropped unless -d or -v sends it to standard output.
    CapturedProgramStreams streams;
    try {
        create_engine_objects();
        debug_stream = &discarding_stream();
        verbose_stream = &discarding_stream();
        line = read_command_line(arguments, standard_output);
        if (line.usage_requested) {
            print_usage(standard_output);
            return 0;
        }
        echo_arguments(arguments);
        if (!line.all_paths_given) {
            print_usage(standard_output);
            wait_for_a_line(line, standard_input);
            return 0;
        }
        exit_code = bake(line, streams, builders, standard_output);
    } catch (const std::exception& error) {
        // What was collected before the failure often says why it came (the inserts
        // that failed before "only baked 0 of 2", the file left out of the index before
        // "Did not find texture"), so it is shown ahead of the failure.
        print_errors(streams, standard_output);
        print_warnings(streams, standard_output);
        // The program's heap names its own failures; one that the standard library
        // raises says only "std::bad_alloc".
        const bool out_of_memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
        standard_output << "Failure: " << (out_of_memory ? "Out of memory" : error.what()) << std::endl;
        exit_code = 1;
    } catch (...) {
        standard_output << "Failure due to unknown exception" << std::endl;
        exit_code = 2;
    }
    wait_for_a_line(line, standard_input);
    return exit_code;
}
