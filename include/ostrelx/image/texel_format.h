#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The engine's texel formats, their per-format tables, and the conversion of texel
// data from one format into another (4x4 block formats decoded on the way).
namespace ost {

enum TexelFormat : std::uint32_t {
    TF_L8 = 0,
    TF_A8 = 1,
    TF_R3G3B2 = 2,
    TF_R5G6B5 = 3,
    TF_X1R5G5B5 = 4,
    TF_A1R5G5B5 = 5,
    TF_X4R4G4B4 = 6,
    TF_A4R4G4B4 = 7,
    TF_A8R3G3B2 = 8,
    TF_R8G8B8 = 9,
    TF_X8R8G8B8 = 10,
    TF_A8R8G8B8 = 11,
    TF_P8 = 12,
    TF_A8P8 = 13,
    TF_A8L8 = 14,
    TF_RESERVED_15 = 15,
    TF_RESERVED_16 = 16,
    TF_RESERVED_17 = 17,
    TF_A32B32G32R32F = 18,
    TF_RESERVED_19 = 19,
    TF_DXT1 = 20,
    TF_RESERVED_21 = 21,
    TF_DXT2 = 22,
    TF_DXT3 = 23,
    TF_DXT4 = 24,
    TF_DXT5 = 25,
    TF_RESERVED_26 = 26,
    TF_RESERVED_27 = 27,
    TF_RESERVED_28 = 28,
    TF_NONE = 29,  // the format of a description nothing has filled in
};

inline constexpr std::uint32_t texel_format_count = 29;

enum TexelCategory : std::uint32_t {
    LUMINANCE = 0,  // one channel that stands for grey
    ALPHA = 1,      // one alpha channel
    RGB = 2,        // packed colour without alpha
    ARGB = 3,       // packed colour with alpha
    PALETTE = 4,    // palette indices
    BLOCK = 5,      // 4x4 block compression
    NOT_IMPLEMENTED = 6,
};

// Channel order of the level and shift tables.
enum Channel : std::size_t { channel_alpha = 0, channel_red = 1, channel_green = 2, channel_blue = 3 };

struct TexelFormatInfo {
    // Block formats carry a placeholder of 1: their data is counted in blocks.
    std::uint32_t bytes;
    TexelCategory category;
    // Levels of alpha, red, green and blue (0: the channel is absent). A format of
    // one channel (luminance, alpha) keeps it in the alpha slot; palette formats keep
    // their index in the red slot.
    std::array<std::uint32_t, 4> levels;
    // Bit position of each channel in the texel read as a little-endian integer.
    std::array<std::uint32_t, 4> shifts;
};

// The tables of `format`; an out-of-range value (TF_NONE among them) gives a
// format of no bytes in the category NOT_IMPLEMENTED.
const TexelFormatInfo& texel_format_info(TexelFormat format);

// The width, height and format of an image or of the texels wanted from it.
struct ImageDescription {
    TexelFormat format = TF_NONE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ImageDescription&, const ImageDescription&) = default;
};

// Bytes of 8 (DXT1) or 16 (the other block formats) per 4x4 block; 0 for formats
// that are not block formats.
std::uint32_t block_bytes(TexelFormat format);

// Bytes that `width` x `height` texels of `format` occupy: whole blocks for block
// formats (a partial block counts whole), else bytes per texel x texels. Never
// wraps: a size beyond 64 bits gives the largest 64-bit value, more than any file
// or buffer holds.
std::uint64_t texel_data_size(TexelFormat format, std::uint32_t width, std::uint32_t height);

// Converts `width` x `height` texels of `source_description.format` into
// `destination_description.format`; only the two formats of the descriptions are
// read. Rows follow each other with no gap. Pairs that have no conversion leave the
// destination as it was. Raises ErrorWithCStack when either format cannot be
// converted at all, or when a buffer is smaller than the texels need.
void convert_texels(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
                    ImageDescription source_description, ImageDescription destination_description,
                    std::uint32_t width, std::uint32_t height);

}  // namespace ost
