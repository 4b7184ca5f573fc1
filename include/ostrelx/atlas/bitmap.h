#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <memory>
#include <vector>

// FreeImage bitmaps as the atlas program holds them: 32 bits per texel, bytes blue,
// green, red, alpha, rows bottom-up, each released with FreeImage_Unload.

struct BitmapUnloader {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

// Level 0 first; each further level half the size of the one before (at least 1).
using MipChain = std::vector<Bitmap>;

// A new 32-bit bitmap of `width` x `height` texels; raises std::runtime_error when
// FreeImage cannot allocate it.
Bitmap allocate_bitmap(int width, int height);

int bitmap_width(const Bitmap& bitmap);
int bitmap_height(const Bitmap& bitmap);

// The four bytes of texel (x, y), y counted in the bitmap's own (bottom-up) row order.
inline std::uint8_t* bitmap_texel(const Bitmap& bitmap, int x, int y) {
    return FreeImage_GetScanLine(bitmap.get(), y) + 4 * x;
}
