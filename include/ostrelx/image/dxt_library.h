#pragma once

#include <cstdint>
#include <vector>

// The DXT library of the atlas program: it compresses a supplied mip chain into a
// DDS file delivered through a write callback, and reads a DDS file through a read
// callback into a mip chain of 32-bit texels. Block compression and decompression
// are libsquish's; the DDS header is written and read here.

// One level: texels of 4 bytes, red, green, blue, alpha in memory, rows top-down.
struct NvdxtImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width x height x 4 bytes
    std::uint8_t flag = 0;             // left at 0

    std::uint8_t* texel(std::int32_t x, std::int32_t y) { return &pixels[(std::size_t(y) * width + x) * 4]; }
};

// A mip chain: level i + 1 has half the width and half the height of level i
// (integer halves, but 1 when the side is below 2).
class NvdxtMipChain {
public:
    NvdxtMipChain() = default;
    // `levels` 0 means the full chain down to 1 x 1.
    NvdxtMipChain(std::int32_t width, std::int32_t height, std::int32_t levels);

    std::vector<NvdxtImage>& levels() { return levels_; }
    const std::vector<NvdxtImage>& levels() const { return levels_; }

private:
    std::vector<NvdxtImage> levels_;
};

// Compression settings. The program sets the fields it cares about and leaves the
// rest at their defaults.
struct NvdxtCompressionOptions {
    static constexpr std::int32_t quality_normal = 72;  // cluster fit
    static constexpr std::int32_t quality_fast = 68;    // range fit (draft)
    static constexpr std::int32_t generate_mip_maps = 30;
    static constexpr std::int32_t use_existing_mip_maps = 31;

    // Texture formats.
    static constexpr std::int32_t format_dxt1 = 0;
    static constexpr std::int32_t format_dxt3 = 2;
    static constexpr std::int32_t format_dxt5 = 3;
    static constexpr std::int32_t format_a8r8g8b8 = 7;
    static constexpr std::int32_t format_a8l8 = 16;  // luminance from red

    std::int32_t quality = quality_normal;
    std::int32_t mip_map_generation = generate_mip_maps;  // only use_existing_mip_maps is offered
    std::int32_t supplied_levels = 0;
    std::int32_t texture_format = format_dxt1;
    void* user_data = nullptr;  // handed to the write callback
};

// Results of the library's calls; 0 is success.
enum NvdxtResult : std::int32_t {
    nvdxt_ok = 0,
    nvdxt_unsupported_options = 1,
    nvdxt_bad_mip_chain = 2,
    nvdxt_write_failed = 3,
    nvdxt_read_failed = 4,
    nvdxt_not_a_dds_file = 5,
    nvdxt_unsupported_format = 6,
};

// Receives `byte_count` bytes of the file; returns 0 to go on, anything else to stop.
using NvdxtWriteCallback = std::int32_t (*)(const void* data, std::uint32_t byte_count, std::int32_t unused,
                                            void* user);
// Fills `byte_count` bytes; returns 0 when all of them arrived.
using NvdxtReadCallback = std::int32_t (*)(void* data, std::uint32_t byte_count, void* user);

// Writes the DDS header in one call of `write` and then each level in one call.
std::int32_t nvdxt_compress(const NvdxtMipChain& chain, const NvdxtCompressionOptions& options,
                            NvdxtWriteCallback write, std::int32_t unused);

// What a DDS read gives back: a cube map is only recognised, its faces are not read.
struct NvdxtImageContainer {
    bool cube_map = false;
    NvdxtMipChain main_chain;
};

// The largest side a DDS file may give: larger headers are refused before anything
// is allocated.
inline constexpr std::uint32_t nvdxt_max_side = 32768;

// Reads a DDS file's stored levels (a mip count beyond the full chain is taken as
// the full chain): the block formats DXT1 to DXT5 and uncompressed files of 8, 16,
// 24 or 32 bits described by channel masks. `flag` is accepted and not needed: every
// stored level is read.
std::int32_t nvdxt_read_dds(NvdxtImageContainer& container, std::int32_t unused, bool flag, NvdxtReadCallback read,
                            void* user);
