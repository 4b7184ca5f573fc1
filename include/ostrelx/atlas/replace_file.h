#pragma once

#include <functional>
#include <string>

// Writes a file whole or not at all (through ost::OutputFile), for writers that want a
// file name rather than an archive: `write` is given the path of a fresh temporary
// file beside `path` and returns whether it wrote it completely; only then is the
// temporary renamed over `path`. Otherwise (and when `write` raises) the temporary
// is removed and whatever stood at `path` stays. Returns whether `path` was replaced.
bool replace_file(const std::string& path, const std::function<bool(const std::string& temporary_path)>& write);
