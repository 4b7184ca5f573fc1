#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/locks.h"

namespace ost {

// The process's one file system through which engine code opens files by engine
// path. It keeps an ordered list of mounted file systems (disk directories,
// bundles), each at a mount point, and answers every operation by asking the mounts
// whose mount point covers the path, in mount order.
//
// With logging on, every open is recorded in the file log
// "<root system path>bundles/<script name>.xml", one line per open:
//    <open path="data\levels\intro.xml" flags="r" />
// The bundle tool reads these logs to decide what goes into a bundle. '&', '"' and
// '<' in the path or the mode are written as entities, so a log stays readable XML
// whatever names it records.
//
// Not locked: files are mounted on the main thread before anything is opened, and
// opens come from one thread at a time.
class VirtualFileSystem : public FileSystem, public Singleton<VirtualFileSystem> {
public:
    struct MountRecord {
        // The canonical mount path with a trailing backslash; empty at the root.
        std::string mount_point;
        FileSystem* file_system = nullptr;
        // Holds `file_system` when this virtual file system owns it; null otherwise.
        std::unique_ptr<FileSystem> owned;
        // From a process-wide counter raised before each mount, so the first mount is 1.
        std::uint32_t sequence = 0;
    };

    // One mount that covers a path, and the path relative to its mount point.
    struct Resolution {
        FileSystem* file_system = nullptr;
        std::string relative_path;
    };

    // A file that a mount holds, as find_held found it: its path as asked for, its
    // full path, and the mount that holds it.
    struct HeldFile {
        std::string path;
        std::string full_path;
        Resolution holder;
    };

    // A held file opened for reading.
    struct OpenedFile {
        HeldFile file;
        Archive archive;
    };

    static constexpr std::size_t log_buffer_size = 10240;

    VirtualFileSystem();
    // Deletes the owned file systems in mount order, then closes the log.
    ~VirtualFileSystem() override;

    // Mounts `file_system` at `path` and returns the mount's sequence number. Mounts
    // are never removed; mounting one file system twice makes it answer twice. The
    // caller keeps `file_system` alive as long as this object.
    std::uint32_t mount(std::string_view path, FileSystem& file_system);
    // The same, and this object deletes the file system when it is destroyed.
    std::uint32_t mount(std::string_view path, std::unique_ptr<FileSystem> file_system);
    const std::vector<MountRecord>& mounts() const { return mounts_; }

    // Switching on opens (appends to) the log file; switching off closes it. A log
    // file that cannot be opened leaves logging on and its lines are dropped.
    void set_logging(bool on);
    bool logging() const { return logging_; }

    // The name of the log file; set it before switching logging on.
    const std::string& script_name() const { return script_name_; }
    void set_script_name(std::string_view name) { script_name_ = name; }

    // Replaces `resolution` with the mounts that cover `path`, in mount order (in
    // the quiltmake flavour: as find_mount_candidates), and returns whether there is
    // at least one.
    bool find_mounts(std::string_view path, std::vector<Resolution>& resolution) const;
    // quiltmake's search of its flat mount list: the mounts that cover `path`, the
    // one mounted last first, so a later mount hides the files of earlier ones.
    bool find_mount_candidates(std::string_view path, std::vector<Resolution>& candidates) const;

    // The queries ask the covering mounts in order; the first mount that holds the
    // path answers, and a mount that records the path as removed (or holds any
    // record of it) ends the walk, so it hides the files of every later mount.
    // With no answer: false, 0, or the path itself (the offset and size outputs of
    // system_path are then left as they are). quiltmake's file systems record no
    // removals; a walk that a recorded entry ends makes system_path and full_path
    // write "[VirtualFileSystem] system_path() for non-existing file." (or
    // "full_path()") to the ERR channel.
    bool exists(std::string_view path) override;
    bool is_dir(std::string_view path) override;
    std::string system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) override;
    std::string system_path(std::string_view path) override;
    std::string full_path(std::string_view path) override;
    std::uint64_t last_write_time(std::string_view path) override;
    // The full path of a file that a mount holds, with one walk of the mounts; nothing
    // when none does (and nothing is reported, unlike full_path).
    std::optional<std::string> full_path_if_held(std::string_view path);
    // The same, keeping the mount that holds the file, so that a later open_held
    // reads it without a second walk of the mounts.
    std::optional<HeldFile> find_held(std::string_view path);

    // A mode with "r" and no "+" reads from the first mount that holds the path;
    // any other mode goes to the first mount that is not read-only. With nothing to
    // serve it, the result is an empty archive without a store. With logging on, the
    // open is logged first, whatever its outcome.
    Archive open(std::string_view path, std::string_view mode) override;
    // Opens a file that find_held found for reading ("r" and no "+") from the mount
    // that holds it; logged as open logs.
    Archive open_held(const HeldFile& file, std::string_view mode);
    // find_held and open_held with mode "r" in one walk of the mounts, where each
    // mount's open is its look (open_if_present); nothing, and nothing logged, when
    // no mount holds the file. A file that a mount holds but cannot open is opened
    // as open_held would, which may raise.
    std::optional<OpenedFile> open_if_held(std::string_view path);
    // open with mode "r", which also keeps the file it found, as open_if_held does:
    // logged as open logs, found or not; nothing when no mount holds the file.
    std::optional<OpenedFile> open_and_locate(std::string_view path);
    // Logged as an open with mode "w". Made by the first covering mount that is not
    // read-only and holds the folder the file goes into, else by the first that is
    // not read-only; null when there is none.
    std::unique_ptr<OutputFile> create_output(std::string_view path, OutputSync sync,
                                              const LandingCheck& check_landing = {}) override;
    // Done by the first covering mount that is not read-only; false when there is none.
    bool make_dir(std::string_view path) override;
    bool remove(std::string_view path) override;
    // The names of every covering mount, in canonical (lower-case) form, each once,
    // in the order they first appear (earlier mounts first).
    void list_dir(std::vector<std::string>& names, std::string_view directory, std::string_view pattern,
                  bool directories) override;
    // As list_dir of the files and then of the directories. A directory that one
    // mount covers is read once; under several mounts each kind is listed in turn,
    // so skipped names are told in the same order either way.
    void list_files_and_dirs(std::vector<std::string>& files, std::vector<std::string>& directories,
                             std::string_view directory, std::string_view pattern) override;

private:
    // The first covering mount that holds `path`, with the path relative to it;
    // null when none does or a mount that records the path comes first (then
    // `hidden`, when given, is set).
    FileSystem* find_holder(std::string_view path, std::string& relative_path, bool* hidden = nullptr) const;
    // The walk behind find_holder, with `holds(file_system, relative_path)` as each
    // mount's look: the first covering mount that holds `path`; nothing when none does
    // or a mount that records the path comes first (then `hidden`, when given, is set).
    template <typename Holds>
    std::optional<Resolution> first_holder(std::string_view path, Holds holds, bool* hidden = nullptr) const;
    // A mount that holds a file, and what its open gave: an archive without a store
    // when the mount holds the file but could not open it.
    struct OpenedMount {
        Resolution holder;
        Archive archive;
    };
    // The walk of find_holder, where a mount's open is its first look, so a file that
    // opens needs no look of its own: the first covering mount that holds `path`;
    // nothing when none does or a mount that records the path comes first.
    std::optional<OpenedMount> open_first_holder(std::string_view path) const;
    // open with mode "r".
    Archive open_for_reading(std::string_view path);
    // The archive of open_first_holder's walk, or for a file the mount holds but did
    // not open, the mount's own open (which raises or answers as it would).
    static Archive take_archive(OpenedMount& found);
    // The file that open_first_holder found, with its full path, opened as take_archive opens it.
    static OpenedFile opened_file(std::string_view path, OpenedMount found);
    // quiltmake reports a system or full path asked for a recorded entry that does
    // not exist on the ERR channel.
    static void report_hidden(std::string_view operation);
    // The first covering mount that can be written, with the relative path; or null.
    FileSystem* find_writable(std::string_view path, std::string& relative_path) const;
    std::uint32_t add_mount(std::string_view path, FileSystem* file_system, std::unique_ptr<FileSystem> owned);
    void open_log();
    void write_log_line(std::string_view path, std::string_view mode);

    std::vector<MountRecord> mounts_;
    bool logging_ = false;
    std::array<char, log_buffer_size> log_buffer_{};
    std::ofstream log_;
    std::string script_name_ = "script_not_set";
};

// Free functions over the process's virtual file system. When none exists, the
// request is passed through unchanged: open_file gives an empty archive without a
// store, full_path gives the path itself and root_system_path gives "/".
Archive open_file(std::string_view path, std::string_view mode);
// A file written whole or not at all; null when there is no virtual file system or
// no mount writes the path. `check_landing` is told what the output would land on
// before anything is made, and may refuse it by raising.
std::unique_ptr<OutputFile> create_output_file(std::string_view path, OutputSync sync,
                                               const FileSystem::LandingCheck& check_landing = {});
std::string full_path(std::string_view path);
// The full path of a file that a mount holds; nothing when none does or there is no
// virtual file system. One look answers both whether the file is there and where.
std::optional<std::string> full_path_if_held(std::string_view path);
// find_held and open_held of the process's virtual file system; nothing when there is
// none, and then nothing is held to open.
std::optional<VirtualFileSystem::HeldFile> find_held_file(std::string_view path);
Archive open_held_file(const VirtualFileSystem::HeldFile& file, std::string_view mode);
std::optional<VirtualFileSystem::OpenedFile> open_file_if_held(std::string_view path);
std::optional<VirtualFileSystem::OpenedFile> open_file_and_locate(std::string_view path);
// The operating-system path of the root of the mounted files ("/" through the
// virtual file system).
std::string root_system_path();

}  // namespace ost
