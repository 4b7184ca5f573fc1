#include "dispatch.h"

#include <array>
#include <iostream>
#include <memory>
#include <new>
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

// Every failure that leaves the command ends the run with exit code 1. The message
// streams are made usable again: a stop under -b leaves the error stream in the bad
// state. A failed write to standard output goes on to the caller: nothing more can
// be printed there.
int run_command_guarded(const std::string& word, std::span<const CommandEntry> commands)
{
    try {
        return dispatch_command(word, commands);
    } catch (const StandardOutputError&) {
        throw;
    } catch (const BundlerError&) {
        // The error stream printed the message when it stopped the command.
        clear_message_streams();
    } catch (const std::runtime_error& error) {
        clear_message_streams();
        print_error_block(error.what());
    } catch (const std::bad_alloc&) {
        // A failure of memory that the programs' heap did not report itself (the
        // standard library's own, or an aligned block that the system refused).
        clear_message_streams();
        print_error_block("Out of memory");
    } catch (...) {
        clear_message_streams();
        print_error_block("unknown error");
    }
    return 1;
}

// A command that reported errors and went on has not done all it was asked for.
int exit_code_after_reports(int command_exit_code)
{
    return command_exit_code == 0 && error_stream.reported() > 0 ? 1 : command_exit_code;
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

namespace {

// Makes std::cout write through `buffer` for its lifetime, passing a failed write on.
class StandardOutputThrough {
public:
    explicit StandardOutputThrough(std::streambuf& buffer)
        : previous_buffer_(std::cout.rdbuf(&buffer)), previous_mask_(std::cout.exceptions())
    {
        std::cout.exceptions(std::ios::badbit);
    }
    ~StandardOutputThrough()
    {
        std::cout.rdbuf(previous_buffer_);
        std::cout.exceptions(previous_mask_);
    }
    StandardOutputThrough(const StandardOutputThrough&) = delete;
    StandardOutputThrough& operator=(const StandardOutputThrough&) = delete;

private:
    std::streambuf* previous_buffer_;
    std::ios::iostate previous_mask_;
};

int run_frame(std::vector<std::string> arguments, std::istream& input, std::span<const CommandEntry> commands,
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
    const int exit_code = exit_code_after_reports(run_command_guarded(word, commands));
    if (argument_list.wait_when_done()) wait_for_return(input);
    thread_manager.reset();
    file_system.reset();
    return exit_code;
}

}  // namespace

int run_bundler(std::vector<std::string> arguments, std::istream& input, std::span<const CommandEntry> commands,
                bool with_crash_handling)
{
    error_stream.forget_reported();
    try {
        return run_frame(std::move(arguments), input, commands, with_crash_handling);
    } catch (const StandardOutputError& error) {
        // Standard output is gone; standard error is the one place left to say so. A
        // reader that went away asked for nothing more and hears nothing.
        clear_message_streams();
        if (!error.reader_went_away()) std::cerr << error.what() << std::endl;
        return 1;
    }
}

int run_bundler(std::vector<std::string> arguments, std::istream& input)
{
    StandardOutputBuffer standard_output(stdout);
    const StandardOutputThrough through(standard_output);
    return run_bundler(std::move(arguments), input, command_handlers(), true);
}
