#include "included_readings.h"

#include <algorithm>
#include <utility>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"

namespace ost {

std::string read_whole(Archive& archive) {
    std::string bytes(static_cast<std::size_t>(archive.size()), '\0');
    archive.set_position(0, Archive::from_start);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        const std::uint32_t got = archive.checked_read(bytes.data() + done, piece);
        if (got == 0) break;
        done += got;
    }
    // A file that shrank meanwhile gives what it still holds, as reading it would.
    bytes.resize(done);
    archive.set_position(0, Archive::from_start);
    return bytes;
}

Archive archive_over(const KeptReading& kept) {
    const auto size = static_cast<std::uint32_t>(kept.bytes.size());
    return Archive(kept.archive_name, std::make_unique<ConstMemoryDataStore>(kept.bytes.data(), size), 0, size,
                   false);
}

std::optional<sys::FileIdentity> disk_identity(std::string_view path) {
    VirtualFileSystem* const file_system = VirtualFileSystem::instance();
    if (file_system == nullptr || !file_system->exists(path)) return std::nullopt;
    return sys::file_identity(sys::host_path(file_system->system_path(path)));
}

std::size_t NamesNotFound::memory_of_name(std::string_view name) {
    // The string, its heap block (none while the name fits in the string itself), and
    // the set's node and bucket.
    static const std::size_t kept_in_place = std::string().capacity();
    return sizeof(std::string) + (name.size() > kept_in_place ? name.size() + 1 : 0) + 32;
}

bool any_in_scope(const NamesNotFound& record, const XMLMacroTable& table) {
    if (table.macros.empty()) return false;
    if (record.checked_generation == table.generation()) return record.in_scope;
    bool found = false;
    // The smaller side is walked: a few macros in scope against many names, or few
    // names against many macros.
    if (record.names.size() <= table.macros.size()) {
        found = std::any_of(record.names.begin(), record.names.end(),
                            [&](const std::string& name) { return table.defines(name); });
    } else {
        found = std::any_of(table.macros.begin(), table.macros.end(), [&](const std::unique_ptr<XMLMacro>& macro) {
            return !macro->name.empty() && record.names.contains(std::string_view(macro->name).substr(1));
        });
    }
    // Each included record remembers its answer for this table, so one reached along
    // many paths is walked once.
    for (std::size_t i = 0; !found && i < record.included.size(); ++i) found = any_in_scope(*record.included[i], table);
    record.checked_generation = table.generation();
    record.in_scope = found;
    return found;
}

bool IncludedReadings::count_reading(const std::string& canonical_path) {
    const auto [found, first] = readings_.try_emplace(canonical_path, 0);
    ++found->second;
    if (first) unidentified_.push_back(&found->first);
    return first;
}

bool IncludedReadings::read_before(const std::string& canonical_path) const {
    const auto found = readings_.find(canonical_path);
    return found != readings_.end() && found->second > 0;
}

std::shared_ptr<const KeptReading> IncludedReadings::kept(const std::string& canonical_path) const {
    const auto found = kept_.find(canonical_path);
    return found == kept_.end() ? nullptr : found->second;
}

void IncludedReadings::keep(const std::string& canonical_path, KeptReading kept) {
    std::shared_ptr<const KeptReading>& slot = kept_[canonical_path];
    if (slot) kept_bytes_ -= slot->bytes.size();
    kept_bytes_ += kept.bytes.size();
    slot = std::make_shared<const KeptReading>(std::move(kept));
}

std::size_t IncludedReadings::drop_kept() {
    kept_.clear();
    return std::exchange(kept_bytes_, 0);
}

std::shared_ptr<const NamesNotFound> IncludedReadings::names_not_found(const std::string& canonical_path) const {
    const auto found = names_not_found_.find(canonical_path);
    return found == names_not_found_.end() ? nullptr : found->second;
}

std::shared_ptr<const NamesNotFound> IncludedReadings::record_names_not_found(const std::string& canonical_path,
                                                                              NamesNotFound record,
                                                                              std::size_t bytes) {
    std::shared_ptr<const NamesNotFound>& slot = names_not_found_[canonical_path];
    if (!slot) {
        slot = std::make_shared<const NamesNotFound>(std::move(record));
        name_record_bytes_ += bytes;
    }
    return slot;
}

std::size_t IncludedReadings::drop_name_records() {
    names_not_found_.clear();
    return std::exchange(name_record_bytes_, 0);
}

bool IncludedReadings::note_binary_form_written(const std::string& canonical_path) {
    return !binary_forms_written_.insert(canonical_path).second;
}

void IncludedReadings::note_binary_form(const std::string& path) {
    const auto [found, first] = binary_forms_.insert(path);
    if (first) unidentified_.push_back(&*found);
}

std::optional<std::string> IncludedReadings::file_read_as(const sys::FileIdentity& file) {
    for (const std::string* path : unidentified_) {
        if (const std::optional<sys::FileIdentity> identity = identity_of(*path))
            by_identity_.try_emplace(*identity, *path);
    }
    unidentified_.clear();
    const auto found = by_identity_.find(file);
    if (found == by_identity_.end()) return std::nullopt;
    return found->second;
}

std::optional<sys::FileIdentity> IncludedReadings::identity_of(const std::string& path) {
    const auto [found, added] = identities_.try_emplace(path);
    if (added) found->second = disk_identity(path);
    return found->second;
}

void IncludedReadings::note_identity(const std::string& path, const std::optional<sys::FileIdentity>& identity) {
    identities_.insert_or_assign(path, identity);
}

std::optional<sys::FileIdentity> IncludedReadings::binary_form_identity_of(const std::string& canonical_path) {
    const auto [found, added] = binary_form_identities_.try_emplace(canonical_path);
    if (added) found->second = disk_identity(XMLDocument::binary_form_name(canonical_path));
    return found->second;
}

void IncludedReadings::note_binary_form_identity(const std::string& canonical_path,
                                                 const std::optional<sys::FileIdentity>& identity) {
    binary_form_identities_.insert_or_assign(canonical_path, identity);
}

}  // namespace ost
