/*
 * Converts a width-by-height image between texel formats described by texel_format_info.
 * convert_texels rejects unconvertible formats, picks one Action from the two categories, checks
 * the buffer sizes, then fills the destination with one byte value, moves packed channels texel by
 * texel through ChannelMove, or decodes DXT1, DXT3 or DXT5 blocks through BlockRamps and the
 * rounded tables. Every moved or decoded channel is rescaled to the destination's level count
 * through a Ramp, so the format table's shifts and levels drive all packing. Format pairs with no
 * action leave the destination untouched.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "ostrelx/image/texel_format.h"
#include "ostrelx/utility/errors.h"

namespace ost {
namespace {

// Maps the levels of one channel to the levels of another in 16.16 fixed point with
// a truncated step, so that the top source level lands one below the top
// destination level unless the step divides exactly (31 of 5 bits gives 254).
class Ramp {
public:
    Ramp() = default;
    // A from_levels below 2 or a to_levels of 0 leaves every entry zero, so a channel the
    // destination lacks receives nothing. Example, 4 to 256 levels: step is 255 * 65536 / 3 =
    // 5570560, exactly 85.0, giving 0, 85, 170, 255.
    Ramp(std::uint32_t from_levels, std::uint32_t to_levels) {
        if (from_levels < 2 || to_levels == 0) return;
        const std::uint32_t step = ((to_levels - 1) * 65536u) / (from_levels - 1);
        std::uint32_t sum = 0;
        for (std::uint32_t level = 0; level < from_levels && level < entries_.size(); ++level) {
            entries_[level] = static_cast<std::uint16_t>(sum >> 16);
            sum += step;
        }
    }
    // Masking with 0xFF keeps any index inside the 256 entries, so a wider value wraps instead of
    // reading past the array.
    std::uint32_t operator[](std::uint32_t level) const { return entries_[level & 0xFF]; }

private:
    std::array<std::uint16_t, 256> entries_{};
};

// Assembles up to four bytes little-endian: 0x34 then 0x12 with bytes 2 give 0x1234.
std::uint32_t read_texel(const std::uint8_t* at, std::uint32_t bytes) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) value |= std::uint32_t{at[i]} << (8 * i);
    return value;
}

// Keeps only the low `bytes` bytes, so a 3-byte format drops bits 24 and up.
void write_texel(std::uint8_t* at, std::uint32_t value, std::uint32_t bytes) {
    for (std::uint32_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One channel of a packed conversion: where it sits in the source, how its levels
// map, where it goes in the destination.
struct ChannelMove {
    std::uint32_t source_shift = 0;
    std::uint32_t source_mask = 0;
    Ramp ramp;
    std::uint32_t destination_shift = 0;

    // Example: green of R5G6B5 has shift 5 and mask 63; with 256 destination levels at shift 8,
    // field 63 becomes 254 << 8 because the step 255 * 65536 / 63 is truncated.
    std::uint32_t apply(std::uint32_t texel) const { return ramp[(texel >> source_shift) & source_mask] << destination_shift; }
};

ChannelMove make_move(const TexelFormatInfo& from, std::size_t from_channel, const TexelFormatInfo& to,
                      std::size_t to_channel) {
    ChannelMove move;
    move.source_shift = from.shifts[from_channel];
    // Every level count in the format table is a power of two, so levels - 1 is the field's bit
    // mask (32 levels give 31).
    move.source_mask = from.levels[from_channel] - 1;
    move.ramp = Ramp(from.levels[from_channel], to.levels[to_channel]);
    move.destination_shift = to.shifts[to_channel];
    return move;
}

// Converts texel by texel: each destination texel is `constant` OR'ed with the moved channels.
template <std::size_t N>
void convert_packed(const std::uint8_t* source, std::uint8_t* destination, std::size_t texels,
                    std::uint32_t source_bytes, std::uint32_t destination_bytes,
                    const std::array<ChannelMove, N>& moves, std::uint32_t constant) {
    // Source and destination advance by their own byte sizes, so a 3-byte source can feed a 2-byte
    // destination in one pass.
    for (std::size_t i = 0; i < texels; ++i) {
        const std::uint32_t in = read_texel(source + i * source_bytes, source_bytes);
        // Moves only OR their bits in, so the constant supplies any bits no move writes, such as
        // an opaque alpha.
        std::uint32_t out = constant;
        for (const ChannelMove& move : moves) out |= move.apply(in);
        write_texel(destination + i * destination_bytes, out, destination_bytes);
    }
}

// Block decoding tables: the 8-bit value of (2a + b) / 3 for 5- and 6-bit
// endpoints, of (a + b) / 2 for the three-colour mode of DXT1, and of weighted alpha
// sums over 7 and over 5, each rounded.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> rounded_table(std::uint32_t numerator_offset, std::uint32_t divisor) {
    std::array<std::uint8_t, N> table{};
    // Each entry is 255 * s / divisor rounded half up by the offset; for two_thirds_5, s = 93
    // gives (23715 + 46) / 93 = 255.
    for (std::uint32_t s = 0; s < N; ++s) table[s] = static_cast<std::uint8_t>((255 * s + numerator_offset) / divisor);
    return table;
}
// Sizes are one past the largest index: 2 * 31 + 31 = 93, 2 * 63 + 63 = 189, 31 + 31, 63 + 63, 7 *
// 255 and 5 * 255.
constexpr auto two_thirds_5 = rounded_table<94>(46, 93);
constexpr auto two_thirds_6 = rounded_table<190>(94, 189);
constexpr auto halves_5 = rounded_table<63>(31, 62);
constexpr auto halves_6 = rounded_table<127>(63, 126);
// Example: a0 = 255, a1 = 0, k = 1 give 6 * 255 = 1530, and (255 * 1530 + 892) / 1785 = 219, the
// rounded 6/7 of 255.
constexpr auto sevenths = rounded_table<1786>(892, 1785);
constexpr auto fifths = rounded_table<1276>(637, 1275);

// The per-call ramps from the fixed widths of block data to the destination format.
struct BlockRamps {
    // Endpoints arrive as 5:6:5 and DXT3 alpha as 4 bits, while interpolated values come from the
    // 8-bit tables, hence both widths. A destination without alpha gets all-zero alpha ramps and
    // alpha_max 0.
    explicit BlockRamps(const TexelFormatInfo& to)
        : red5(32, to.levels[channel_red]), green6(64, to.levels[channel_green]), blue5(32, to.levels[channel_blue]),
          red8(256, to.levels[channel_red]), green8(256, to.levels[channel_green]),
          blue8(256, to.levels[channel_blue]), alpha8(256, to.levels[channel_alpha]),
          alpha4(16, to.levels[channel_alpha]), red_shift(to.shifts[channel_red]),
          green_shift(to.shifts[channel_green]), blue_shift(to.shifts[channel_blue]),
          alpha_shift(to.shifts[channel_alpha]), alpha_max(to.levels[channel_alpha] ? to.levels[channel_alpha] - 1 : 0) {}

    std::uint32_t colour8(std::uint32_t r, std::uint32_t g, std::uint32_t b) const {
        return red8[r] << red_shift | green8[g] << green_shift | blue8[b] << blue_shift;
    }

    Ramp red5, green6, blue5, red8, green8, blue8, alpha8, alpha4;
    std::uint32_t red_shift, green_shift, blue_shift, alpha_shift, alpha_max;
};

using BlockTexels = std::array<std::uint32_t, 16>;

std::uint32_t read_u16(const std::uint8_t* at) { return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8; }
std::uint32_t read_u32(const std::uint8_t* at) { return read_u16(at) | read_u16(at + 2) << 16; }

// The colour part of a block: two 5:6:5 endpoints and sixteen 2-bit indices. A
// DXT1 block whose first endpoint is not above the second has three colours and a
// transparent black; every other block has four colours.
BlockTexels decode_colours(const std::uint8_t* block, const BlockRamps& ramps, bool three_colour_allowed) {
    const std::uint32_t c0 = read_u16(block), c1 = read_u16(block + 2);
    const std::uint32_t r0 = c0 >> 11, g0 = (c0 >> 5) & 63, b0 = c0 & 31;
    const std::uint32_t r1 = c1 >> 11, g1 = (c1 >> 5) & 63, b1 = c1 & 31;
    std::array<std::uint32_t, 4> colours;
    colours[0] = ramps.red5[r0] << ramps.red_shift | ramps.green6[g0] << ramps.green_shift |
                 ramps.blue5[b0] << ramps.blue_shift;
    colours[1] = ramps.red5[r1] << ramps.red_shift | ramps.green6[g1] << ramps.green_shift |
                 ramps.blue5[b1] << ramps.blue_shift;
    // The comparison is on the packed 16-bit values, and equal endpoints also select three
    // colours; DXT3 and DXT5 pass false and always get four.
    if (three_colour_allowed && c0 <= c1) {
        // halves_5[31 + 0] is (7905 + 31) / 62 = 128, the rounded midpoint on the 0 to 255 scale.
        colours[2] = ramps.colour8(halves_5[r0 + r1], halves_6[g0 + g1], halves_5[b0 + b1]);
        // Index 3 is zero in every field, alpha included, whatever the destination layout.
        colours[3] = 0;
    } else {
        colours[2] = ramps.colour8(two_thirds_5[2 * r0 + r1], two_thirds_6[2 * g0 + g1], two_thirds_5[2 * b0 + b1]);
        colours[3] = ramps.colour8(two_thirds_5[r0 + 2 * r1], two_thirds_6[g0 + 2 * g1], two_thirds_5[b0 + 2 * b1]);
    }
    const std::uint32_t indices = read_u32(block + 4);
    BlockTexels texels;
    // Two bits per texel, texel 0 in the lowest bits, row by row from the top left.
    for (std::uint32_t i = 0; i < 16; ++i) texels[i] = colours[(indices >> (2 * i)) & 3];
    return texels;
}

BlockTexels decode_dxt1(const std::uint8_t* block, const BlockRamps& ramps) {
    return decode_colours(block, ramps, true);
}

BlockTexels decode_dxt3(const std::uint8_t* block, const BlockRamps& ramps) {
    // The first eight bytes hold alpha; the colour part follows and is decoded with four colours.
    BlockTexels texels = decode_colours(block + 8, ramps, false);
    for (std::uint32_t row = 0; row < 4; ++row) {
        const std::uint32_t alphas = read_u16(block + 2 * row);
        for (std::uint32_t x = 0; x < 4; ++x)
            texels[4 * row + x] |= ramps.alpha4[(alphas >> (4 * x)) & 15] << ramps.alpha_shift;
    }
    return texels;
}

BlockTexels decode_dxt5(const std::uint8_t* block, const BlockRamps& ramps) {
    BlockTexels texels = decode_colours(block + 8, ramps, false);
    const std::uint32_t a0 = block[0], a1 = block[1];
    std::array<std::uint32_t, 8> alphas;
    alphas[0] = ramps.alpha8[a0];
    alphas[1] = ramps.alpha8[a1];
    // a0 above a1 gives six interpolated values; otherwise four, with 0 and the destination's full
    // alpha in slots 6 and 7.
    if (a0 > a1) {
        for (std::uint32_t k = 1; k <= 6; ++k) alphas[k + 1] = ramps.alpha8[sevenths[(7 - k) * a0 + k * a1]];
    } else {
        for (std::uint32_t k = 1; k <= 4; ++k) alphas[k + 1] = ramps.alpha8[fifths[(5 - k) * a0 + k * a1]];
        alphas[6] = 0;
        alphas[7] = ramps.alpha_max;
    }
    std::uint64_t indices = 0;
    // Sixteen 3-bit indices take 48 bits from bytes 2 to 7, more than 32 bits hold.
    for (std::uint32_t i = 0; i < 6; ++i) indices |= std::uint64_t{block[2 + i]} << (8 * i);
    for (std::uint32_t i = 0; i < 16; ++i) texels[i] |= alphas[(indices >> (3 * i)) & 7] << ramps.alpha_shift;
    return texels;
}

// Decodes whole blocks left to right, then top to bottom; a block that reaches past
// the image's right or bottom edge is decoded whole and clipped, so every size reads
// and writes inside its buffers and small images take their texels from their one block.
template <typename Decoder>
void decode_blocks(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t width, std::uint32_t height,
                   std::uint32_t block_size, std::uint32_t texel_bytes, const BlockRamps& ramps, Decoder decode) {
    // Partial blocks count: a 5 by 3 image has 2 by 1 blocks. Blocks are read in sequence, so the
    // source holds them contiguously in this order.
    const std::uint32_t blocks_across = (width + 3) / 4, blocks_down = (height + 3) / 4;
    for (std::uint32_t by = 0; by < blocks_down; ++by) {
        for (std::uint32_t bx = 0; bx < blocks_across; ++bx) {
            const BlockTexels texels = decode(source, ramps);
            source += block_size;
            // bx stays below blocks_across, so 4 * bx is below width and the subtraction cannot
            // wrap; width 5 gives 4 then 1 column.
            const std::uint32_t columns = std::min(4u, width - 4 * bx), rows = std::min(4u, height - 4 * by);
            for (std::uint32_t y = 0; y < rows; ++y) {
                // Destination rows are exactly width texels long; std::size_t keeps the offset
                // from wrapping in 32 bits.
                std::uint8_t* row = destination + (std::size_t{4 * by + y} * width + 4 * bx) * texel_bytes;
                for (std::uint32_t x = 0; x < columns; ++x) write_texel(row + x * texel_bytes, texels[4 * y + x], texel_bytes);
            }
        }
    }
}

// The reserved luminance formats carry no channel description, so they cannot be
// converted either way.
bool convertible(TexelFormat format) {
    const TexelFormatInfo& info = texel_format_info(format);
    // Reserved luminance rows have empty level lists, while real luminance formats keep their
    // levels in the alpha slot, which this tests.
    return info.category != NOT_IMPLEMENTED && !(info.category == LUMINANCE && info.levels[channel_alpha] == 0);
}

enum class Action { none, fill_255, fill_0, luminance_to_colour, colour_to_colour, colour_add_alpha, colour_with_alpha,
                    decode_dxt1, decode_dxt3, decode_dxt5 };

// Pairs not listed, such as palette formats, DXT4, block destinations or alpha to alpha, get none;
// ARGB to RGB drops alpha through colour_to_colour.
Action choose_action(TexelFormat source_format, TexelCategory source, TexelCategory destination) {
    // Fills read no source: alpha destinations become fully opaque bytes, an alpha source gives
    // black colour.
    if (source == LUMINANCE && destination == ALPHA) return Action::fill_255;
    if (source == LUMINANCE && destination == RGB) return Action::luminance_to_colour;
    if (source == ALPHA && destination == RGB) return Action::fill_0;
    if (source == RGB && destination == ALPHA) return Action::fill_255;
    if ((source == RGB || source == ARGB) && destination == RGB) return Action::colour_to_colour;
    if (source == RGB && destination == ARGB) return Action::colour_add_alpha;
    if (source == ARGB && destination == ARGB) return Action::colour_with_alpha;
    if (source == BLOCK && source_format == TF_DXT1 && destination == RGB) return Action::decode_dxt1;
    if (source == BLOCK && (source_format == TF_DXT2 || source_format == TF_DXT3) && destination == ARGB)
        return Action::decode_dxt3;
    if (source == BLOCK && source_format == TF_DXT5 && destination == ARGB) return Action::decode_dxt5;
    return Action::none;
}

// An overflowing size comes back from texel_data_size as the largest 64-bit value, which no real
// buffer reaches.
void require_size(std::size_t have, std::uint64_t need) {
    if (have < need) throw ErrorWithCStack("Texel buffer too small for conversion");
}

}  // namespace

void convert_texels(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
                    ImageDescription source_description, ImageDescription destination_description,
                    std::uint32_t width, std::uint32_t height) {
    const TexelFormat source_format = source_description.format;
    const TexelFormat destination_format = destination_description.format;
    // The assertion texts name the engine's category table, as they always have.
    if (!convertible(source_format))
        check_failed(__FILE__, __LINE__, "category[sf] != NOT_IMPLEMENTED", "Source format for conversion not supported");
    if (!convertible(destination_format))
        check_failed(__FILE__, __LINE__, "category[df] != NOT_IMPLEMENTED",
                     "Destination format for conversion not supported");

    const TexelFormatInfo& from = texel_format_info(source_format);
    const TexelFormatInfo& to = texel_format_info(destination_format);
    const Action action = choose_action(source_format, from.category, to.category);
    // Pairs without an action return before any size check and leave the destination as it was.
    if (action == Action::none) return;

    const std::size_t texels = std::size_t{width} * height;
    // The size rounds block formats up to whole blocks, so the checks cover partial blocks.
    const std::uint64_t destination_size = texel_data_size(destination_format, width, height);
    require_size(destination.size(), destination_size);
    // A fill reads no source, so only the destination has been checked.
    if (action == Action::fill_255 || action == Action::fill_0) {
        std::memset(destination.data(), action == Action::fill_255 ? 255 : 0, destination_size);
        return;
    }
    require_size(source.size(), texel_data_size(source_format, width, height));

    switch (action) {
    case Action::luminance_to_colour: {
        // Luminance levels sit in the source's alpha slot and are copied into red, green and blue
        // alike.
        const std::array<ChannelMove, 3> moves{make_move(from, channel_alpha, to, channel_red),
                                               make_move(from, channel_alpha, to, channel_green),
                                               make_move(from, channel_alpha, to, channel_blue)};
        convert_packed(source.data(), destination.data(), texels, from.bytes, to.bytes, moves, 0);
        break;
    }
    case Action::colour_to_colour:
    case Action::colour_add_alpha: {
        const std::array<ChannelMove, 3> moves{make_move(from, channel_red, to, channel_red),
                                               make_move(from, channel_green, to, channel_green),
                                               make_move(from, channel_blue, to, channel_blue)};
        // The top alpha level at its shift: 255 << 24 for A8R8G8B8, 1 << 15 for A1R5G5B5.
        const std::uint32_t opaque = action == Action::colour_add_alpha
                                         ? (to.levels[channel_alpha] - 1) << to.shifts[channel_alpha]
                                         : 0;
        convert_packed(source.data(), destination.data(), texels, from.bytes, to.bytes, moves, opaque);
        break;
    }
    case Action::colour_with_alpha: {
        // Alpha is rescaled like the colours: A1R5G5B5 alpha 1 becomes 255 in A8R8G8B8.
        const std::array<ChannelMove, 4> moves{
            make_move(from, channel_alpha, to, channel_alpha), make_move(from, channel_red, to, channel_red),
            make_move(from, channel_green, to, channel_green), make_move(from, channel_blue, to, channel_blue)};
        convert_packed(source.data(), destination.data(), texels, from.bytes, to.bytes, moves, 0);
        break;
    }
    case Action::decode_dxt1:
        // These block sizes match block_bytes: 8 for DXT1, 16 for DXT3 and DXT5.
        decode_blocks(source.data(), destination.data(), width, height, 8, to.bytes, BlockRamps(to), decode_dxt1);
        break;
    case Action::decode_dxt3:
        decode_blocks(source.data(), destination.data(), width, height, 16, to.bytes, BlockRamps(to), decode_dxt3);
        break;
    case Action::decode_dxt5:
        decode_blocks(source.data(), destination.data(), width, height, 16, to.bytes, BlockRamps(to), decode_dxt5);
        break;
    default:
        break;
    }
}

}  // namespace ost
