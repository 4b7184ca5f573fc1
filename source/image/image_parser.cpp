/*
 * Holds the file access shared by the image parsers. It resolves the file name and opens the file
 * through the injected file system or the global virtual one. It also reads exact byte ranges,
 * failing with the caller's message when the file is too short.
 */
#include <algorithm>

#include "ostrelx/image/image_parsers.h"
#include "ostrelx/utility/virtual_file_system.h"

namespace ost {

std::string ImageParser::file_name() const {
    VirtualFileSystem* file_system = VirtualFileSystem::instance();
    // Without a virtual file system, the name is returned as given.
    return file_system ? file_system->system_path(file_name_) : file_name_;
}

Archive ImageParser::open_archive() const {
    FileSystem* file_system = file_system_ ? file_system_ : VirtualFileSystem::instance();
    Archive archive = file_system ? file_system->open(file_name_, "r") : Archive();
    if (!archive.has_store()) throw ErrorWithCStack("Image parser cannot open " + file_name_ + ".");
    return archive;
}

void ImageParser::read_exactly(Archive& archive, std::uint64_t offset, std::span<std::uint8_t> bytes,
                               const char* message) const {
    // The range is checked without adding offset and size, so a huge request cannot wrap past the
    // end.
    if (offset > archive.size() || bytes.size() > archive.size() - offset) throw ImageParserException(file_name_, message);
    archive.set_position(offset, Archive::from_start);
    // Reads go in 1 GiB pieces because checked_read takes a 32-bit count.
    constexpr std::size_t chunk = std::size_t{1} << 30;
    for (std::size_t done = 0; done < bytes.size();) {
        const auto count = static_cast<std::uint32_t>(std::min(chunk, bytes.size() - done));
        const std::uint32_t got = archive.checked_read(bytes.data() + done, count);
        if (got != count) throw ImageParserException(file_name_, message);
        done += got;
    }
}

}  // namespace ost
