/*
 * Writes and reads DDS files through libsquish behind the Nvdxt types. nvdxt_compress() checks the
 * options and that the supplied mip chain halves level by level. It then writes a 128-byte header
 * and each level, block-compressed by libsquish or repacked as A8R8G8B8 or A8L8, through the
 * caller's write callback. nvdxt_read_dds() reads the header through a read callback, maps it to a
 * StoredFormat and decodes each level into an RGBA chain, which it hands to the container only
 * when every level has been read. StoredFormat ties both directions together: it carries the
 * libsquish flag or the texel width, and gives each level's byte size.
 */
#include "ostrelx/image/dxt_library.h"

#include "ostrelx/image/dds_format.h"

#include <squish.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace {

constexpr std::uint32_t dds_magic = 0x20534444;  // "DDS "
constexpr std::uint32_t dds_header_size = 124;
// The magic word plus the 124-byte header.
constexpr std::size_t dds_file_header_bytes = 128;

// Header flags.
constexpr std::uint32_t flag_caps = 0x1, flag_height = 0x2, flag_width = 0x4, flag_pitch = 0x8,
                        flag_pixel_format = 0x1000, flag_mip_map_count = 0x20000, flag_linear_size = 0x80000;
// Pixel format flags.
constexpr std::uint32_t pf_alpha_pixels = 0x1, pf_alpha = 0x2, pf_four_cc = 0x4, pf_rgb = 0x40,
                        pf_luminance = 0x20000;
// Caps.
constexpr std::uint32_t caps_complex = 0x8, caps_texture = 0x1000, caps_mip_map = 0x400000;
constexpr std::uint32_t caps2_volume = 0x200000;

// Word indices of the header after the magic (the same layout the engine's parser reads).
enum HeaderWord : std::size_t {
    word_size = 0, word_flags = 1, word_height = 2, word_width = 3, word_pitch = 4, word_depth = 5,
    word_mip_map_count = 6, word_pf_size = 18, word_pf_flags = 19, word_four_cc = 20, word_bit_count = 21,
    word_red_mask = 22, word_green_mask = 23, word_blue_mask = 24, word_alpha_mask = 25, word_caps = 26,
    word_caps2 = 27,
};
using HeaderWords = std::array<std::uint32_t, 31>;

using ost::dds::four_cc;

// Next mip side. Sides of 0 or 1 give 1, so a chain ends in 1 x 1 levels rather than reaching 0.
std::int32_t halve(std::int32_t side) { return side < 2 ? 1 : side / 2; }

std::int32_t full_chain_levels(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::int32_t>(ost::dds::full_chain_levels(width, height));
}

// Blocks are 4 x 4 texels and partial blocks round up, so 5 x 3 texels need 2 x 1 = 2 blocks.
std::uint64_t block_count(std::int32_t width, std::int32_t height) {
    return std::uint64_t((width + 3) / 4) * std::uint64_t((height + 3) / 4);
}

// How one texture format is stored.
struct StoredFormat {
    int squish_flags = 0;           // block formats: libsquish's format flag; 0 otherwise
    std::uint32_t texel_bytes = 0;  // uncompressed formats
    std::uint32_t four_cc = 0;
    std::uint32_t pf_flags = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha

    std::uint64_t level_bytes(std::int32_t width, std::int32_t height) const {
        // DXT1 blocks take 8 bytes and the other block formats 16, so 5 x 3 texels need 16 or 32
        // bytes. Uncompressed levels take width * height * texel_bytes, so 5 x 3 A8R8G8B8 is 60
        // bytes.
        if (squish_flags) return block_count(width, height) * (squish_flags & squish::kDxt1 ? 8 : 16);
        return std::uint64_t(width) * height * texel_bytes;
    }
};

// Maps a requested output format to its stored layout. Unknown formats give nothing, which
// nvdxt_compress reports as unsupported options.
std::optional<StoredFormat> stored_format(std::int32_t texture_format) {
    switch (texture_format) {
    case NvdxtCompressionOptions::format_dxt1: return StoredFormat{squish::kDxt1, 0, four_cc("DXT1"), pf_four_cc, {}};
    case NvdxtCompressionOptions::format_dxt3: return StoredFormat{squish::kDxt3, 0, four_cc("DXT3"), pf_four_cc, {}};
    case NvdxtCompressionOptions::format_dxt5: return StoredFormat{squish::kDxt5, 0, four_cc("DXT5"), pf_four_cc, {}};
    case NvdxtCompressionOptions::format_a8r8g8b8:
        return StoredFormat{0, 4, 0, pf_rgb | pf_alpha_pixels, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}};
    case NvdxtCompressionOptions::format_a8l8:
        // Luminance lives in the low byte, named by the red mask, and alpha in the high byte,
        // matching what encode_level writes.
        return StoredFormat{0, 2, 0, pf_luminance | pf_alpha_pixels, {0x00FF, 0, 0, 0xFF00}};
    default: return std::nullopt;
    }
}

std::array<std::uint8_t, dds_file_header_bytes> make_header(const NvdxtImage& top, std::int32_t levels,
                                                             const StoredFormat& format) {
    HeaderWords words{};
    const bool compressed = format.squish_flags != 0;
    words[word_size] = dds_header_size;
    // Compressed files announce a linear size for the top level and uncompressed ones a row pitch;
    // the flag set tells which of the two word_pitch holds.
    words[word_flags] = flag_caps | flag_height | flag_width | flag_pixel_format | flag_mip_map_count |
                        (compressed ? flag_linear_size : flag_pitch);
    words[word_height] = static_cast<std::uint32_t>(top.height);
    words[word_width] = static_cast<std::uint32_t>(top.width);
    // A 256 x 256 DXT5 top level gives 64 * 64 * 16 = 65536 bytes, while a 256-wide A8R8G8B8 level
    // gives a pitch of 1024.
    words[word_pitch] = compressed ? static_cast<std::uint32_t>(format.level_bytes(top.width, top.height))
                                   : static_cast<std::uint32_t>(top.width) * format.texel_bytes;
    words[word_mip_map_count] = static_cast<std::uint32_t>(levels);
    words[word_pf_size] = 32;
    words[word_pf_flags] = format.pf_flags;
    words[word_four_cc] = format.four_cc;
    // Zero for block formats, whose texel_bytes is 0.
    words[word_bit_count] = format.texel_bytes * 8;
    words[word_red_mask] = format.masks[0];
    words[word_green_mask] = format.masks[1];
    words[word_blue_mask] = format.masks[2];
    words[word_alpha_mask] = format.masks[3];
    // The complex and mip-map caps are set only when there is more than one level.
    words[word_caps] = caps_texture | (levels > 1 ? caps_complex | caps_mip_map : 0);
    std::array<std::uint8_t, dds_file_header_bytes> bytes{};
    // The magic comes first, then the 31 words, together filling all 128 bytes.
    std::memcpy(bytes.data(), &dds_magic, 4);
    std::memcpy(bytes.data() + 4, words.data(), sizeof(words));
    return bytes;
}

// Encodes one RGBA level into a buffer sized by level_bytes.
std::vector<std::uint8_t> encode_level(const NvdxtImage& level, const StoredFormat& format, int fit_flags) {
    std::vector<std::uint8_t> bytes(format.level_bytes(level.width, level.height));
    if (format.squish_flags) {
        // libsquish reads four-byte RGBA texels and writes blocks; fit_flags choose its colour
        // fitting method.
        squish::CompressImage(level.pixels.data(), level.width, level.height, bytes.data(),
                              format.squish_flags | fit_flags);
        return bytes;
    }
    const std::size_t texels = std::size_t(level.width) * level.height;
    const std::uint8_t* in = level.pixels.data();
    std::uint8_t* out = bytes.data();
    for (std::size_t i = 0; i < texels; ++i, in += 4, out += format.texel_bytes) {
        if (format.texel_bytes == 4) {
            // Bytes go out as B, G, R, A. Read as a little-endian word, they match the 0x00FF0000
            // red, 0x0000FF00 green, 0x000000FF blue and 0xFF000000 alpha masks of the header.
            out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
        } else {
            // A8L8 keeps the red byte as luminance, plus the alpha byte; green and blue are
            // dropped.
            out[0] = in[0], out[1] = in[3];
        }
    }
    return bytes;
}

// A chain is usable when it has levels and its top level is at least 1 x 1. Each level must also
// be halve() of the one above it and hold exactly width * height * 4 bytes.
bool chain_is_consistent(const NvdxtMipChain& chain) {
    const auto& levels = chain.levels();
    if (levels.empty()) return false;
    std::int32_t width = levels.front().width, height = levels.front().height;
    if (width < 1 || height < 1) return false;
    for (const NvdxtImage& level : levels) {
        if (level.width != width || level.height != height ||
            level.pixels.size() != std::size_t(width) * std::size_t(height) * 4)
            return false;
        width = halve(width);
        height = halve(height);
    }
    return true;
}

// Channel masks of an uncompressed DDS file, turned into shifts and widths.
struct MaskedChannel {
    // mask holds the channel's bits, shift is the position of its lowest set bit, and max is the
    // field's value with all its bits set.
    std::uint32_t mask = 0, shift = 0, max = 0;

    explicit MaskedChannel(std::uint32_t channel_mask) : mask(channel_mask) {
        if (!mask) return;
        while (!((mask >> shift) & 1)) ++shift;
        max = mask >> shift;
    }
    std::uint8_t value(std::uint32_t texel, std::uint8_t absent) const {
        if (!mask) return absent;
        // Scales the field to 0..255 with rounding. In a 5-bit field (max 31), a value of 16 gives
        // (16 * 255 + 15) / 31 = 132, and 31 gives 255.
        return static_cast<std::uint8_t>((std::uint64_t((texel & mask) >> shift) * 255 + max / 2) / max);
    }
};

// Decodes an uncompressed level into RGBA, reading one texel_bytes-wide word per texel.
void decode_masked_level(const std::vector<std::uint8_t>& stored, NvdxtImage& level, const HeaderWords& words) {
    const std::uint32_t texel_bytes = words[word_bit_count] / 8;
    const bool luminance = words[word_pf_flags] & pf_luminance;
    const MaskedChannel red(words[word_red_mask]), green(words[word_green_mask]), blue(words[word_blue_mask]);
    // Alpha counts only when the pixel-format flags say it is present; otherwise every texel gets
    // the opaque default 255.
    const MaskedChannel alpha((words[word_pf_flags] & (pf_alpha_pixels | pf_alpha)) ? words[word_alpha_mask] : 0);
    const std::size_t texels = std::size_t(level.width) * level.height;
    for (std::size_t i = 0; i < texels; ++i) {
        std::uint32_t texel = 0;
        // Texels are assembled least significant byte first, so a 24-bit texel of bytes 0x10 0x20
        // 0x30 becomes 0x302010.
        for (std::uint32_t b = 0; b < texel_bytes; ++b) texel |= std::uint32_t(stored[i * texel_bytes + b]) << (8 * b);
        std::uint8_t* out = &level.pixels[i * 4];
        out[0] = red.value(texel, 0);
        // Luminance files repeat the red-mask value in green and blue, giving grey.
        out[1] = luminance ? out[0] : green.value(texel, 0);
        out[2] = luminance ? out[0] : blue.value(texel, 0);
        out[3] = alpha.value(texel, 255);
    }
}

// The stored format of a DDS header, or nothing when this reader does not take it.
std::optional<StoredFormat> format_of_header(const HeaderWords& words) {
    const std::uint32_t pf_flags = words[word_pf_flags];
    if (pf_flags & pf_four_cc) {
        const std::uint32_t code = words[word_four_cc];
        if (code == four_cc("DXT1")) return StoredFormat{squish::kDxt1, 0, code, pf_flags, {}};
        // DXT2 is decoded with the DXT3 block layout, and DXT4 below with the DXT5 one.
        if (code == four_cc("DXT2") || code == four_cc("DXT3")) return StoredFormat{squish::kDxt3, 0, code, pf_flags, {}};
        if (code == four_cc("DXT4") || code == four_cc("DXT5")) return StoredFormat{squish::kDxt5, 0, code, pf_flags, {}};
        return std::nullopt;
    }
    const std::uint32_t bits = words[word_bit_count];
    // Uncompressed data needs an RGB, luminance or alpha flag and a whole number of bytes, from 1
    // to 4, per texel.
    if (!(pf_flags & (pf_rgb | pf_luminance | pf_alpha)) || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return std::nullopt;
    return StoredFormat{0, bits / 8, 0, pf_flags,
                        {words[word_red_mask], words[word_green_mask], words[word_blue_mask], words[word_alpha_mask]}};
}

// Reads size bytes through the callback, growing the buffer one mebibyte at a time. A nonzero
// return from the callback stops it with false, and a size of 0 reads nothing and succeeds.
bool read_in_chunks(NvdxtReadCallback read, void* user, std::uint64_t size, std::vector<std::uint8_t>& bytes) {
    constexpr std::uint64_t chunk = 1 << 20;
    bytes.clear();
    while (bytes.size() < size) {
        // For example, 2.5 MiB arrives as reads of 1, 1 and 0.5 MiB.
        const std::size_t count = static_cast<std::size_t>(std::min(chunk, size - bytes.size()));
        const std::size_t at = bytes.size();
        bytes.resize(at + count);
        if (read(bytes.data() + at, static_cast<std::uint32_t>(count), user) != 0) return false;
    }
    return true;
}

}  // namespace

// Builds a blank chain whose levels halve from width x height. A level count of 0 or less means
// the full chain, computed from sides taken as at least 1.
NvdxtMipChain::NvdxtMipChain(std::int32_t width, std::int32_t height, std::int32_t levels) {
    if (levels <= 0) levels = full_chain_levels(static_cast<std::uint32_t>(std::max(width, 1)),
                                                static_cast<std::uint32_t>(std::max(height, 1)));
    levels_.resize(static_cast<std::size_t>(levels));
    for (NvdxtImage& level : levels_) {
        level.width = width;
        level.height = height;
        // Negative sides count as 0 for the pixel buffer, so such a level holds no bytes.
        level.pixels.resize(std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0)) * 4);
        width = halve(width);
        height = halve(height);
    }
}

std::int32_t nvdxt_compress(const NvdxtMipChain& chain, const NvdxtCompressionOptions& options,
                            NvdxtWriteCallback write, std::int32_t /*unused*/) {
    const std::optional<StoredFormat> format = stored_format(options.texture_format);
    // Only chains supplied by the caller are written, and no levels are generated here; a missing
    // write callback is refused as well.
    if (!format || options.mip_map_generation != NvdxtCompressionOptions::use_existing_mip_maps || !write)
        return nvdxt_unsupported_options;
    // supplied_levels must match the chain exactly, because it becomes the header's mip count.
    if (!chain_is_consistent(chain) || options.supplied_levels != std::int32_t(chain.levels().size()))
        return nvdxt_bad_mip_chain;
    // Fast or lower quality uses libsquish's range fit; anything higher uses its cluster fit.
    const int fit = options.quality <= NvdxtCompressionOptions::quality_fast ? squish::kColourRangeFit
                                                                              : squish::kColourClusterFit;

    const auto header = make_header(chain.levels().front(), options.supplied_levels, *format);
    // A nonzero return from the callback stops the output at once, leaving whatever was already
    // written.
    if (write(header.data(), header.size(), 0, options.user_data) != 0) return nvdxt_write_failed;
    for (const NvdxtImage& level : chain.levels()) {
        const std::vector<std::uint8_t> bytes = encode_level(level, *format, fit);
        if (write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0, options.user_data) != 0)
            return nvdxt_write_failed;
    }
    return nvdxt_ok;
}

std::int32_t nvdxt_read_dds(NvdxtImageContainer& container, std::int32_t /*unused*/, bool /*flag*/,
                            NvdxtReadCallback read, void* user) {
    // The container is reset first, so a failing call leaves it empty rather than half filled.
    container = NvdxtImageContainer{};
    std::array<std::uint8_t, dds_file_header_bytes> header{};
    if (!read || read(header.data(), header.size(), user) != 0) return nvdxt_read_failed;
    std::uint32_t magic = 0;
    HeaderWords words{};
    std::memcpy(&magic, header.data(), 4);
    std::memcpy(words.data(), header.data() + 4, sizeof(words));
    if (magic != dds_magic || words[word_size] != dds_header_size) return nvdxt_not_a_dds_file;
    // Cube maps are only flagged: the call succeeds with cube_map set and no chain read.
    if (words[word_caps2] & ost::dds::caps2_cube_map) {
        container.cube_map = true;
        return nvdxt_ok;
    }
    const std::uint32_t width = words[word_width], height = words[word_height];
    // Volume textures, empty sides and sides beyond nvdxt_max_side are refused before any texel is
    // read.
    if ((words[word_caps2] & caps2_volume) || width < 1 || height < 1 || width > nvdxt_max_side ||
        height > nvdxt_max_side)
        return nvdxt_unsupported_format;
    const std::optional<StoredFormat> format = format_of_header(words);
    if (!format) return nvdxt_unsupported_format;

    const std::int32_t full = full_chain_levels(width, height);
    const std::uint32_t stored_levels = words[word_mip_map_count];
    // A stored count of 0 means a single level, and larger counts are cut to the full chain, so a
    // header claiming 50 levels reads only as many as the sides allow.
    const std::int32_t levels = stored_levels == 0 ? 1 : std::int32_t(std::min<std::uint32_t>(stored_levels, full));
    NvdxtMipChain chain;
    std::vector<std::uint8_t> stored;
    std::int32_t level_width = std::int32_t(width), level_height = std::int32_t(height);
    for (std::int32_t i = 0; i < levels; ++i) {
        // Texel memory is taken only for bytes that arrived, so a header that claims
        // more than the file holds costs no more than the file itself.
        if (!read_in_chunks(read, user, format->level_bytes(level_width, level_height), stored)) return nvdxt_read_failed;
        // Level sides follow halve() from the top, the same rule the writer's consistency check
        // applies.
        NvdxtImage& level = chain.levels().emplace_back();
        level.width = level_width;
        level.height = level_height;
        level.pixels.resize(std::size_t(level_width) * std::size_t(level_height) * 4);
        if (format->squish_flags)
            squish::DecompressImage(level.pixels.data(), level.width, level.height, stored.data(), format->squish_flags);
        else
            decode_masked_level(stored, level, words);
        level_width = halve(level_width);
        level_height = halve(level_height);
    }
    // The chain reaches the container only after every level has been read and decoded.
    container.main_chain = std::move(chain);
    return nvdxt_ok;
}
