#pragma once

#include <string>

#include "ostrelx/utility/archive.h"

namespace ost {

// A file written whole or not at all.
//
// The bytes go to a temporary file of its own beside the destination; commit puts
// them on the disk and renames the temporary file over the destination in one step.
// Until then the destination keeps its old bytes whatever happens to the run: a
// failure, an exception, or the process being killed (which leaves its hidden
// temporary file behind, never a partial destination). Destroyed without a commit,
// the temporary file is removed. Two writers of one destination each write their
// own temporary file, and the last commit wins.
//
// A symbolic link at the destination is followed, so the file it leads to is the
// one replaced, as a plain write would have replaced that file's bytes.
class OutputFile {
public:
    // Creates the temporary file beside `os_destination` (an operating-system path);
    // `name` names the archive and the messages. Raises DiskError "Cannot create
    // <name>" with the system's cause when the folder takes no new file, or with code
    // 0x20 when this process holds the destination open without sharing writing.
    OutputFile(std::string name, const std::string& os_destination);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // A growable archive over the temporary file.
    Archive& archive() { return archive_; }

    // Makes the bytes written so far the destination's, and closes the archive.
    // Raises DiskError "Cannot write to file <name>" when the bytes cannot be put on
    // the disk or the rename fails; the destination then keeps its old bytes and the
    // temporary file is gone. Commit once.
    void commit();

    const std::string& name() const { return name_; }
    // The file that commit replaces, links followed.
    const std::string& destination() const { return destination_; }
    const std::string& temporary_path() const { return temporary_; }

private:
    void discard();

    std::string name_;
    std::string destination_;
    std::string temporary_;
    FileDataStore* store_ = nullptr;  // owned by archive_
    Archive archive_;
    bool finished_ = false;  // committed or discarded
};

}  // namespace ost
