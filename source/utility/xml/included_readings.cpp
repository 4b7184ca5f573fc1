#include "included_readings.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/utility/virtual_file_system.h"

namespace ost {

bool can_keep(const Archive& archive) { return archive.size() <= std::numeric_limits<std::uint32_t>::max(); }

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

bool IncludedReadings::count_reading(const std::string& canonical_path) {
    return ++files_[canonical_path].readings == 1;
}

bool IncludedReadings::read_before(const std::string& canonical_path) const {
    const auto found = files_.find(canonical_path);
    return found != files_.end() && found->second.readings > 0;
}

const KeptReading* IncludedReadings::kept(const std::string& canonical_path) const {
    const auto found = files_.find(canonical_path);
    return found == files_.end() ? nullptr : found->second.kept.get();
}

void IncludedReadings::keep(const std::string& canonical_path, KeptReading kept) {
    files_[canonical_path].kept = std::make_unique<KeptReading>(std::move(kept));
}

std::optional<std::string> IncludedReadings::file_read_as(const sys::FileIdentity& file) {
    for (auto* files : {&files_, &binary_forms_}) {
        for (auto& [path, read] : *files) {
            if (!read.identity_known) {
                read.identity = disk_identity(path);
                read.identity_known = true;
            }
            if (read.identity == file) return path;
        }
    }
    return std::nullopt;
}

}  // namespace ost
