/*
 * Fixture for the packing and removal tests: it writes one 4 x 4 PNG into a temporary folder and
 * makes four Texture records on it. Their names alone differ, so the tiling markers in them give
 * plain, u-tiled, v-tiled and doubly tiled textures. sized() then makes placements of any size on
 * these textures, and the captured streams hold what packing prints.
 */
#pragma once

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bitmap_test_support.h"
#include "ostrelx/atlas/intersection_tree.h"
#include "ostrelx/atlas/program_streams.h"
#include "support/temp_dir.h"

// Textures backed by one small PNG in a temporary folder; placements give them any
// size through their forced width and height.
class PlacementFixture : public ::testing::Test {
protected:
    PlacementFixture() {
        const Bitmap bitmap = make_bitmap(4, 4, [](int, int) { return std::array<std::uint8_t, 4>{40, 80, 120, 255}; });
        image_path_ = (folder_.path() / "texel.png").string();
        EXPECT_TRUE(FreeImage_Save(FIF_PNG, bitmap.get(), image_path_.c_str(), 0));
        plain_ = std::make_unique<Texture>("plain", image_path_);
        band_u_ = std::make_unique<Texture>("band_x_u", image_path_);
        band_v_ = std::make_unique<Texture>("band_y_v", image_path_);
        both_ = std::make_unique<Texture>("sky_xy_a", image_path_);
    }

    // For packing, the forced size replaces the image's own 4 x 4, so no larger files are needed.
    // The placement points at a texture the fixture owns and must not outlive it.
    static Placement sized(Texture& texture, int width, int height, int pad_u = 0, int pad_v = 0, int rotation = 0) {
        Placement placement;
        placement.texture = &texture;
        placement.forced_width = width;
        placement.forced_height = height;
        placement.pad_u = pad_u;
        placement.pad_v = pad_v;
        placement.rotation = rotation;
        return placement;
    }

    CapturedProgramStreams streams_;
    test_support::TempDir folder_;
    std::string image_path_;
    std::unique_ptr<Texture> plain_, band_u_, band_v_, both_;
};
