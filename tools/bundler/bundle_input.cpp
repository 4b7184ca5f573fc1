/*
 * Recognizes bundle files by their header. Both public functions share reads_bundle_header:
 * open_bundle_file refuses a file that fails it with a runtime_error and rewinds the archive for
 * its reader, while starts_as_bundle only answers yes or no and turns a runtime_error from opening
 * into false.
 */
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

namespace {

// Whether `archive`, read from its start, begins with a bundle's header.
bool reads_bundle_header(ost::Archive& archive)
{
    ost::BundleHeader header;
    const auto header_size = static_cast<std::uint32_t>(sizeof header);
    // A file shorter than the header fails before any read is tried, and only versions 1 and 2 are
    // accepted.
    const bool whole_header = archive.size() >= header_size && archive.checked_read(&header, header_size) == header_size;
    return whole_header && std::memcmp(header.magic, ost::BundleHeader().magic, sizeof header.magic) == 0 &&
           (header.version == 1 || header.version == 2);
}

}  // namespace

ost::Archive open_bundle_file(const std::string& path)
{
    ost::Archive archive = shared_disk_file_system().open(disk_path_of_argument(path), "r");
    if (!reads_bundle_header(archive)) throw std::runtime_error(path + " is not a bundle file");
    // The header check moved the position past the header, and readers expect the start.
    archive.set_position(0, ost::Archive::from_start);
    return archive;
}

bool starts_as_bundle(const std::string& path)
{
    try {
        ost::Archive archive = shared_disk_file_system().open(path, "r");
        return archive.has_store() && reads_bundle_header(archive);
    } catch (const std::runtime_error&) {
        return false;  // a file that cannot be read is not known to be a bundle
    }
}
