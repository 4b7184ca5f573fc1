/*
 * Allocates 32-bit FreeImage bitmaps held by Bitmap, throwing with the requested size when
 * allocation returns null, and reads a bitmap's width and height as int.
 */
#include "ostrelx/atlas/bitmap.h"

#include <stdexcept>
#include <string>

Bitmap allocate_bitmap(int width, int height) {
    Bitmap bitmap(FreeImage_Allocate(width, height, 32, 0, 0, 0));
    if (!bitmap)
        throw std::runtime_error("Cannot allocate a bitmap of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " texels");
    return bitmap;
}

int bitmap_width(const Bitmap& bitmap) { return static_cast<int>(FreeImage_GetWidth(bitmap.get())); }

int bitmap_height(const Bitmap& bitmap) { return static_cast<int>(FreeImage_GetHeight(bitmap.get())); }
