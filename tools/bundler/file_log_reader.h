#pragma once

#include <string>
#include <vector>

namespace ost {
class Archive;
}

// Reading a file log: one open record per line, as the virtual file system writes
// it, with no root element and no declaration. The bundle and merge-logs commands
// both read their logs here, so they read them alike:
//
// - The bytes are wrapped in a root element behind a UTF-8 declaration and parsed as
//   the engine's XML.
// - An include in a log is followed as in any XML file of the engine, through the
//   virtual file system from its root: only a file below the folder that the command
//   mounted there can be included, and a missing one adds nothing.
// - Every element "open" directly below the root, in order, is a record. Its path is
//   the value of "path", or of "dir" when that is missing or empty; a record with
//   neither has an empty path. Other elements add nothing.

// The paths of the records of the log read from `log`, in log order and as written.
// Raises std::runtime_error "Could not load xml: " + `log_path` + ": " and the cause
// when the log cannot be read whole or does not parse: the parser's error (which
// names the file and line it stopped at, the log itself or a file it includes), or
// an unknown entity reference.
std::vector<std::string> read_file_log_paths(ost::Archive& log, const std::string& log_path);
