/*
 * Tests Texture and TextureImage: name markers, mip chains under every filter, stored DDS levels,
 * forced sizes checked against placement_size, rotation, power-of-two checks and writing in each
 * file format. Images are PNGs written into the fixture's temporary folder, or real textures
 * turned into DDS by nvcompress and nvassemble. load_texture takes a flag for building levels, a
 * forced width and height, a rotation and a filter, and unload empties the image. Several tests
 * reuse one image across loads, relying on each load replacing the last.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bitmap_test_support.h"
#include "error_text.h"
#include "ostrelx/atlas/image_reader.h"
#include "ostrelx/atlas/intersection_tree.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/texture.h"
#include "ostrelx/image/image_parsers.h"
#include "real_images_support.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

using Texel = std::array<std::uint8_t, 4>;

class TextureRecord : public ::testing::Test {
protected:
    // A PNG of `width` x `height` texels; texel (x, y) counted from the top.
    std::string write_png(const std::string& name, int width, int height,
                          const std::function<Texel(int, int)>& fill = [](int, int) { return Texel{40, 80, 120, 255}; }) {
        // make_bitmap rows run bottom-up, so fill receives height - 1 - y to count rows from the
        // top.
        const Bitmap bitmap = make_bitmap(width, height, [&](int x, int y) { return fill(x, height - 1 - y); });
        const std::string path = (folder_ / name).string();
        EXPECT_TRUE(FreeImage_Save(FIF_PNG, bitmap.get(), path.c_str(), 0));
        return path;
    }

    CapturedProgramStreams streams_;
    test_support::TempDir folder_;
};

// '_bm' sets bump only as the last marker and never alone. A tiling marker counts only when an
// underscore follows it, so 'box_x' tiles nothing. '_xy_' and '_yx_' both tile both ways, and in
// 'a_x_b_y_c' only u is set.
TEST_F(TextureRecord, NameMarkersSetBumpAndTiling) {
    const std::string path = write_png("any.png", 4, 4);
    const struct {
        const char* name;
        bool bump, u, v;
    } cases[] = {{"wall_bm", true, false, false}, {"wall_bm_x", false, false, false}, {"bm", false, false, false},
                 {"road_x_01", false, true, false}, {"fence_y_", false, false, true}, {"sky_xy_a", false, true, true},
                 {"sky_yx_a", false, true, true},   {"a_x_b_y_c", false, true, false}, {"box_x", false, false, false}};
    for (const auto& c : cases) {
        const Texture texture(c.name, path);
        EXPECT_EQ(texture.bump(), c.bump) << c.name;
        EXPECT_EQ(texture.tiled_u(), c.u) << c.name;
        EXPECT_EQ(texture.tiled_v(), c.v) << c.name;
        EXPECT_EQ(texture.image().width(), 4);
    }
    // Texture reads the file's info when it is made, so a missing file throws at construction.
    EXPECT_EQ(error_of([&] { Texture("missing", (folder_ / "missing.png").string()); }),
              "Failure getting info for file " + (folder_ / "missing.png").string());
}

TEST_F(TextureRecord, LoadingBuildsAFullChainWithEveryFilter) {
    // Both sizes give 9 levels, because the longer side, 256, halves eight times down to 1. The 64
    // side reaches 1 at level 6, as 64 >> 6 = 1.
    for (auto [width, height] : {std::pair{256, 256}, std::pair{256, 64}}) {
        TextureImage image(write_png("chain.png", width, height));
        // The numbers after the flag are the forced width, the forced height and the rotation; -1
        // forces no size.
        image.load_texture(true, -1, -1, 0, BOX);
        ASSERT_EQ(image.mips().size(), 9u);
        EXPECT_EQ(bitmap_width(image.mips()[8]), 1);
        EXPECT_EQ(bitmap_height(image.mips()[6]), std::max(1, height >> 6));
        image.unload();
        EXPECT_TRUE(image.mips().empty());
    }
    TextureImage image(write_png("filters.png", 16, 16));
    // Steps through every filter from NEAREST_NEIGHBOUR to KAISER_GAMMA_CRISP as integers. Under
    // each, the 16 x 16 image gives 5 levels, and the solid colour keeps green 80 down to the 1 x
    // 1 level.
    for (int filter = NEAREST_NEIGHBOUR; filter <= KAISER_GAMMA_CRISP; ++filter) {
        image.load_texture(true, -1, -1, 0, MipFilter(filter));
        ASSERT_EQ(image.mips().size(), 5u) << filter;
        EXPECT_EQ(texel_of(image.mips()[4], 0, 0)[1], 80) << filter;
    }
    image.load_texture(false, -1, -1, 0, BOX);
    EXPECT_EQ(image.mips().size(), 1u);
    // average_colour runs red, green, blue, alpha from 0 to 1, the reverse of the blue, green, red
    // texel bytes, so red is 120 / 255.
    const std::array<float, 4> expected{120 / 255.0f, 80 / 255.0f, 40 / 255.0f, 1.0f};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(image.average_colour()[k], expected[k]);
}

TEST_F(TextureRecord, KeepUsesStoredLevelsOrFallsBackWithAWarning) {
    // KEEP takes the levels stored in the DDS, so level 3 must match exactly what load_image reads
    // from the file.
    const std::string png = copy_chromium_texture(folder_.path(), "hero.png");
    const std::string dds = (folder_ / "hero.dds").string();
    nvcompress({"-bc3"}, png, dds);
    TextureImage stored(dds);
    stored.load_texture(true, -1, -1, 0, KEEP);
    MipChain file_levels;
    bool is_cube = false;
    ASSERT_TRUE(load_image(dds, file_levels, is_cube, false));
    ASSERT_EQ(stored.mips().size(), 7u);
    EXPECT_EQ(rmse(stored.mips()[3], file_levels[3]), 0.0);
    EXPECT_EQ(streams_.warning.str(), "");

    TextureImage flat(write_png("flat.png", 4, 4));
    // When no levels are asked for, a PNG without stored levels needs no fallback and gives no
    // warning.
    flat.load_texture(false, -1, -1, 0, KEEP);
    EXPECT_EQ(streams_.warning.str(), "");
    // Asking for levels makes KEEP fall back to BOX_GAMMA with a warning, and the 4 x 4 PNG then
    // has 3 levels.
    flat.load_texture(true, -1, -1, 0, KEEP);
    EXPECT_EQ(streams_.warning.str(), "KEEP specified as mip filter for " + flat.path() +
                                          ", but no mips were present. BOX_GAMMA used instead.\n");
    EXPECT_EQ(flat.mips().size(), 3u);
    // With draft_mode on, loading the same way again adds no warning, so the text still holds one
    // line.
    draft_mode = true;
    flat.load_texture(true, -1, -1, 0, KEEP);
    const std::string warnings = streams_.warning.str();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
}

// A forced size gives both sides; a side of 0, or neither side above 0, keeps the
// texture's own size as if none were given, and one side alone is refused. Packing
// takes the size that loading gives, turned as the placement is.
TEST_F(TextureRecord, ForcedSizesDropTopLevelsAndPackingTakesTheSameSize) {
    // The image is 512 x 256. 128 x 64 keeps the ratio and gives 8 levels, the full 10-level chain
    // without its top two. 100 x 50 also keeps the ratio but is no level of the chain, so it is
    // refused.
    const std::string big = write_png("big.png", 512, 256);
    const std::string one_side = "Texture resizing must be specified for both width and height; " + big;
    const struct {
        int width, height;
        std::string outcome;
    } cases[] = {{128, 64, "128x64, 8 levels"},
                 {0, 64, "512x256, 1 levels"},
                 {128, 0, "512x256, 1 levels"},
                 {0, -1, "512x256, 1 levels"},
                 {-5, -5, "512x256, 1 levels"},
                 {128, 128, "Texture resizing must maintain aspect ratio of original image; " + big},
                 {1024, 512, "Only texture downsizing is allowed; " + big},
                 {128, -1, one_side},
                 {-1, 64, one_side},
                 {100, 50, "Unable to resize texture " + big + " to specified width/height"}};
    // One texture serves every case; unload after each load returns it to the file's size.
    Texture texture("big", big);
    const auto size_text = [](std::int32_t width, std::int32_t height) {
        return std::to_string(width) + "x" + std::to_string(height);
    };
    for (const auto& c : cases) {
        for (const int rotation : {0, 90}) {
            TextureImage& image = texture.image();
            // loaded ends up either as the error text or as the loaded size, such as "128x64".
            std::string loaded = error_of([&] { image.load_texture(false, c.width, c.height, rotation, BOX); });
            if (loaded == "no error") loaded = size_text(image.width(), image.height());
            const std::string levels = std::to_string(image.mips().size()) + " levels";
            image.unload();
            Placement placement;
            placement.texture = &texture;
            placement.forced_width = c.width;
            placement.forced_height = c.height;
            placement.rotation = rotation;
            PlacementSize packed;
            // placement_size works from the placement alone, without loading the image.
            std::string packing = error_of([&] { packed = placement_size(placement); });
            if (packing == "no error") packing = size_text(packed.width, packed.height);
            const std::string what = size_text(c.width, c.height) + " turned " + std::to_string(rotation);
            // Only unturned loads are checked against the table, because at 90 degrees the sizes
            // swap.
            if (rotation == 0) {
                EXPECT_EQ(loaded.find(' ') == std::string::npos ? loaded + ", " + levels : loaded, c.outcome) << what;
            }
            // Where loading refuses the size, packing only has to refuse one side alone.
            if (loaded.find(' ') == std::string::npos || loaded == one_side) {
                EXPECT_EQ(packing, loaded) << what;
            }
        }
    }
}

TEST_F(TextureRecord, RotationTurnsClockwiseAndSizesMustBePowersOfTwo) {
    // Left texel red, right texel blue: a quarter turn clockwise puts red on top.
    TextureImage pair(write_png("pair.png", 2, 1, [](int x, int) { return x == 0 ? Texel{0, 0, 255, 255} : Texel{255, 0, 0, 255}; }));
    pair.load_texture(false, -1, -1, 90, BOX);
    ASSERT_EQ(pair.width(), 1);
    ASSERT_EQ(pair.height(), 2);
    // Texel bytes are blue, green, red, alpha, so {0, 0, 255, 255} is red. In the bottom-up rows,
    // row 1 is the top.
    EXPECT_EQ(texel_of(pair.mips()[0], 0, 1), (Texel{0, 0, 255, 255}));  // rows are bottom-up

    TextureImage wide(write_png("wide.png", 256, 128));
    // 256 x 128 turned 90 degrees is 128 x 256, and level 1 halves the 256 to 128.
    wide.load_texture(true, -1, -1, 90, BOX);
    EXPECT_EQ(wide.width(), 128);
    EXPECT_EQ(wide.height(), 256);
    EXPECT_EQ(bitmap_height(wide.mips()[1]), 128);
    // A half turn keeps the width at 256.
    wide.load_texture(true, -1, -1, 180, BOX);
    EXPECT_EQ(wide.width(), 256);
    // Once unloaded the texture has the file's size again, whatever the load made of it.
    wide.load_texture(true, 64, 32, 270, BOX);
    // The forced 64 x 32, turned 270 degrees, is 32 wide.
    EXPECT_EQ(wide.width(), 32);
    wide.unload();
    EXPECT_EQ(wide.width(), 256);
    EXPECT_EQ(wide.height(), 128);

    // 192 is not a power of two, so loading refuses the image even with no forced size.
    TextureImage odd(write_png("odd.png", 192, 256));
    EXPECT_EQ(error_of([&] { odd.load_texture(false, -1, -1, 0, BOX); }),
              "Texture is not of power-of-two dimensions: " + odd.path());

    // Both sides must be positive powers of two: 1 << 30 and 2 pass, while 0, -4 and 6 do not.
    EXPECT_TRUE(is_power_of_two(1, 1));
    EXPECT_TRUE(is_power_of_two(1 << 30, 2));
    EXPECT_FALSE(is_power_of_two(0, 4));
    EXPECT_FALSE(is_power_of_two(-4, 4));
    EXPECT_FALSE(is_power_of_two(4, 6));
}

TEST_F(TextureRecord, TexturesAreWrittenInEachFormatAndCubesCopied) {
    TextureImage image(copy_chromium_texture(folder_.path(), "hero.png"));
    // hero.png is written as DDS with DXT5 and as TGA, PNG and BMP with 8-bit channels; each is
    // read back and compared.
    for (TextureFileFormat format : {DDS, TGA, PNG, BMP}) {
        image.load_texture(true, -1, -1, 0, BOX_GAMMA);
        // The enum's number gives each format a distinct base name.
        const std::string base = (folder_ / ("out_" + std::to_string(format))).string();
        image.write_texture_file(base, format, format == DDS ? AF_DXT5 : AF_A8R8G8B8, 0);
        MipChain read_back;
        bool is_cube = false;
        ASSERT_TRUE(load_image(base + "." + texture_file_extension(format), read_back, is_cube, false));
        // DDS keeps all 7 levels; each other format holds one.
        EXPECT_EQ(read_back.size(), format == DDS ? 7u : 1u);
        // Using three channels leaves alpha out, and the tolerance of 8 allows for DXT5's loss.
        EXPECT_LE(rmse(read_back[0], image.mips()[0], 3), 8.0);
    }
    image.load_texture(true, -1, -1, 0, BOX);
    // A last argument of 1 writes a single level, where 0 wrote all of them.
    image.write_texture_file((folder_ / "one").string(), DDS, AF_A8R8G8B8, 1);
    MipChain one;
    bool is_cube = false;
    ASSERT_TRUE(load_image((folder_ / "one.dds").string(), one, is_cube, false));
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(streams_.error.str(), "");

    // nvassemble -cube, given six copies of one image, writes output.dds into its working
    // directory.
    std::vector<std::string> arguments{"-cube"};
    for (int face = 0; face < 6; ++face) arguments.push_back((folder_ / "hero.png").string());
    test_support::RunOptions options;
    options.working_directory = folder_.path();
    ASSERT_EQ(test_support::run_program("/usr/bin/nvassemble", arguments, options).exit_code, 0);
    TextureImage cube((folder_ / "output.dds").string());
    EXPECT_TRUE(cube.is_cube());
    cube.load_texture(true, -1, -1, 0, BOX);
    // A cube gets no levels in memory.
    EXPECT_TRUE(cube.mips().empty());
    std::filesystem::create_directory(folder_ / "out");
    cube.write_texture_file((folder_ / "out/sky").string(), PNG, AF_A8R8G8B8, 1);
    // Even when PNG is asked for, a cube is copied byte for byte to a .dds at the base name.
    EXPECT_EQ(folder_.read_file("out/sky.dds"), folder_.read_file("output.dds"));
    // Copying into a missing folder fails, with the system's reason appended to the message.
    EXPECT_EQ(error_of([&] { cube.write_texture_file((folder_ / "missing/sky").string(), PNG, AF_A8R8G8B8, 1); }),
              "Failure writing cube texture " + (folder_ / "missing/sky").string() + ": No such file or directory");
}

}  // namespace
