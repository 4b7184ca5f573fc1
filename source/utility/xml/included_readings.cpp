/*
 * Holds the bookkeeping for the files that the includes of one top-level parse read. It counts
 * readings per canonical path and keeps the bytes of files read again. It also keeps one record
 * per file of the macro names not found, with a cached answer to whether any of them is now in
 * scope. count_reading and note_binary_form queue the paths they first see, and file_read_as later
 * drains that queue to map disk identities back to paths. Identities are cached per path and can
 * be overridden through the note_ methods.
 */
#include "included_readings.h"

#include <algorithm>
#include <utility>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"

namespace ost {

std::string read_whole(Archive& archive) {
    // The string is sized to the archive first, then filled in pieces.
    std::string bytes(static_cast<std::size_t>(archive.size()), '\0');
    archive.set_position(0, Archive::from_start);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Pieces of at most 2^30 bytes fit the 32-bit read count.
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        const std::uint32_t got = archive.checked_read(bytes.data() + done, piece);
        // A read of 0 bytes ends the loop, so a short file cannot loop forever.
        if (got == 0) break;
        done += got;
    }
    // A file that shrank meanwhile gives what it still holds, as reading it would.
    bytes.resize(done);
    // Rewinding leaves the archive at its start, as it was before the read.
    archive.set_position(0, Archive::from_start);
    return bytes;
}

Archive archive_over(const KeptReading& kept) {
    const auto size = static_cast<std::uint32_t>(kept.bytes.size());
    // The archive takes the kept name, so messages name the file the bytes came from.
    return Archive(kept.archive_name, std::make_unique<ConstMemoryDataStore>(kept.bytes.data(), size), 0, size,
                   false);
}

std::optional<sys::FileIdentity> disk_identity(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    // Missing here are both a file system that has not been created and a path that does not
    // exist.
    if (file_system == nullptr || !file_system->exists(path)) return std::nullopt;
    return sys::file_identity(sys::host_path(file_system->system_path(path)));
}

std::size_t NamesNotFound::memory_of_name(const std::string& name) {
    // The string, its heap block, and the set's node and bucket.
    return sizeof(std::string) + heap_bytes(name) + 32;
}

bool any_in_scope(const NamesNotFound& record, const XMLMacroTable& table) {
    // An empty table or an empty record answers false without caching.
    if (table.macros.empty() || !record.holds_names()) return false;
    // The cache is keyed on the table generation, so a changed table is walked again.
    if (record.checked_generation == table.generation()) return record.in_scope;
    // One walk of the table, each macro's name looked for among the record's.
    bool found = !record.names.empty() &&
                 std::any_of(table.macros.begin(), table.macros.end(), [&](const std::unique_ptr<XMLMacro>& macro) {
                     // Empty macro names are skipped so substr(1) stays in range, and the first
                     // character is dropped: a macro "xabc" is looked for as "abc".
                     return !macro->name.empty() && record.names.contains(std::string_view(macro->name).substr(1));
                 });
    // Each included record remembers its answer for this table, so one reached along
    // many paths is walked once.
    for (std::size_t i = 0; !found && i < record.included.size(); ++i) found = any_in_scope(*record.included[i], table);
    record.checked_generation = table.generation();
    record.in_scope = found;
    return found;
}

bool IncludedReadings::count_reading(const std::string& canonical_path) {
    // try_emplace makes an entry with count 0 on the first reading, and the increment makes it 1.
    const auto [found, first] = readings_.try_emplace(canonical_path);
    ++found->second.count;
    // unordered_map keys do not move on rehash, so this pointer stays valid until the entry is
    // erased.
    if (first) unidentified_.push_back(&found->first);
    return first;
}

bool IncludedReadings::read_before(const std::string& canonical_path) const {
    const auto found = readings_.find(canonical_path);
    // Entries made only by the name or binary-form methods have count 0 and do not count as read.
    return found != readings_.end() && found->second.count > 0;
}

std::shared_ptr<const KeptReading> IncludedReadings::kept(const std::string& canonical_path) const {
    const auto found = kept_.find(canonical_path);
    return found == kept_.end() ? nullptr : found->second;
}

void IncludedReadings::keep(const std::string& canonical_path, KeptReading kept) {
    std::shared_ptr<const KeptReading>& slot = kept_[canonical_path];
    // Replacing 10 KB with 12 KB raises the total by 2 KB.
    if (slot) kept_bytes_ -= slot->bytes.size();
    kept_bytes_ += kept.bytes.size();
    // A new shared object is made, so readers holding the old one keep it.
    slot = std::make_shared<const KeptReading>(std::move(kept));
}

std::size_t IncludedReadings::drop_kept() {
    kept_.clear();
    // Returns the old total and resets it in the same step.
    return std::exchange(kept_bytes_, 0);
}

namespace {

// The record of every file whose references asked for no name that found no macro.
const NamesNotFound* no_names() {
    // One static record is shared by every file whose record holds no name.
    static const NamesNotFound none;
    return &none;
}

}  // namespace

const NamesNotFound* IncludedReadings::names_not_found(const std::string& canonical_path) const {
    const auto found = readings_.find(canonical_path);
    // Null means no record yet; a record without names maps to the shared empty one.
    if (found == readings_.end() || !found->second.names_recorded) return nullptr;
    const auto record = name_records_.find(canonical_path);
    return record == name_records_.end() ? no_names() : record->second.get();
}

const NamesNotFound* IncludedReadings::record_names_not_found(const std::string& canonical_path, NamesNotFound record,
                                                              std::size_t bytes) {
    FileReadings& file = readings_[canonical_path];
    // The first record wins, and a later one is discarded.
    if (file.names_recorded) return names_not_found(canonical_path);
    file.names_recorded = true;
    if (!record.holds_names()) return no_names();
    // Only records that hold names count toward the bytes.
    name_record_bytes_ += bytes;
    auto& kept = name_records_[canonical_path];
    kept = std::make_unique<const NamesNotFound>(std::move(record));
    return kept.get();
}

std::size_t IncludedReadings::drop_name_records() {
    // Clearing the flags lets each file be recorded again.
    for (auto& [path, file] : readings_) file.names_recorded = false;
    name_records_.clear();
    return std::exchange(name_record_bytes_, 0);
}

bool IncludedReadings::note_binary_form_written(const std::string& canonical_path) {
    // Returns the previous flag, so only the first call gives false.
    return std::exchange(readings_[canonical_path].binary_form_written, true);
}

void IncludedReadings::note_binary_form(const std::string& path) {
    const auto [found, first] = binary_forms_.insert(path);
    // Set nodes do not move, so the stored pointer stays valid.
    if (first) unidentified_.push_back(&*found);
}

std::optional<std::string> IncludedReadings::file_read_as(const sys::FileIdentity& file) {
    for (const std::string* path : unidentified_) {
        if (const std::optional<sys::FileIdentity> identity = identity_of(*path))
            by_identity_.try_emplace(*identity, *path);
    }
    // Paths without an identity leave the queue as well and are not looked up here again.
    unidentified_.clear();
    const auto found = by_identity_.find(file);
    if (found == by_identity_.end()) return std::nullopt;
    return found->second;
}

std::optional<sys::FileIdentity> IncludedReadings::identity_of(const std::string& path) {
    const auto [found, added] = identities_.try_emplace(path);
    // A missing file is cached as nullopt too, so the disk is asked once per path.
    if (added) found->second = disk_identity(path);
    return found->second;
}

void IncludedReadings::note_identity(const std::string& path, const std::optional<sys::FileIdentity>& identity) {
    identities_.insert_or_assign(path, identity);
}

std::optional<sys::FileIdentity> IncludedReadings::binary_form_identity_of(const std::string& canonical_path) {
    const auto [found, added] = binary_form_identities_.try_emplace(canonical_path);
    // The lookup goes to the binary form's own name, cached under the text's canonical path.
    if (added) found->second = disk_identity(XMLDocument::binary_form_name(canonical_path));
    return found->second;
}

void IncludedReadings::note_binary_form_identity(const std::string& canonical_path,
                                                 const std::optional<sys::FileIdentity>& identity) {
    binary_form_identities_.insert_or_assign(canonical_path, identity);
}

}  // namespace ost
