#pragma once

#include <functional>
#include <string>

#include "ostrelx/utility/archive.h"

// Whether a file was written, and why not when the disk or the output layer told.
struct FileWritten {
    bool written = false;
    // Why it was not, in words for the user: another user's file in a folder that every
    // user may write, "Permission denied". Empty when it was written, or when the writer
    // itself gave up.
    std::string failure = {};
    explicit operator bool() const { return written; }
    // ": <failure>", to end a message that names the file; nothing without a failure.
    std::string because() const { return failure.empty() ? std::string() : ": " + failure; }
};

// Writes a file whole or not at all (through ost::OutputFile), the way every output
// of the atlas program is written: `write` puts the bytes into the archive it is given
// and returns whether it wrote them completely; only then does the new file replace
// `path`. A write the disk refuses (a DiskError of the archive) counts as incomplete.
// Otherwise, and when `write` raises, whatever stood at `path` stays. A device or a
// named pipe at `path` is written into as it stands. The outputs are rebuilt by running
// the program again, so they are not forced onto the disk one by one. Returns whether
// `path` was written, and when not, the cause the output layer gave.
FileWritten replace_file(const std::string& path, const std::function<bool(ost::Archive& output)>& write);
