#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Runs `command` (the program's path first, never through a shell) in
// `working_directory` with its standard output going into `output`, opened for
// writing as it stands (a file is not emptied; a pipe or a device is written into),
// its error output into `errors`, made anew, and its standard input on /dev/null.
// Answers the exit status, or 128 and the signal's number when a signal ended it;
// throws std::runtime_error when the program cannot be started, and when it is still
// running after `timeout`: it is then killed, so that a program that hangs fails its
// test instead of hanging the run.
int run_writing_into(const std::vector<std::string>& command, const std::filesystem::path& working_directory,
                     const std::filesystem::path& output, const std::filesystem::path& errors,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The same with standard output on `output`, a descriptor of the caller's, or closed
// when `output` is -1.
int run_writing_into(const std::vector<std::string>& command, const std::filesystem::path& working_directory,
                     int output, const std::filesystem::path& errors,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace test_support
