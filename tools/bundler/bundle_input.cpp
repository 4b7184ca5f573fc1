#include "bundle_input.h"

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "ostrelx/utility/bundle.h"
#include "path_helpers.h"
#include "streams.h"

void require_bundle_argument(const std::string& path)
{
    if (!path.empty()) return;
    const std::string report = "No bundle file specified.";
    error_stream << report << std::endl;
    throw BundlerError(report);
}

ost::Archive open_bundle_file(const std::string& path)
{
    ost::Archive archive = shared_disk_file_system().open(disk_path_of_argument(path), "r");
    ost::BundleHeader header;
    const auto header_size = static_cast<std::uint32_t>(sizeof header);
    const bool whole_header = archive.size() >= header_size && archive.checked_read(&header, header_size) == header_size;
    if (!whole_header || std::memcmp(header.magic, ost::BundleHeader().magic, sizeof header.magic) != 0 ||
        (header.version != 1 && header.version != 2)) {
        throw std::runtime_error(path + " is not a bundle file");
    }
    archive.set_position(0, ost::Archive::from_start);
    return archive;
}
