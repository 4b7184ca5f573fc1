#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// The bytes of `archive`, read whole from its start.
std::string read_whole(Archive& archive);
// An archive over the kept bytes, named as the file they came from.
Archive archive_over(const KeptReading& kept);

// The file on disk that `path` (a path in the virtual file system) reads, links
// followed; nothing when no mount holds it.
std::optional<sys::FileIdentity> disk_identity(std::string_view path);

// How often each included file of a parse has been read, and the bytes of small
// files read more than once. Every include of a file reads it where it stands, under
// the macros in scope there; a file whose bytes are kept is read from them rather
// than from the disk. Opening a file again costs more than parsing it only while it
// is small, so only small files are kept, and only from their second reading on: a
// parse of many distinct files keeps nothing, and a large file read twice is read
// twice rather than held for a third reading that may never come.
class IncludedReadings {
public:
    // The largest file whose bytes are kept.
    static constexpr std::size_t kept_at_most = 64 * 1024;

    // Counts a reading of the file at `canonical_path`: true for its first.
    bool count_reading(const std::string& canonical_path);
    // Whether the file has been read before: its next reading is worth keeping, when
    // the file is small.
    bool read_before(const std::string& canonical_path) const;
    // The bytes kept of the file, or null. A reading holds on to them while it reads
    // them, even when they are dropped meanwhile.
    std::shared_ptr<const KeptReading> kept(const std::string& canonical_path) const;
    void keep(const std::string& canonical_path, KeptReading kept);
    // Drops every kept reading; returns the bytes that they held.
    std::size_t drop_kept();
    // Records that the binary form at `path` was read in place of an included file's
    // text: it is a file the parse read as well.
    void note_binary_form(const std::string& path);
    // The path of a file read so far (an included file's text or binary form) that is
    // `file` on disk, if one is. Each file's identity is looked up once, the first
    // time this is asked after the file was read.
    std::optional<std::string> file_read_as(const sys::FileIdentity& file);
    // disk_identity of `path`, looked up once in the parse, or as the parse's own open
    // of the file found it: the files that the parse reads are asked for again at
    // every binary form it writes.
    std::optional<sys::FileIdentity> identity_of(const std::string& path);
    void note_identity(const std::string& path, const std::optional<sys::FileIdentity>& identity);
    // The identity of the binary form of the file at `canonical_path` (whose name is
    // `binary_form_name` of it), looked up once, or as the parse read or wrote it.
    std::optional<sys::FileIdentity> binary_form_identity_of(const std::string& canonical_path);
    void note_binary_form_identity(const std::string& canonical_path, const std::optional<sys::FileIdentity>& identity);

private:
    // How often each file was read.
    std::unordered_map<std::string, std::size_t> readings_;
    std::unordered_map<std::string, std::shared_ptr<const KeptReading>> kept_;
    std::size_t kept_bytes_ = 0;
    // The paths of binary forms read in place of texts.
    std::unordered_set<std::string> binary_forms_;
    // Files read whose identity has not been looked up yet, in the order they were
    // read: keys of the maps above, which stay where they are.
    std::vector<const std::string*> unidentified_;
    // The files read, by identity: the first one read of each.
    std::map<sys::FileIdentity, std::string> by_identity_;
    std::unordered_map<std::string, std::optional<sys::FileIdentity>> identities_;
    // By the canonical path of the file whose binary form it is.
    std::unordered_map<std::string, std::optional<sys::FileIdentity>> binary_form_identities_;
};

}  // namespace ost
