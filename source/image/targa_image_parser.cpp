/*
 * Reads uncompressed TARGA files. open() decodes the header, accepts colour-mapped, true-colour
 * and grey images of 8, 16, 24 or 32 bits, and checks that the file holds every texel. produce()
 * reads the palette when asked and loads all texels, putting them in top-down, left-to-right
 * order. It then resamples them to the wanted size by nearest texel and copies or converts them
 * into the caller's buffer. Texel data sits after the header, the image id and the colour map,
 * which texel_offset() adds up; description() and produce() both demand an open archive.
 */
#include <algorithm>
#include <cstring>

#include "ostrelx/image/image_parsers.h"
#include "ostrelx/utility/errors.h"

namespace ost {
namespace {

constexpr const char* truncated_message = "Truncated TARGA file";

// Little-endian 16-bit value, as TARGA stores its header numbers.
std::uint16_t read_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// Nearest-texel resampling in 16.16 steps, as the engine's loaders have always done it.
std::vector<std::uint8_t> resample_nearest(const std::vector<std::uint8_t>& source, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t bytes, std::uint32_t wanted_width,
                                           std::uint32_t wanted_height) {
    std::vector<std::uint8_t> result(std::size_t{wanted_width} * wanted_height * bytes);
    // Steps are source texels per output texel in 16.16 fixed point. Shrinking 4 to 3 gives a step
    // of 87381 and picks source columns 0, 1, 2; growing 2 to 4 gives 32768 and picks 0, 0, 1, 1.
    const std::uint64_t step_x = (std::uint64_t{width} << 16) / wanted_width;
    const std::uint64_t step_y = (std::uint64_t{height} << 16) / wanted_height;
    std::uint8_t* out = result.data();
    std::uint64_t y_sum = 0;
    for (std::uint32_t j = 0; j < wanted_height; ++j, y_sum += step_y) {
        // Each output row copies whole texels from the source row named by y_sum's integer part.
        const std::uint8_t* row = source.data() + (y_sum >> 16) * width * bytes;
        std::uint64_t x_sum = 0;
        for (std::uint32_t i = 0; i < wanted_width; ++i, x_sum += step_x, out += bytes)
            std::memcpy(out, row + (x_sum >> 16) * bytes, bytes);
    }
    return result;
}

}  // namespace

void TargaImageParser::open() {
    archive_ = open_archive();
    std::array<std::uint8_t, header_size> bytes{};
    read_exactly(archive_, 0, bytes, "Truncated TARGA header");
    header_.id_length = bytes[0];
    header_.colour_map_type = bytes[1];
    header_.image_type = bytes[2];
    header_.first_entry = read_u16(&bytes[3]);
    header_.colour_map_length = read_u16(&bytes[5]);
    header_.colour_map_entry_bits = bytes[7];
    header_.width = read_u16(&bytes[12]);
    header_.height = read_u16(&bytes[14]);
    header_.pixel_depth = bytes[16];
    header_.descriptor = bytes[17];

    // Type 1 is colour-mapped, 2 true-colour and 3 grey; every other type, the run-length ones
    // among them, is refused.
    if (header_.image_type == 1) {
        if (header_.colour_map_entry_bits != 24 && header_.colour_map_entry_bits != 32)
            throw ImageParserException(
                name(), "Palettized TARGA files with palette resolution other than 24 or 32 bits unsupported");
    } else if (header_.image_type != 2 && header_.image_type != 3) {
        throw ImageParserException(name(), "Unsupported TARGA type");
    }
    description_.width = header_.width;
    description_.height = header_.height;

    // The low four bits of the descriptor count alpha bits per texel. 8- and 32-bit images must
    // declare 8 of them and 16- and 24-bit images none, or the depth is refused.
    const unsigned attribute_bits = header_.descriptor & 0x0F;
    unsigned wanted_attribute_bits = 0;
    switch (header_.pixel_depth) {
    case 8:
        // An 8-bit texel is a palette index in a colour-mapped file and a grey level otherwise.
        description_.format = header_.image_type == 1 ? TF_P8 : TF_L8;
        wanted_attribute_bits = 8;
        break;
    // Targa keeps 16-bit texels as 1:5:5:5.
    case 16: description_.format = TF_X1R5G5B5; break;
    case 24: description_.format = TF_R8G8B8; break;
    case 32:
        description_.format = TF_A8R8G8B8;
        wanted_attribute_bits = 8;
        break;
    default: throw ImageParserException(name(), "Unsupported color depth");
    }
    if (attribute_bits != wanted_attribute_bits) throw ImageParserException(name(), "Unsupported color depth");

    // (depth + 1) / 8 gives the bytes per texel: 1, 2, 3 or 4 for the accepted depths. A 640 x 480
    // 24-bit image needs 921600 bytes after texel_offset().
    const std::uint64_t texel_bytes = std::uint64_t{header_.pixel_depth + 1u} / 8 * header_.width * header_.height;
    // Compared by subtraction so the sum cannot wrap; a short file is refused here rather than
    // later, when produce() reads it.
    if (texel_offset() > archive_.size() || texel_bytes > archive_.size() - texel_offset())
        throw ImageParserException(name(), truncated_message);
}

void TargaImageParser::require_open() const {
    // Reports through check_failed, so description() and produce() stop before touching an
    // unopened file.
    if (!archive_.has_store()) check_failed(__FILE__, __LINE__, "bool(_archive)", "");
}

void TargaImageParser::close() { archive_ = Archive(std::string(), nullptr, 0, 0, true); }

ImageDescription TargaImageParser::description() const {
    require_open();
    return description_;
}

std::uint64_t TargaImageParser::colour_map_bytes() const {
    // A 256-entry map of 24-bit entries takes 256 * 3 = 768 bytes.
    return std::uint64_t{header_.colour_map_length} * ((header_.colour_map_entry_bits + 1u) / 8);
}

std::uint64_t TargaImageParser::texel_offset() const { return header_size + header_.id_length + colour_map_bytes(); }

void TargaImageParser::read_palette(std::span<std::uint8_t> palette) {
    // Only 24- and 32-bit entries are read. A colour-mapped image with other entries is
    // refused when it is opened; a true-colour image may still carry such a map, which
    // nothing uses, so its entries are left where they are.
    const std::uint8_t entry_bits = header_.colour_map_entry_bits;
    if (entry_bits != 24 && entry_bits != 32) return;
    const std::uint64_t first = header_.first_entry, count = header_.colour_map_length;
    if (count == 0) return;
    // Entries land from first_entry onward, four bytes each, so first 0 with count 256 needs a
    // 1024-byte buffer.
    if ((first + count) * 4 > palette.size()) throw ImageParserException(name(), "Palette does not fit its buffer");
    std::vector<std::uint8_t> entries(colour_map_bytes());
    // The map starts right after the header and the image id.
    read_exactly(archive_, header_size + header_.id_length, entries, truncated_message);
    std::uint8_t* out = palette.data() + first * 4;
    if (entry_bits == 32) {
        // 32-bit entries are copied as stored.
        std::memcpy(out, entries.data(), entries.size());
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out + 4 * i, &entries[3 * i], 3);
        // 24-bit entries get an opaque alpha byte.
        out[4 * i + 3] = 255;
    }
}

std::vector<std::uint8_t> TargaImageParser::read_top_down_texels() {
    const std::uint32_t pixel_bytes = (header_.pixel_depth + 1u) / 8;
    const std::size_t row_bytes = std::size_t{pixel_bytes} * header_.width;
    std::vector<std::uint8_t> texels(row_bytes * header_.height);
    read_exactly(archive_, texel_offset(), texels, truncated_message);
    // Descriptor bit 0x20 marks the first stored row as the top, and bit 0x10 marks the first
    // texel of a row as the rightmost.
    const bool top_down = header_.descriptor & 0x20;
    const bool right_to_left = header_.descriptor & 0x10;
    if (!top_down) {
        // Bottom-up files swap row r with row height - 1 - r; with an odd height, the middle row
        // stays put.
        for (std::size_t row = 0; row < header_.height / 2u; ++row)
            std::swap_ranges(texels.begin() + row * row_bytes, texels.begin() + (row + 1) * row_bytes,
                             texels.end() - (row + 1) * row_bytes);
    }
    if (right_to_left) {
        for (std::size_t row = 0; row < header_.height; ++row) {
            std::uint8_t* start = texels.data() + row * row_bytes;
            // Mirrors the row whole texels at a time, pixel_bytes wide each.
            for (std::size_t left = 0, right = header_.width; left + 1 < right; ++left, --right)
                std::swap_ranges(start + left * pixel_bytes, start + (left + 1) * pixel_bytes,
                                 start + (right - 1) * pixel_bytes);
        }
    }
    return texels;
}

void TargaImageParser::produce(std::span<std::uint8_t> texels, std::span<std::uint8_t> palette,
                               const ImageDescription& wanted) {
    require_open();
    if (wanted.width == 0 || wanted.height == 0) throw ImageParserException(name(), "Cannot produce an empty image");
    // An image without texels opens (its header is sound) but has nothing to resample.
    if (description_.width == 0 || description_.height == 0)
        throw ImageParserException(name(), "TARGA image without texels");
    // The buffer must hold the whole wanted image in the wanted format, which also covers the
    // straight copy below when the formats match.
    if (texels.size() < texel_data_size(wanted.format, wanted.width, wanted.height))
        throw ImageParserException(name(), "Texel buffer too small for the wanted image");
    // The palette is filled only for files that carry a colour map, and only when the caller
    // passes a buffer for it.
    if (header_.colour_map_type == 1 && !palette.empty()) read_palette(palette);

    std::vector<std::uint8_t> image = read_top_down_texels();
    // Resampling moves whole texels of the stored format's width.
    const std::uint32_t bytes = texel_format_info(description_.format).bytes;
    if (wanted.width != description_.width || wanted.height != description_.height)
        image = resample_nearest(image, description_.width, description_.height, bytes, wanted.width, wanted.height);
    if (wanted.format == description_.format) {
        std::memcpy(texels.data(), image.data(), image.size());
        return;
    }
    convert_texels(image, texels, description_, wanted, wanted.width, wanted.height);
}

}  // namespace ost
