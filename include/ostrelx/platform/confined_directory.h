#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/platform/file.h"

// Working inside one directory tree that may hold symbolic links, without ever
// leaving it. The top directory is reached by path (the caller's own choice), its
// links followed as the walk of an output's path follows them
// (ostrelx/platform/path_walk.h): another user's link in a folder that every user may
// write and that has the sticky bit is not. Below it every step goes from an open
// directory to one name in it, and no symbolic link is followed, so whatever links
// the tree holds, nothing outside it is opened, created, written or removed.
//
// Names are single components as they are on disk. Failures record their Windows
// code as the calling thread's last error (ostrelx/platform/system_error.h).
namespace ost::sys {

// The identities of the directories that hold what `os_path` names, from its own
// directory up to the root, with links resolved first. Empty when it cannot be found.
std::vector<FileIdentity> identities_above(const std::string& os_path);

// What a name in a directory is; a link is not followed.
enum class EntryKind { missing, regular_file, directory, symbolic_link, other };

struct ConfinedEntry {
    std::string name;  // as spelled on disk; as asked for when missing
    EntryKind kind = EntryKind::missing;
    FileIdentity identity;  // of the entry itself (a link's own)
};

// One open directory of the tree. Closing it (or destroying it) closes its descriptor.
class OutputFolder;  // ostrelx/platform/output_placement.h

class ConfinedDirectory {
public:
    ConfinedDirectory() = default;
    ConfinedDirectory(ConfinedDirectory&& other) noexcept;
    ConfinedDirectory& operator=(ConfinedDirectory&& other) noexcept;
    ConfinedDirectory(const ConfinedDirectory&) = delete;
    ConfinedDirectory& operator=(const ConfinedDirectory&) = delete;
    ~ConfinedDirectory();

    // Opens the top directory of a tree, following the links on the way that the walk
    // follows. False when it is missing (2 or 3), no directory (3) or cannot be opened;
    // also when the way to it goes through a link that the walk does not follow (the
    // last error is then "access denied", and `refusal`, when given, tells why).
    bool open(const std::string& os_path, std::string* refusal = nullptr);
    bool is_open() const { return descriptor_ >= 0; }
    // The open directory, for the calls of the file layer that work inside it.
    int descriptor() const { return descriptor_; }

    // The entry that `name` stands for: the exact name when it exists, else the
    // first name that equals it ignoring ASCII case, in listing order
    // (comes_before_in_listing), as a Windows directory would answer. Nothing when
    // the directory cannot be read.
    std::optional<ConfinedEntry> find(std::string_view name) const;

    // Opens the subdirectory `name`; fails when it is a link or no directory.
    bool open_directory(std::string_view name, ConfinedDirectory& child) const;
    // Creates the subdirectory `name`; false when it exists or cannot be made.
    bool make_directory(std::string_view name);
    // Gives the file `from` the name `to` in one step, replacing the file or link that
    // `to` names; both are names in this directory.
    bool replace(std::string_view from, std::string_view to);
    // Removes a file, or a link itself.
    bool remove_file(std::string_view name);
    // Removes the subdirectory `name` with everything below it. A link met on the
    // way is removed itself and never descended through.
    bool remove_tree(std::string_view name);

    // The directory as the folder of outputs written in it, made once and shared by
    // every output there; null when it cannot be made.
    std::shared_ptr<OutputFolder> output_folder() const;
    // Tells the directory that an output now stands at `name`, so that a later look
    // for the name in another case finds it.
    void note_output_written(const std::string& name) { note_created(name); }

private:
    explicit ConfinedDirectory(int descriptor) : descriptor_(descriptor) {}
    std::optional<ConfinedEntry> entry_named(const std::string& name) const;
    // Names by their lower-case form, each list in listing order. Read on the first
    // name not found as given, then kept up to date with this object's own creates
    // and removes, so filling an empty directory reads it once.
    bool read_names() const;
    void note_created(const std::string& name);
    void note_removed(const std::string& name);

    int descriptor_ = -1;
    mutable std::optional<std::map<std::string, std::vector<std::string>>> names_by_folded_name_;
    mutable std::shared_ptr<OutputFolder> output_folder_;
};

}  // namespace ost::sys
