#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/platform/file.h"

// Small helpers of the atlas program for paths, directories, files, text and time.
// Its paths use "/" between components; they may arrive with backslashes.

struct DirectoryEntry {
    std::string file_name;  // as the file system gives it, extension included
    std::string full_path;  // concat_path(directory, file_name)
    std::string stem;       // file_name up to its last "."; whole for directories and names without "."
    std::string directory;  // the listed directory as the caller passed it
    std::string extension;  // after the last ".", as found; empty for directories and names without "."
    bool is_directory = false;
};

// Lower case, "/" separators, no separator at either end, no runs of separators.
std::string normalise_path(std::string path);
// a and b joined by one "/"; backslashes become "/", nothing else changes.
std::string concat_path(std::string a, std::string b);
// The text before the last "/" or backslash; the whole path when it has neither.
std::string parent_directory(const std::string& path);
// Creates each directory along the path; existing ones and failures pass silently
// (the caller learns of a failure when it cannot write its file). The path is walked
// as an output's path is, so nothing is made where another user's link in a folder
// that every user may write leads (ostrelx/platform/path_changes.h).
void create_directories(const std::string& path);
// Appends the entries of `directory` that match the shell pattern, in a fixed order
// (ASCII-upper-cased names, then raw bytes), leaving out "." and "..". A directory
// that cannot be read appends nothing.
void list_directory(const std::string& directory, std::vector<DirectoryEntry>& out, bool directories_only,
                    const std::string& pattern);
// The identity of the folder `path` leads to, links followed; nothing when no folder
// stands there.
std::optional<ost::sys::FileIdentity> folder_identity(const std::string& path);
// True for a regular file that can be opened for reading.
bool file_exists(const std::string& path);
// Appends the file's raw bytes to `out`; false (out unchanged) when it is not a
// readable regular file.
bool read_whole_file(const std::string& path, std::string& out);
// Whether `text` ends with `end`, byte for byte (".DDS" does not end ".dds").
bool ends_with(const std::string& text, std::string_view end);
// Removes blanks (" " only) from both ends.
void trim_spaces(std::string& text);
std::string int_to_string(std::int32_t value);
// "1 hours, 2 minutes, 5 seconds"; parts that are 0 are left out; "less than 1 second"
// when all are.
std::string format_duration(float seconds);
