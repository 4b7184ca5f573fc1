#pragma once

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap_test_support.h"
#include "ostrelx/atlas/texture.h"
#include "support/temp_dir.h"

using Texel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha

// Texel (x, y) of a level with y counted from the top, as the atlas's coordinates are.
inline Texel texel_at(const Bitmap& bitmap, int x, int y) { return texel_of(bitmap, x, bitmap_height(bitmap) - 1 - y); }

// Small PNG textures written into a temporary folder and indexed as Texture records.
class TextureFiles {
public:
    // A texture whose texel (x, y), y from the top, is `fill(x, y)`.
    Texture& texture(const std::string& name, int width, int height, const std::function<Texel(int, int)>& fill) {
        const Bitmap bitmap = make_bitmap(width, height, [&](int x, int y) { return fill(x, height - 1 - y); });
        const std::string path = (folder_.path() / (name + ".png")).string();
        EXPECT_TRUE(FreeImage_Save(FIF_PNG, bitmap.get(), path.c_str(), 0));
        textures_.push_back(std::make_unique<Texture>(name, path));
        return *textures_.back();
    }
    Texture& solid(const std::string& name, int width, int height, Texel colour) {
        return texture(name, width, height, [=](int, int) { return colour; });
    }
    // Distinct texels: blue and green give the position, red 200, alpha 255.
    Texture& gradient(const std::string& name, int width, int height) {
        return texture(name, width, height, [](int x, int y) {
            return Texel{static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8), 200, 255};
        });
    }

    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    test_support::TempDir folder_;
    std::vector<std::unique_ptr<Texture>> textures_;
};
