#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RunOptions {
    // Folder the program starts in; the test's own when empty.
    std::filesystem::path working_directory;
    // Text fed to standard input, which is then closed. When empty, standard input
    // is /dev/null, as under CI.
    std::string standard_input;
    // Variables set (or replaced) in the program's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // A program still running after this long is killed.
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    // The most address space the program may map (`ulimit -v`, in bytes); no limit
    // beyond the test's own when 0.
    std::uint64_t address_space_limit = 0;
};

struct RunResult {
    int exit_code = -1;        // the exit status, or -1 when ended by a signal
    int signal_number = 0;     // the signal that ended the program, or 0
    bool timed_out = false;    // killed after RunOptions::timeout
    std::string standard_output;
    std::string standard_error;
};

// Runs `program` with `arguments` (argv[0] is the program path) directly through
// fork and exec, never through a shell, and collects both output streams and the
// exit status. Throws std::runtime_error when the program cannot be started.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const RunOptions& options = {});

// The bundler built in this tree.
RunResult run_bundler_program(const std::vector<std::string>& arguments, const RunOptions& options = {});

}  // namespace test_support
