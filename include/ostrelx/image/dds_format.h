#pragma once

#include <algorithm>
#include <cstdint>

// What the DDS parser and the DXT library share about DDS files.
namespace ost::dds {

// A four-character code as a DDS file stores it: the first character in the low byte.
constexpr std::uint32_t four_cc(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

// Levels of a full mip chain down to 1 x 1 (256 gives 9, 1 gives 1).
constexpr unsigned full_chain_levels(std::uint32_t width, std::uint32_t height) {
    unsigned levels = 1;
    for (std::uint32_t side = std::max(width, height); side > 1; side >>= 1) ++levels;
    return levels;
}

inline constexpr std::uint32_t caps2_cube_map = 0x200;

}  // namespace ost::dds
