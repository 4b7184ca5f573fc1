/*
 * Describes each texel format in one table indexed by the format value, giving bytes per texel, a
 * category, per-channel level counts and per-channel shifts, and derives buffer sizes from it.
 * texel_format_info maps values past the table to a zero-byte NOT_IMPLEMENTED entry. block_bytes
 * and texel_data_size add the 4 by 4 block sizes of the DXT formats, whose rows carry no channel
 * data.
 */
#include "ostrelx/image/texel_format.h"

#include <limits>

namespace ost {
namespace {

// Rows with a byte size but no channel data; the NOT_IMPLEMENTED category makes conversion reject
// them.
constexpr TexelFormatInfo unconvertible(std::uint32_t bytes) { return {bytes, NOT_IMPLEMENTED, {}, {}}; }
// Block rows carry no real byte size; block_bytes supplies it.
constexpr TexelFormatInfo block_format() { return {1, BLOCK, {}, {}}; }

// Slots follow the A8R8G8B8 row: alpha at shift 24, then red, green, blue. Luminance rows keep
// their levels in the alpha slot, palette rows their index in the red slot.
constexpr std::array<TexelFormatInfo, texel_format_count> format_table{{
    {1, LUMINANCE, {256, 0, 0, 0}, {0, 0, 0, 0}},       // TF_L8
    {1, ALPHA, {256, 0, 0, 0}, {0, 0, 0, 0}},           // TF_A8
    {1, RGB, {0, 8, 8, 4}, {0, 5, 2, 0}},               // TF_R3G3B2
    {2, RGB, {0, 32, 64, 32}, {0, 11, 5, 0}},           // TF_R5G6B5
    {2, RGB, {0, 32, 32, 32}, {0, 10, 5, 0}},           // TF_X1R5G5B5
    {2, ARGB, {2, 32, 32, 32}, {15, 10, 5, 0}},         // TF_A1R5G5B5
    {2, RGB, {0, 16, 16, 16}, {0, 8, 4, 0}},            // TF_X4R4G4B4
    {2, ARGB, {16, 16, 16, 16}, {12, 8, 4, 0}},         // TF_A4R4G4B4
    {2, ARGB, {256, 8, 8, 4}, {8, 5, 2, 0}},            // TF_A8R3G3B2
    {3, RGB, {0, 256, 256, 256}, {0, 16, 8, 0}},        // TF_R8G8B8
    {4, RGB, {0, 256, 256, 256}, {0, 16, 8, 0}},        // TF_X8R8G8B8
    {4, ARGB, {256, 256, 256, 256}, {24, 16, 8, 0}},    // TF_A8R8G8B8
    {1, PALETTE, {0, 256, 0, 0}, {0, 0, 0, 0}},         // TF_P8
    {2, PALETTE, {256, 256, 0, 0}, {8, 0, 0, 0}},       // TF_A8P8
    unconvertible(2),                                   // TF_A8L8
    unconvertible(2),                                   // TF_RESERVED_15
    unconvertible(4),                                   // TF_RESERVED_16
    unconvertible(8),                                   // TF_RESERVED_17
    unconvertible(16),                                  // TF_A32B32G32R32F
    unconvertible(4),                                   // TF_RESERVED_19
    block_format(),                                     // TF_DXT1
    block_format(),                                     // TF_RESERVED_21
    block_format(),                                     // TF_DXT2
    block_format(),                                     // TF_DXT3
    block_format(),                                     // TF_DXT4
    block_format(),                                     // TF_DXT5
    {4, LUMINANCE, {}, {}},                             // TF_RESERVED_26
    {4, LUMINANCE, {}, {}},                             // TF_RESERVED_27
    {0, LUMINANCE, {}, {}},                             // TF_RESERVED_28
}};

constexpr TexelFormatInfo no_format = unconvertible(0);

}  // namespace

const TexelFormatInfo& texel_format_info(TexelFormat format) {
    // Out-of-range values get no_format instead of indexing past the table.
    return format < texel_format_count ? format_table[format] : no_format;
}

std::uint32_t block_bytes(TexelFormat format) {
    if (texel_format_info(format).category != BLOCK) return 0;
    return format == TF_DXT1 ? 8 : 16;
}

std::uint64_t texel_data_size(TexelFormat format, std::uint32_t width, std::uint32_t height) {
    std::uint64_t across = width, down = height, unit_bytes = texel_format_info(format).bytes;
    // Counts become blocks: a 5 by 5 DXT1 image is 2 by 2 blocks, 4 * 8 = 32 bytes.
    if (const std::uint32_t bytes = block_bytes(format)) {
        across = (across + 3) / 4;
        down = (down + 3) / 4;
        unit_bytes = bytes;
    }
    // Two 32-bit counts multiply within 64 bits; the bytes per unit may not.
    std::uint64_t size = across * down;
    // Overflow yields the largest value, which a buffer-size comparison then rejects.
    if (__builtin_mul_overflow(size, unit_bytes, &size)) return std::numeric_limits<std::uint64_t>::max();
    return size;
}

}  // namespace ost
