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
#include "ostrelx/utility/xml.h"

// The included files that one top-level parse reads. Private to the XML module.
namespace ost {

// A file's bytes as one reading took them: its text, or the binary form that the
// reading chose in its place.
struct KeptReading {
    bool binary_form = false;
    // For a binary form: no text stood beside it, so it is the file itself.
    bool without_text = false;
    // The name that messages give the file's text or binary form.
    std::string archive_name;
    std::string bytes;
};

// The macro names that references asked for where no macro of the name was in
// scope, in one reading of a file and in the files it included. Every reference of a
// parse finds the macro it finds, or none, and that alone steers the parse: read again
// under other macros, the file gives the same tree wherever none of these names is in
// scope, since each reference then finds what it found before. A file whose reading
// found none of its references among the macros of including files gave what it gives
// alone, so its binary form stands in for it wherever none of its names is in scope.
struct NamesNotFound {
    // Names are looked up by view, without a string made for each.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

    // The names this file's own references asked for, and those of included files
    // without a record of their own.
    NameSet names;
    // The records of included files, each one holding some name. The parse's readings
    // own every record, and keep it to the end of the parse.
    std::vector<const NamesNotFound*> included;
    // The table generation that `in_scope` was last found for (0: never).
    mutable std::uint64_t checked_generation = 0;
    mutable bool in_scope = false;

    bool holds_names() const { return !names.empty() || !included.empty(); }
    // What a name in the set takes, as the bound of a parse counts it.
    static std::size_t memory_of_name(const std::string& name);
};

// Whether a macro of any of the names of `record` (and of the records it holds) is in
// `table`.
bool any_in_scope(const NamesNotFound& record, const XMLMacroTable& table);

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
    // The record of the names that the file's references asked for where no macro
    // of the name was in scope, from a reading of its text that gave what the file
    // gives alone; null while there is none. The first record of a file stays: every
    // such reading finds the same names.
    const NamesNotFound* names_not_found(const std::string& canonical_path) const;
    // Keeps `record` (whose names take `bytes` as the bound counts them) unless the file
    // has one already; returns the file's record. A record without names takes no room
    // of its own: all such records are one.
    const NamesNotFound* record_names_not_found(const std::string& canonical_path, NamesNotFound record,
                                                std::size_t bytes);
    // Drops every record; returns the bytes that their names held.
    std::size_t drop_name_records();
    // Whether this parse wrote the binary form of the file before; notes that it
    // writes it now. A parse writes each file's binary form at most once.
    bool note_binary_form_written(const std::string& canonical_path);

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
    // What the parse knows of each file it read: one entry a file, so that a parse of
    // many distinct files holds little for each.
    struct FileReadings {
        std::uint32_t count = 0;
        bool binary_form_written = false;
        // A record of names was kept: in name_records_, or none when it holds no name.
        bool names_recorded = false;
    };
    std::unordered_map<std::string, FileReadings> readings_;
    // The records of files that hold some name; those of most files hold none.
    std::unordered_map<std::string, std::unique_ptr<const NamesNotFound>> name_records_;
    std::size_t name_record_bytes_ = 0;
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
