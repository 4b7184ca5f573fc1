#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ostrelx/atlas/atlas_baking.h"
#include "ostrelx/atlas/program_streams.h"
#include "support/file_size_limit.h"
#include "texture_files_support.h"

namespace {

// Texel (x, y) of a level, y counted from the top.
Texel at(const Bitmap& bitmap, int x, int y) { return texel_at(bitmap, x, y); }

std::string read_file(const std::filesystem::path& path) { return test_support::read_file(path); }

class AtlasBaking : public ::testing::Test {
protected:
    Texture& texture(const std::string& name, int width, int height, const std::function<Texel(int, int)>& fill) {
        return files_.texture(name, width, height, fill);
    }
    Texture& solid(const std::string& name, int width, int height, Texel colour) {
        return files_.solid(name, width, height, colour);
    }
    Texture& gradient(const std::string& name, int width, int height) { return files_.gradient(name, width, height); }

    static Placement placement_of(Texture& texture, int pad_u = 0, int pad_v = 0) {
        Placement placement;
        placement.texture = &texture;
        placement.pad_u = pad_u;
        placement.pad_v = pad_v;
        placement.mip_filter = BOX;
        return placement;
    }

    // Fills, draws and dilates the tree's atlas as baking does, without saving it.
    MipChain draw(IntersectionTree& tree, int requested_levels, bool colour_tags = false) {
        tree.adjust_tiling_extent();
        tree.shrink();
        MipChain chain = create_atlas_image(tree, atlas_level_count(tree.width, tree.height, requested_levels));
        bool has_diffuse = false;
        blit_textures(tree, chain, colour_tags, has_diffuse);
        dilate_padding(tree, chain);
        return chain;
    }

    void bake(IntersectionTree& tree, const std::string& name, TextureFileFormat format = PNG,
              AtlasFormat texel_format = AF_A8R8G8B8, bool extra_bitmap = false, const std::string& extra_dir = "") {
        bake_atlas(tree, output_.string(), name, "cat", 1, texel_format, format, extra_bitmap, extra_dir, true);
    }

    CapturedProgramStreams streams_;
    TextureFiles files_;
    const std::filesystem::path& folder() const { return files_.folder(); }
    std::filesystem::path output_ = files_.folder() / "out";
};

TEST_F(AtlasBaking, LevelCounts) {
    struct Case {
        int width, height, requested, expected;
    } cases[] = {{256, 64, 12, 9}, {256, 64, 0, 9}, {256, 64, 3, 3}, {1, 1, 0, 1}, {64, 512, 1, 1}, {8, 8, -2, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(atlas_level_count(c.width, c.height, c.requested), c.expected)
            << c.width << "x" << c.height << " asked " << c.requested;
}

TEST_F(AtlasBaking, EmptyTreeWritesAndPrintsNothing) {
    IntersectionTree tree(64, 64);
    bake(tree, "sets/empty");
    EXPECT_FALSE(std::filesystem::exists(output_));
    EXPECT_EQ(streams_.debug.str() + streams_.statistics.str() + streams_.warning.str(), "");
}

// Texels no texture covers take the truncated average colour of the placed textures
// with alpha 0; each texture lands at its area's inner rectangle at every level.
TEST_F(AtlasBaking, FillColourAndTexturesAtEveryLevel) {
    IntersectionTree tree(64, 64);
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("red", 16, 16, {0, 0, 255, 255})), true, false));
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("blue", 16, 16, {255, 0, 0, 255})), true, false));
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("grey", 16, 16, {100, 100, 100, 255})), true, false));
    const MipChain chain = draw(tree, 0);
    // Shrunk to 64 x 16: the full chain has 7 levels.
    ASSERT_EQ(chain.size(), 7u);
    EXPECT_EQ(bitmap_width(chain[0]), 64);
    EXPECT_EQ(bitmap_height(chain[0]), 16);
    // Average red (1 + 0 + 100/255) / 3, blue the same, green 100/255 / 3.
    const Texel fill{118, 33, 118, 0};
    EXPECT_EQ(at(chain[0], 50, 3), fill);
    EXPECT_EQ(at(chain[0], 3, 3), (Texel{0, 0, 255, 255}));
    EXPECT_EQ(at(chain[0], 20, 15), (Texel{255, 0, 0, 255}));
    EXPECT_EQ(at(chain[2], 1, 1), (Texel{0, 0, 255, 255}));  // red's 4 x 4 level at (0, 0)
    EXPECT_EQ(at(chain[2], 9, 2), (Texel{100, 100, 100, 255}));
    EXPECT_EQ(at(chain[2], 13, 2), fill);
}

// Padding repeats the texture's border texels outwards and halves with each level.
TEST_F(AtlasBaking, PaddingRepeatsBorderTexelsAndHalvesPerLevel) {
    IntersectionTree tree(32, 32);
    ASSERT_TRUE(tree.insert_texture(placement_of(gradient("grad", 16, 16), 4, 4), true, false));
    const MipChain chain = draw(tree, 0);
    ASSERT_EQ(bitmap_width(chain[0]), 32);
    // Level 0: the inner rectangle starts at (4, 4); every padding texel copies the
    // nearest border texel, corners included.
    EXPECT_EQ(at(chain[0], 4, 4), (Texel{0, 0, 200, 255}));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(at(chain[0], k, 9), at(chain[0], 4, 9)) << k;
        EXPECT_EQ(at(chain[0], 20 + k, 9), at(chain[0], 19, 9)) << k;
        EXPECT_EQ(at(chain[0], 9, k), at(chain[0], 9, 4)) << k;
        EXPECT_EQ(at(chain[0], 9, 20 + k), at(chain[0], 9, 19)) << k;
        EXPECT_EQ(at(chain[0], k, k), at(chain[0], 4, 4)) << k;
        EXPECT_EQ(at(chain[0], 23 - k, 23 - k), at(chain[0], 19, 19)) << k;
    }
    const Texel fill = at(chain[0], 28, 28);
    EXPECT_EQ(fill[3], 0);
    // Level 1: padding 2 around the 8 x 8 inner rectangle at (2, 2); texel 1 copies, 0
    // does not exist beyond the area; level 2: padding 1; level 3: none.
    EXPECT_EQ(at(chain[1], 0, 5), at(chain[1], 2, 5));
    EXPECT_EQ(at(chain[1], 11, 5), at(chain[1], 9, 5));
    EXPECT_EQ(at(chain[2], 0, 2), at(chain[2], 1, 2));
    EXPECT_EQ(at(chain[2], 5, 2), at(chain[2], 4, 2));
    EXPECT_EQ(at(chain[3], 1, 1)[3], 255);
    EXPECT_EQ(at(chain[3], 2, 1), fill);
}

// A u-tiled texture repeats across the whole atlas at every level, down to one copy,
// and its area then reports the width of one copy.
TEST_F(AtlasBaking, TiledTextureRepeatsAlongItsAxis) {
    IntersectionTree tree(256, 256);
    ASSERT_TRUE(tree.insert_texture(placement_of(gradient("band_x_1", 64, 4)), true, false));
    // Something else spans the atlas, so it keeps its width of 256.
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("wide", 256, 8, {9, 9, 9, 255})), true, false));
    const MipChain chain = draw(tree, 0);
    ASSERT_EQ(chain.size(), 9u);
    for (int copy = 1; copy < 4; ++copy) EXPECT_EQ(at(chain[0], 64 * copy + 5, 2), at(chain[0], 5, 2)) << copy;
    EXPECT_EQ(at(chain[1], 32 + 3, 1), at(chain[1], 3, 1));
    EXPECT_EQ(at(chain[6], 3, 0), at(chain[6], 0, 0));
    EXPECT_EQ(tree.placed[0].width, 64);
}

// The same texture twice with different forced sizes: both areas are drawn, each at
// its own size (the levels of the first area are released before the second is drawn).
TEST_F(AtlasBaking, SameTextureTwiceIsDrawnInBothAreas) {
    Texture& grad = gradient("grad", 16, 16);
    IntersectionTree tree(32, 32);
    ASSERT_TRUE(tree.insert_texture(placement_of(grad), true, false));
    Placement small = placement_of(grad);
    small.forced_width = small.forced_height = 8;
    ASSERT_TRUE(tree.insert_texture(small, true, false));
    const MipChain chain = draw(tree, 1);
    EXPECT_EQ(at(chain[0], 15, 15), (Texel{120, 120, 200, 255}));
    EXPECT_EQ(at(chain[0], 16, 0)[2], 200);
    EXPECT_EQ(at(chain[0], 23, 7)[2], 200);
    EXPECT_EQ(at(chain[0], 23, 7)[3], 255);
    EXPECT_EQ(tree.placed[1].width, 8);
}

// A texture that does not divide its area is rescaled into it once per level.
TEST_F(AtlasBaking, TextureThatDoesNotDivideItsAreaIsRescaled) {
    IntersectionTree tree(32, 32);
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("green", 8, 8, {0, 255, 0, 255})), true, false));
    tree.placed[0].width = 12;  // as if placed for another size
    const MipChain chain = draw(tree, 1);
    EXPECT_EQ(at(chain[0], 11, 7), (Texel{0, 255, 0, 255}));
    EXPECT_EQ(tree.placed[0].width, 8);
}

TEST_F(AtlasBaking, CornerTagsMarkEveryCopyInLevelZero) {
    IntersectionTree tree(32, 32);
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("grey", 8, 4, {50, 50, 50, 255}), 1, 2), true, false));
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("band_x_2", 8, 4, {50, 50, 50, 255})), true, false));
    const MipChain chain = draw(tree, 2, true);
    const Texel red{0, 0, 255, 255}, grey{50, 50, 50, 255};
    for (const auto& [x, y] : {std::pair{1, 2}, {8, 2}, {1, 5}, {8, 5}}) EXPECT_EQ(at(chain[0], x, y), red) << x << "," << y;
    EXPECT_EQ(at(chain[0], 2, 2), grey);
    for (const auto& [x, y] : {std::pair{0, 8}, {7, 8}, {8, 8}, {15, 11}, {8, 11}})
        EXPECT_EQ(at(chain[0], x, y), red) << x << "," << y;
    EXPECT_EQ(at(chain[1], 0, 4), grey);
}

TEST_F(AtlasBaking, MipTagsTintLevelsOneAndUp) {
    // Level 0 black with alpha 7, the further levels all zero.
    MipChain chain = chain_from(make_bitmap(32, 32, [](int, int) { return Texel{0, 0, 0, 7}; }));
    tag_mip_levels(chain);
    EXPECT_EQ(at(chain[0], 0, 0), (Texel{0, 0, 0, 7}));
    // Colours times 0.8, truncated: red, green, blue, (243, 102, 247), (132, 227, 234).
    const Texel expected[] = {{0, 0, 204, 0}, {0, 204, 0, 0}, {204, 0, 0, 0}, {197, 81, 194, 0}, {187, 181, 105, 0}};
    for (std::size_t i = 1; i < chain.size(); ++i) EXPECT_EQ(at(chain[i], 0, 0), expected[i - 1]) << "level " << i;
}

TEST_F(AtlasBaking, TreeDrawingMarksTheRootCut) {
    IntersectionTree tree(256, 256);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(tree.insert_texture(placement_of(solid("s", 16, 16, {1, 1, 1, 255})), true, false));
    ASSERT_NE(tree.partition().left(), nullptr);
    const Bitmap bitmap = make_bitmap(256, 256, [](int, int) { return Texel{0, 0, 0, 0}; });
    visualize_tree(tree.partition(), bitmap);
    // Six 16-wide areas along row 0: the free strip below them is cut off at y 16
    // with a line 11 texels thick, bright green, 8 texels in from each end.
    const NodeRect& right = tree.partition().right()->rect();
    ASSERT_EQ(right.y, 16);
    EXPECT_EQ(at(bitmap, 8, 16 - 5), (Texel{0, 255, 0, 255}));
    EXPECT_EQ(at(bitmap, 247, 16 + 5), (Texel{0, 255, 0, 255}));
    EXPECT_EQ(at(bitmap, 7, 16), (Texel{0, 0, 0, 0}));
    EXPECT_EQ(at(bitmap, 248, 16), (Texel{0, 0, 0, 0}));
    draw_line(bitmap, 1, 2, 3, false, 255, 250, 300);  // runs off the bitmap without harm
    EXPECT_EQ(at(bitmap, 255, 255), (Texel{3, 2, 1, 255}));
}

// The whole bake: image, mapping file and statistics line; the tree stays shrunk.
TEST_F(AtlasBaking, BakeWritesImageMappingAndUsage) {
    IntersectionTree tree(128, 128);
    Placement padded = placement_of(solid("brick", 32, 16, {10, 20, 30, 255}), 2, 0);
    padded.texel_offset = 0;
    ASSERT_TRUE(tree.insert_texture(padded, true, false));
    Texture& moss = solid("moss", 16, 16, {30, 20, 10, 255});
    ASSERT_TRUE(tree.insert_texture(placement_of(moss), true, false));
    ASSERT_TRUE(tree.insert_texture(placement_of(moss), true, false));
    bake(tree, "sets/walls");
    // 36 + 16 + 16 texels wide: the atlas shrinks to 128 x 16, of which 1088 are used.
    EXPECT_EQ(tree.width, 128);
    EXPECT_EQ(tree.height, 16);
    const Bitmap image(FreeImage_Load(FIF_PNG, (output_ / "sets/walls/atlas.png").c_str(), 0));
    ASSERT_TRUE(image);
    EXPECT_EQ(bitmap_width(image), 128);
    EXPECT_EQ(streams_.statistics.str(), "Baked atlas sets/walls, 53% used (2 textures)\n");
    // Brick without texel offset: u from its inner left edge 2/128, v from its bottom
    // edge; moss moved in by half a texel.
    EXPECT_EQ(read_file(output_ / "sets/walls/tdb_atlas_set.xml"),
              "<atlas_set name=\"sets/walls\" category=\"cat\" allow_autoload=\"true\">\r\n"
              "\t<atlas_mapping texture=\"brick\" groups=\"\"  u_off=\"0.015625\" v_off=\"1\" u_scale=\"0.25\" "
              "v_scale=\"1\" rotation=\"0\" tiled_u=\"false\" tiled_v=\"false\" orig_name=\"brick\" "
              "orig_mip_filter=\"BOX\" orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "\t<atlas_mapping texture=\"moss\" groups=\"\"  u_off=\"0.285156\" v_off=\"0.96875\" "
              "u_scale=\"0.117188\" v_scale=\"0.9375\" rotation=\"0\" tiled_u=\"false\" tiled_v=\"false\" "
              "orig_name=\"moss\" orig_mip_filter=\"BOX\" orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "\t<atlas_mapping texture=\"moss\" groups=\"\"  u_off=\"0.410156\" v_off=\"0.96875\" "
              "u_scale=\"0.117188\" v_scale=\"0.9375\" rotation=\"0\" tiled_u=\"false\" tiled_v=\"false\" "
              "orig_name=\"moss\" orig_mip_filter=\"BOX\" orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "</atlas_set>\r\n");
    EXPECT_EQ(streams_.debug.str(),
              "Baking... \nAdjusting tiling width/shrinking... done.\nCreating atlas image... "
              "loading/filtering mips/calculating average color... filling... blitting.... dilating... done.\n"
              "Saving to disk... done.\ndone baking.\n");
    EXPECT_EQ(streams_.error.str(), "");
}

TEST_F(AtlasBaking, ExtraBitmapPathAndWhenItIsLeftOut) {
    const auto baked_tree = [&](IntersectionTree& tree) {
        ASSERT_TRUE(tree.insert_texture(placement_of(solid("s", 8, 8, {1, 2, 3, 255})), true, false));
    };
    const std::filesystem::path extra = folder() / "bitmaps";
    std::filesystem::create_directories(extra);
    IntersectionTree tree(32, 32);
    baked_tree(tree);
    bake(tree, "sets\\a/atlas0", PNG, AF_A8R8G8B8, true, extra.string());
    EXPECT_TRUE(std::filesystem::exists(extra / "sets_a_atlas0.bmp"));

    IntersectionTree as_bmp(32, 32), no_directory(32, 32);
    baked_tree(as_bmp);
    baked_tree(no_directory);
    bake(as_bmp, "b", BMP, AF_A8R8G8B8, true, extra.string());
    bake(no_directory, "c", PNG, AF_A8R8G8B8, true, "");
    EXPECT_TRUE(std::filesystem::exists(output_ / "b/atlas.bmp"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(extra), std::filesystem::directory_iterator()), 1);
}

TEST_F(AtlasBaking, MixedBumpAndDiffuseWarnOnlyWhenCompressedAsBump) {
    Texture& bump = solid("wall_bm", 8, 8, {128, 128, 255, 255});
    Texture& diffuse = solid("wall", 8, 8, {10, 10, 10, 255});
    const std::string warning = "Atlas is compressed and has mixed bump and diffuse textures; red will be copied to alpha\n";
    IntersectionTree only_bump(32, 32), mixed(32, 32);
    ASSERT_TRUE(only_bump.insert_texture(placement_of(bump), true, false));
    bake(only_bump, "a", DDS, AF_BUMP_DXT5);
    EXPECT_EQ(streams_.warning.str(), "");
    ASSERT_TRUE(mixed.insert_texture(placement_of(bump), true, false));
    ASSERT_TRUE(mixed.insert_texture(placement_of(diffuse), true, false));
    ASSERT_TRUE(mixed.insert_texture(placement_of(diffuse), true, false));
    bake(mixed, "b", DDS, AF_BUMP_DXT5);
    EXPECT_EQ(streams_.warning.str(), warning);
    EXPECT_TRUE(std::filesystem::exists(output_ / "b/atlas.dds"));
}

// Draft mode bakes one level whatever the set asks for.
TEST_F(AtlasBaking, DraftModeBakesOneLevel) {
    draft_mode = true;
    IntersectionTree tree(64, 64);
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("s", 16, 16, {1, 2, 3, 255})), true, false));
    bake_atlas(tree, output_.string(), "d", "", 0, AF_A8R8G8B8, DDS, false, "", true);
    const std::string dds = read_file(output_ / "d/atlas.dds");
    ASSERT_GE(dds.size(), 32u);
    EXPECT_EQ(static_cast<std::uint8_t>(dds[28]), 1);  // the header's level count
}

// An image FreeImage cannot write is reported, not passed over as baked.
TEST_F(AtlasBaking, UnwritableImageIsReported) {
    std::filesystem::create_directories(output_);
    std::ofstream(output_ / "blocked") << "a file where the atlas folder should be";
    IntersectionTree tree(32, 32);
    ASSERT_TRUE(tree.insert_texture(placement_of(solid("s", 8, 8, {1, 2, 3, 255})), true, false));
    bake(tree, "blocked");
    EXPECT_EQ(streams_.error.str(),
              "Failure saving image " + (output_ / "blocked").string() + "/atlas.png: No such file or directory\n");
}

// A disk that fills up while the new image is saved: the image and the mapping file
// from before stay together, and neither describes textures the other does not hold.
TEST_F(AtlasBaking, AnImageThatCannotBeSavedKeepsTheMappingOfTheImageBefore) {
    IntersectionTree before(64, 64), after(64, 64);
    ASSERT_TRUE(before.insert_texture(placement_of(gradient("old", 32, 32)), true, false));
    bake(before, "a", BMP);
    const std::string old_image = read_file(output_ / "a/atlas.bmp");
    const std::string old_mapping = read_file(output_ / "a/tdb_atlas_set.xml");
    ASSERT_NE(old_mapping.find("texture=\"old\""), std::string::npos);

    ASSERT_TRUE(after.insert_texture(placement_of(gradient("new", 32, 32)), true, false));
    {
        const test_support::FileSizeLimit disk_room(old_image.size() / 2);
        bake(after, "a", BMP);
    }
    EXPECT_EQ(streams_.error.str(), "Failure saving image " + (output_ / "a/atlas.bmp").string() + ": File too large\n");
    EXPECT_TRUE(read_file(output_ / "a/atlas.bmp") == old_image);
    EXPECT_EQ(read_file(output_ / "a/tdb_atlas_set.xml"), old_mapping);
}

}  // namespace
