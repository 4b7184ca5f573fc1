#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrelx/platform/file.h"
#include "ostrelx/utility/archive.h"

// The included files that one top-level parse reads. Private to the XML module.
namespace ost {

// A file's bytes as one reading took them: its text, or the binary form that the
// reading chose in its place.
struct KeptReading {
    bool binary_form = false;
    // The name that messages give the file's text or binary form.
    std::string archive_name;
    std::string bytes;
};

// Whether the bytes of `archive` can be kept: an archive over memory holds at most
// 4 GiB.
bool can_keep(const Archive& archive);
// The bytes of `archive`, read whole from its start.
std::string read_whole(Archive& archive);
// An archive over the kept bytes, named as the file they came from.
Archive archive_over(const KeptReading& kept);

// The file on disk that `path` (a path in the virtual file system) reads, links
// followed; nothing when no mount holds it.
std::optional<sys::FileIdentity> disk_identity(std::string_view path);

// How often each included file of a parse has been read, and the bytes of those read
// more than once. Every include of a file reads it where it stands, under the macros
// in scope there; a file whose bytes are kept is read from them rather than from the
// disk. A file is kept only from its second reading on, so a parse of many distinct
// files keeps nothing.
class IncludedReadings {
public:
    // Counts a reading of the file at `canonical_path`: true for its first.
    bool count_reading(const std::string& canonical_path);
    // Whether the file has been read before: its next reading is worth keeping.
    bool read_before(const std::string& canonical_path) const;
    // The bytes kept of the file, or null.
    const KeptReading* kept(const std::string& canonical_path) const;
    void keep(const std::string& canonical_path, KeptReading kept);
    // Records that the binary form at `path` was read in place of an included file's
    // text: it is a file the parse read as well.
    void note_binary_form(const std::string& path) { binary_forms_.try_emplace(path); }
    // The path of a file read so far (an included file's text or binary form) that is
    // `file` on disk, if one is. Each file's identity is looked up once.
    std::optional<std::string> file_read_as(const sys::FileIdentity& file);

private:
    struct File {
        std::size_t readings = 0;
        // Held apart, so that it stays where it is while later files are added.
        std::unique_ptr<KeptReading> kept;
        bool identity_known = false;
        std::optional<sys::FileIdentity> identity;
    };

    std::unordered_map<std::string, File> files_;
    std::unordered_map<std::string, File> binary_forms_;  // only their identities are used
};

}  // namespace ost
