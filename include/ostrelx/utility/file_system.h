#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/output_file.h"

namespace ost {

// The interface through which the engine finds, opens, creates, removes and lists
// files. Paths are engine paths relative to the file system; through the virtual
// file system they arrive in canonical form (lower case, backslashes, no leading
// separator).
class FileSystem {
public:
    FileSystem() = default;
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;
    virtual ~FileSystem() = default;

    virtual bool exists(std::string_view path) = 0;
    virtual bool is_dir(std::string_view path);
    // The operating-system path of the file that holds the data of `path`, and
    // through `offset` and `size` (either may be null) where in that file it lies.
    virtual std::string system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) = 0;
    virtual std::string system_path(std::string_view path) = 0;
    // The path under which this file system knows the file.
    virtual std::string full_path(std::string_view path) = 0;
    // Opens with a mode of letters: "r" read, "w" create or truncate, "a" append,
    // "+" read and write, "c" stream through a read cache.
    virtual Archive open(std::string_view path, std::string_view mode) = 0;
    // Opens `path` for reading ("r") when the open finds it; an archive without a
    // store otherwise, whatever the reason (exists tells a missing file from one
    // that cannot be opened). The default asks exists first; the disk's open is
    // its own look.
    virtual Archive open_if_present(std::string_view path);
    // What a caller checks of the file that a new output would land on, once it is
    // looked at and before anything is made: it raises to refuse the output.
    using LandingCheck = std::function<void(const sys::OutputLanding& landing)>;
    // A new file for `path`, written whole or not at all (ostrelx/utility/output_file.h);
    // null when this file system writes no files. The default writes none.
    virtual std::unique_ptr<OutputFile> create_output(std::string_view path, OutputSync sync,
                                                      const LandingCheck& check_landing = {});
    // True when the directory was created.
    virtual bool make_dir(std::string_view path) = 0;
    // True when the file or directory was removed.
    virtual bool remove(std::string_view path) = 0;
    // Appends the names (without their directory) in `directory` that match one of
    // the ';'-separated pieces of `pattern`: directories when `directories` is
    // true, files otherwise.
    virtual void list_dir(std::vector<std::string>& names, std::string_view directory, std::string_view pattern,
                          bool directories) = 0;
    // list_dir of the files and then of the directories. The default lists twice; a
    // file system that can tell both kinds from one reading does so.
    virtual void list_files_and_dirs(std::vector<std::string>& files, std::vector<std::string>& directories,
                                     std::string_view directory, std::string_view pattern);
    // The file system holds a record of the path, present or removed.
    virtual bool has_entry(std::string_view path);
    // The file system records the path as removed.
    virtual bool is_removed(std::string_view path);
    virtual bool is_read_only();
    // Windows FILETIME of the last write, 0 when there is none.
    virtual std::uint64_t last_write_time(std::string_view path) = 0;
};

// A name that a listing of the disk left out, and why. Links that lead nowhere,
// names that differ only in case from the one an engine path reaches, and names
// that are not UTF-8 cannot be read through engine paths; a walk that met them
// would fail on them, or drop them without a word. Nor can a socket be read, nor a
// named pipe without waiting for a writer, nor a device as a file of known size,
// which only a look at the file itself tells.
struct SkippedName {
    enum class Reason { dangling_link, case_twin, not_utf8, socket, named_pipe, character_device, block_device };

    Reason reason = Reason::dangling_link;
    std::string name;          // as on disk
    std::string os_path;       // the entry's operating-system path
    std::string reached_name;  // case_twin: the name engine paths reach instead
    bool is_directory = false;

    // One line that names the file and the cause, with bytes that are not UTF-8
    // written as \xHH: "Skipped /data/Readme.txt: name differs only in case from
    // readme.txt".
    std::string message() const;
};

// Told about each name a disk file system's listing leaves out.
class SkippedNameReporter {
public:
    SkippedNameReporter() = default;
    SkippedNameReporter(const SkippedNameReporter&) = delete;
    SkippedNameReporter& operator=(const SkippedNameReporter&) = delete;
    virtual ~SkippedNameReporter() = default;

    virtual void skipped(const SkippedName& name) = 0;
};

// The file system of a directory on disk. Every path is taken relative to the
// root; names on disk are found whatever their case (ostrelx/platform/host_path.h).
//
// A relative path with a ".." component is refused: it answers "not there"
// (exists, is_dir false; last_write_time 0; list_dir nothing; open an archive
// without a store; make_dir, remove false), so no path handed in can leave the
// root. A path with a leading separator on a file system without a root is an
// absolute path the caller spelled out in full, and is taken as it stands.
class DiskFileSystem : public FileSystem {
public:
    explicit DiskFileSystem(std::string_view root);

    bool exists(std::string_view path) override;
    // Raises DiskError "Cannot determine if path is dir <path>" when the path can
    // neither be found nor be told missing.
    bool is_dir(std::string_view path) override;
    // The root followed by the path, in engine form; the data is the whole file.
    std::string system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) override;
    std::string system_path(std::string_view path) override;
    std::string full_path(std::string_view path) override;
    // "c" without "w", "a" or "+" streams an existing file through a 192 KB cache.
    // Other modes open a file store and raise its DiskError when the file cannot be
    // opened ("r" of a missing file raises "Cannot open ..."); with "a" the archive
    // starts at the file's end, so writes append.
    Archive open(std::string_view path, std::string_view mode) override;
    Archive open_if_present(std::string_view path) override;
    // Null for a refused path; raises the OutputFile's DiskError when the file cannot
    // be made.
    std::unique_ptr<OutputFile> create_output(std::string_view path, OutputSync sync,
                                              const LandingCheck& check_landing = {}) override;
    // The folder's path is walked as an output's path is (ostrelx/platform/path_changes.h):
    // another user's link on it, in a folder that every user may write and that has
    // the sticky bit, raises DiskError "Cannot create directory <path>: <reason>".
    bool make_dir(std::string_view path) override;
    // Removes a file, an empty directory, or a symbolic link itself. A file's path is
    // walked as make_dir walks it: another user's link on the way raises DiskError
    // "Cannot delete <path>: <reason>".
    bool remove(std::string_view path) override;
    // Names come sorted (ASCII-upper-cased bytes, then raw bytes) for each pattern
    // piece in turn; ".", "..", ".svn" and names holding '\' are left out. Raises
    // DiskError "Cannot list dir <directory>" when an existing directory cannot be
    // read; a missing one lists nothing.
    //
    // Dangling links, case twins and names that are not UTF-8 (see
    // ost::sys::list_directory) are left out too, each told to the skipped-name
    // reporter by the listing it would have been part of. Without a reporter they
    // are left out silently.
    void list_dir(std::vector<std::string>& names, std::string_view directory, std::string_view pattern,
                  bool directories) override;
    // list_dir of the files and then of the directories, from one reading of each
    // directory: the same names, and the same skipped names in the same order.
    void list_files_and_dirs(std::vector<std::string>& files, std::vector<std::string>& directories,
                             std::string_view directory, std::string_view pattern) override;
    // Raises DiskError "Cannot determine if path exists <path>" when the path can
    // neither be found nor be told missing.
    std::uint64_t last_write_time(std::string_view path) override;

    // An empty directory gives an empty root (paths are then taken as they are);
    // otherwise the canonical form of the directory with a trailing backslash, with
    // its leading separator kept, so '/Data/Game' becomes '\data\game\' and stays
    // absolute.
    virtual void set_root(std::string_view directory);
    const std::string& root() const { return root_; }

    // Not owned; null for none. The reporter must outlive its use here.
    void set_skipped_name_reporter(SkippedNameReporter* reporter) { skipped_name_reporter_ = reporter; }
    SkippedNameReporter* skipped_name_reporter() const { return skipped_name_reporter_; }

private:
    bool is_refused(std::string_view path) const;
    // Lists into `files` and `directories`; a null one takes no names of its kind.
    void list_entries(std::string_view directory, std::string_view pattern, std::vector<std::string>* files,
                      std::vector<std::string>* directories);
    std::string full_name(std::string_view path) const;

    std::string root_;
    SkippedNameReporter* skipped_name_reporter_ = nullptr;
};

// Puts a skipped-name reporter on a disk file system for one scope, and the one it
// had back at the end of it.
class ScopedSkippedNameReporter {
public:
    ScopedSkippedNameReporter(DiskFileSystem& file_system, SkippedNameReporter& reporter)
        : file_system_(file_system), previous_(file_system.skipped_name_reporter()) {
        file_system_.set_skipped_name_reporter(&reporter);
    }
    ~ScopedSkippedNameReporter() { file_system_.set_skipped_name_reporter(previous_); }
    ScopedSkippedNameReporter(const ScopedSkippedNameReporter&) = delete;
    ScopedSkippedNameReporter& operator=(const ScopedSkippedNameReporter&) = delete;

private:
    DiskFileSystem& file_system_;
    SkippedNameReporter* previous_;
};

// Removes a directory with everything below it, through any file system. A symbolic
// link met on the way, or given as the directory, is removed itself: the walk never
// descends through it, so nothing outside the tree is touched. On a disk file
// system the names its listings leave out go too, as long as they are no
// directories (a directory twin cannot be reached by an engine path); none of
// them is reported.
void remove_directory_tree(FileSystem& file_system, std::string_view directory);

}  // namespace ost
