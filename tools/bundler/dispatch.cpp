#include "dispatch.h"

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "argument_list.h"
#include "process_frame.h"
#include "ostrelx/utility/thread_manager.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "commands.h"
#include "streams.h"

namespace {

constexpr std::array<CommandUsage, 8> command_table{{
    {"compile-scripts", "    compile-scripts        Compile script files."},
    {"compile-xml", "    compile-xml            Compile xml files."},
    {"merge-logs", "    merge-logs             Merge load logs."},
    {"bundle", "    bundle                 Create file bundle from file log."},
    {"quick-bundle", "    quick-bundle           Create file bundle from directory."},
    {"make-patch", "    make-patch             Compare two bundles and create a patch."},
    {"list", "    list                   List contents of a bundle."},
    {"extract", "    extract                Extract contents from a bundle."},
}};

void print_banner()
{
    std::cout << "Ostrel bundler - game data bundle tool" << std::endl;
    std::cout << std::endl;
}

bool is_help_request(const std::string& word) { return word.empty() || word == "-h" || word == "--help"; }

void print_error_block(const std::string& message)
{
    const std::string rule(70, '-');
    std::cout << rule << std::endl;
    std::cout << "ERROR: " << message << std::endl;
    std::cout << rule << std::endl;
}

int dispatch_command(const std::string& word, std::span<const CommandEntry> commands)
{
    for (const CommandEntry& command : commands) {
        if (command.word == word) return command.handler();
    }
    error_stream << "Unknown command " << word << " -- use -h for help." << std::endl;
    return 1;
}

// Every failure that leaves the command ends the run with exit code 1. The error
// stream is made usable again: a stop under -b leaves it in the bad state.
int run_command_guarded(const std::string& word, std::span<const CommandEntry> commands)
{
    try {
        return dispatch_command(word, commands);
    } catch (const BundlerError&) {
        // The error stream printed the message when it stopped the command.
        error_stream.clear();
    } catch (const std::runtime_error& error) {
        error_stream.clear();
        print_error_block(error.what());
    } catch (...) {
        error_stream.clear();
        print_error_block("unknown error");
    }
    return 1;
}

void wait_for_return(std::istream& input)
{
    std::cout << std::string(60, '-') << std::endl;
    std::cout << "Press return to exit." << std::endl << std::flush;
    std::string ignored;
    std::getline(input, ignored);
}

}  // namespace

std::span<const CommandUsage> command_usage() { return command_table; }

void print_usage()
{
    std::cout << "bundler [global-flags] command [command-flags]\n"
                 "\n"
                 "Global flags:\n"
                 "\n"
                 "    -h, --help             Print this help text.\n"
                 "    -b, --break-on-error   Break on error.\n"
                 "    -v, --verbose          Print more detailed information.\n"
                 "    -w, --wait-when-done   Wait when compile is done.\n"
                 "\n"
                 "Commands:\n"
                 "\n";
    for (const CommandUsage& command : command_table) std::cout << command.usage_line << '\n';
    std::cout << "\n"
                 "Use:\n"
                 "\n"
                 "    bundler [command] -h\n"
                 "\n"
                 "to get help for individual commands.\n"
              << std::flush;
}

int run_bundler(std::vector<std::string> arguments, std::istream& input, std::span<const CommandEntry> commands,
                bool with_crash_handling)
{
    print_banner();
    std::unique_ptr<ost::ThreadManager> thread_manager;
    if (with_crash_handling) thread_manager = create_thread_manager();
    ArgumentList argument_list(std::move(arguments));
    // Every command opens, finds and lists files through this one virtual file
    // system; each mounts what it needs. It goes before the argument list.
    std::optional<ost::VirtualFileSystem> file_system(std::in_place);
    const std::string word = argument_list.take_argument(0);
    if (is_help_request(word)) {
        print_usage();
        file_system.reset();
        keep_thread_manager(std::move(thread_manager));
        return 0;
    }
    const int exit_code = run_command_guarded(word, commands);
    if (argument_list.wait_when_done()) wait_for_return(input);
    thread_manager.reset();
    file_system.reset();
    return exit_code;
}

int run_bundler(std::vector<std::string> arguments, std::istream& input)
{
    return run_bundler(std::move(arguments), input, command_handlers(), true);
}
