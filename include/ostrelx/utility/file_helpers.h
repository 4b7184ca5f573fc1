#pragma once

#include <string>
#include <string_view>

// File queries of the atlas generator: file times on disk, and the virtual file
// system's answers for one path.
namespace ost {

// True when both files exist and `a` was last written before `b`; equal times give
// false. The paths are operating-system paths, taken through ost::sys::host_path.
bool is_file_older_than(const std::string& a, const std::string& b);

// True when the running program's file is older than `path`; false when the
// program's own path cannot be read.
bool is_exe_older_than(const std::string& path);

// `exists` and `system_path` of the virtual file system; without one, false and the
// path itself.
bool file_exists(std::string_view path);
std::string system_path(std::string_view path);

}  // namespace ost
