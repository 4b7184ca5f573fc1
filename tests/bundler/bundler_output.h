#pragma once

// What the bundler prints around its messages, and the small helpers its tests share
// to run it on real files and to read back what it wrote.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/temp_dir.h"

// The first lines of every run.
inline const std::string banner = "Ostrel bundler - game data bundle tool\n\n";

// The line above and below every error message.
inline const std::string rule(70, '-');

// What a run with -w prints before it waits.
inline const std::string wait_prompt = std::string(60, '-') + "\nPress return to exit.\n";

// An error message between its rules; `text` is the message as printed, its line
// breaks included.
inline std::string error_text_block(const std::string& text) { return rule + "\nERROR: " + text + rule + "\n"; }

// A one-line error message between its rules, as the commands report their errors:
// the bundler ends the line itself.
inline std::string error_block(const std::string& message) { return error_text_block(message + "\n"); }

// A Linux path as the bundler prints it: backslashes and lower case.
inline std::string engine_form(const std::filesystem::path& path)
{
    std::string text = path.string();
    for (char& c : text) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// One opened file in a file log, as the virtual file system writes it.
inline std::string log_line(const std::string& path) { return "   <open path=\"" + path + "\" flags=\"r\" />\n"; }

// The four bytes of `value` in little-endian order, as the bundler's file formats store it.
inline std::string u32(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
}

// Runs the bundler built in this tree with `arguments`, starting in `working_directory`.
inline test_support::RunResult run_bundler_in(const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_directory)
{
    test_support::RunOptions options;
    options.working_directory = working_directory;
    return test_support::run_bundler_program(arguments, options);
}

// The names in `folder` (not below it), sorted: what a run left beside its output.
inline std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the bundler in `working_directory` with no file it writes allowed to grow
// past `bytes`: the first write beyond that ends it with SIGXFSZ, a run killed
// halfway through its output.
inline test_support::RunResult run_bundler_killed_past(std::uint64_t bytes, const std::vector<std::string>& arguments,
                                                       const std::filesystem::path& working_directory)
{
    std::vector<std::string> full{"prlimit", "--fsize=" + std::to_string(bytes), BUNDLER_PROGRAM};
    full.insert(full.end(), arguments.begin(), arguments.end());
    test_support::RunOptions options;
    options.working_directory = working_directory;
    return test_support::run_program("/usr/bin/prlimit", full, options);
}

// Runs one bundler command: the command word, then `arguments`.
inline test_support::RunResult run_command_in(const std::string& command, const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_directory)
{
    std::vector<std::string> full{command};
    full.insert(full.end(), arguments.begin(), arguments.end());
    return run_bundler_in(full, working_directory);
}

// Every file, directory and link below `root` by its relative path, with a file's
// bytes or a link's target; a directory's path ends in '/'. Links are not followed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) {
            entries[relative] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[relative + "/"] = "";
        } else {
            entries[relative] = test_support::read_file(it->path());
        }
    }
    return entries;
}
