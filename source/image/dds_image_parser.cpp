/*
 * Reads DDS files for the image loader. open() loads the 31 header words that follow the magic,
 * picks the texture format from the four-character code or from the bit count and channel masks,
 * and records the byte offset and size of every mip level of every face. The table is laid out
 * face by face, with the levels inside each face, so mip_count() is its length over the face count
 * and entry level + mip_count * face finds one level. select_face() picks the face that produce()
 * reads. produce() walks the levels down to the wanted size, copies that level straight when the
 * format matches and converts it otherwise.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "ostrelx/image/dds_format.h"
#include "ostrelx/image/image_parsers.h"

namespace ost {
namespace {

// Word indices into the 31 header words that follow the magic.
constexpr std::size_t word_height = 2;
constexpr std::size_t word_width = 3;
constexpr std::size_t word_mip_map_count = 6;
constexpr std::size_t word_four_cc = 20;
constexpr std::size_t word_rgb_bit_count = 21;
constexpr std::size_t word_red_mask = 22;
constexpr std::size_t word_alpha_mask = 25;
constexpr std::size_t word_green_mask = 23;
constexpr std::size_t word_blue_mask = 24;
constexpr std::size_t word_caps2 = 27;

constexpr const char* truncated_message = "Truncated DDS file";
constexpr std::uint32_t max_side = std::numeric_limits<std::int32_t>::max();

using dds::four_cc;
using dds::full_chain_levels;

}  // namespace

void DDSImageParser::open() {
    archive_ = open_archive();
    selected_face_ = 0;
    std::array<std::uint8_t, header_size> bytes{};
    read_exactly(archive_, 0, bytes, "Truncated DDS header");
    // Word i sits at byte 4 + 4i, because the first four bytes of the file are the magic, which
    // the words skip.
    for (std::size_t i = 0; i < header_.size(); ++i) std::memcpy(&header_[i], &bytes[4 + 4 * i], 4);

    // Four-character codes are tried first. Only when none matches are the uncompressed layouts
    // recognised: 32-bit with the A, R, G, B masks shown, or 16-bit with alpha in the high byte
    // and luminance in the red mask. Anything else is refused.
    const std::uint32_t code = header_[word_four_cc];
    if (code == four_cc("DXT1")) description_.format = TF_DXT1;
    else if (code == four_cc("DXT2")) description_.format = TF_DXT2;
    else if (code == four_cc("DXT3")) description_.format = TF_DXT3;
    else if (code == four_cc("DXT4")) description_.format = TF_DXT4;
    else if (code == four_cc("DXT5")) description_.format = TF_DXT5;
    else if (header_[word_rgb_bit_count] == 32 && header_[word_alpha_mask] == 0xFF000000 &&
             header_[word_red_mask] == 0x00FF0000 && header_[word_green_mask] == 0x0000FF00 &&
             header_[word_blue_mask] == 0x000000FF)
        description_.format = TF_A8R8G8B8;
    else if (header_[word_rgb_bit_count] == 16 && header_[word_alpha_mask] == 0xFF00 && header_[word_red_mask] == 0x00FF)
        description_.format = TF_A8L8;
    else if (code == 116)
        description_.format = TF_A32B32G32R32F;
    else
        throw ErrorWithCStack(name() + "Has an unrecognized DDS file type.");

    description_.width = header_[word_width];
    description_.height = header_[word_height];
    if (description_.width == 0 || description_.height == 0)
        throw ImageParserException(name(), "DDS image without texels");
    // Image sizes are ints to the program: a side beyond that range is refused as a
    // file too short for it would be (such a side needs 4 GB of texels at the least).
    if (description_.width > max_side || description_.height > max_side)
        throw ImageParserException(name(), truncated_message);

    // Each level halves width and height separately down to 1 and stores whole
    // blocks; a mip count beyond the full chain is taken as the full chain.
    const unsigned levels = std::clamp(header_[word_mip_map_count], 1u,
                                       full_chain_levels(description_.width, description_.height));
    // Clearing first lets open() run again on the same parser without old levels mixing with new
    // ones.
    level_offsets_.clear();
    level_sizes_.clear();
    level_offsets_.reserve(std::size_t{face_count()} * levels);
    level_sizes_.reserve(std::size_t{face_count()} * levels);
    // Texel data starts right after the header, so the first level's offset is header_size.
    std::uint64_t offset = header_size;
    for (unsigned face = 0; face < face_count(); ++face) {
        std::uint32_t width = description_.width, height = description_.height;
        for (unsigned level = 0; level < levels; ++level) {
            const std::uint64_t size = texel_data_size(description_.format, width, height);
            // Offset and size are never added: a 1000-byte file with offset 128 and size 900 fails
            // because 128 > 1000 - 900.
            if (size > archive_.size() || offset > archive_.size() - size) throw ImageParserException(name(), truncated_message);
            level_offsets_.push_back(static_cast<std::uint32_t>(offset));
            level_sizes_.push_back(static_cast<std::uint32_t>(size));
            offset += size;
            // Sides halve separately and stop at 1, so 256 x 64 goes 128 x 32, 64 x 16, and so on
            // down to 4 x 1, 2 x 1 and 1 x 1.
            width = std::max(1u, width / 2);
            height = std::max(1u, height / 2);
        }
    }
}

void DDSImageParser::close() { archive_ = Archive(std::string(), nullptr, 0, 0, true); }

// Six faces when the cube-map bit of the caps2 word is set, else one. It reads the header, so it
// means something only after open().
unsigned DDSImageParser::face_count() const { return (header_[word_caps2] & dds::caps2_cube_map) ? 6 : 1; }

// Levels per face, taken from the table open() filled, which holds face_count() * levels entries.
unsigned DDSImageParser::mip_count() const { return static_cast<unsigned>(level_offsets_.size() / face_count()); }

void DDSImageParser::select_face(unsigned face) {
    if (face >= face_count()) throw ImageParserException(name(), "No face " + std::to_string(face) + " in DDS file");
    selected_face_ = face;
}

void DDSImageParser::produce(std::span<std::uint8_t> texels, std::span<std::uint8_t> /*palette*/,
                             const ImageDescription& wanted) {
    if (!archive_.has_store() || level_offsets_.empty()) throw ImageParserException(name(), "DDS parser is not open");
    // Levels are matched by their longer side. For a 256 x 64 file and a wanted 64 x 16, the key
    // goes 256, 128, 64 and stops at level 2, whose 64 x 16 matches. A wanted 64 x 64 stops at the
    // same level and is refused by the size check below.
    const std::uint32_t wanted_key = std::max(wanted.width, wanted.height);
    std::uint32_t level_key = std::max(description_.width, description_.height);
    std::uint32_t width = description_.width, height = description_.height;
    unsigned level = 0;
    while (level_key != wanted_key && level + 1 < mip_count()) {
        level_key /= 2;
        width = std::max(1u, width / 2);
        height = std::max(1u, height / 2);
        ++level;
    }
    // Reached when the key never matched before the last level, or when the longer side matched
    // but the other side did not.
    if (width != wanted.width || height != wanted.height)
        throw ImageParserException(name(), "No level of " + std::to_string(wanted.width) + " x " +
                                               std::to_string(wanted.height) + " texels in DDS file");
    // Faces are stored one after another, each with all its levels, as open() laid them out.
    const std::size_t entry = level + std::size_t{mip_count()} * selected_face_;
    const std::uint32_t size = level_sizes_[entry];
    if (wanted.format == description_.format) {
        if (texels.size() < size) throw ImageParserException(name(), "Texel buffer too small for the wanted level");
        // Only the first size bytes of the caller's buffer are written.
        read_exactly(archive_, level_offsets_[entry], texels.first(size), truncated_message);
        return;
    }
    // Other formats read the stored level into a buffer of its own and convert it into the
    // caller's texels at the wanted size.
    std::vector<std::uint8_t> stored(size);
    read_exactly(archive_, level_offsets_[entry], stored, truncated_message);
    convert_texels(stored, texels, description_, wanted, wanted.width, wanted.height);
}

}  // namespace ost
