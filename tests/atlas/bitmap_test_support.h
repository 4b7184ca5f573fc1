#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "ostrelx/atlas/bitmap.h"

// A 32-bit bitmap whose texel (x, y) (rows bottom-up) holds fill(x, y) as blue, green, red, alpha.
inline Bitmap make_bitmap(int width, int height,
                          const std::function<std::array<std::uint8_t, 4>(int, int)>& fill) {
    Bitmap bitmap = allocate_bitmap(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto texel = fill(x, y);
            std::copy(texel.begin(), texel.end(), bitmap_texel(bitmap, x, y));
        }
    return bitmap;
}

inline std::array<std::uint8_t, 4> texel_of(const Bitmap& bitmap, int x, int y) {
    const std::uint8_t* texel = bitmap_texel(bitmap, x, y);
    return {texel[0], texel[1], texel[2], texel[3]};
}

// Level 0 and placeholder levels down to 1 x 1.
inline MipChain chain_from(Bitmap level0) {
    MipChain chain;
    int width = bitmap_width(level0), height = bitmap_height(level0);
    chain.push_back(std::move(level0));
    while (width > 1 || height > 1) {
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
        chain.push_back(allocate_bitmap(width, height));
    }
    return chain;
}
