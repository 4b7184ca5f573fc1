// quiltmake packs real game textures that nobody here wrote: a copy of some of
// Debian's chromium-bsu-data textures, made at test time. Every written DDS file must
// read back with the NVIDIA texture tools, and every texture's texels must be found in
// its atlas where the mapping file says, turned as it says.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ostrelx/atlas/bitmap.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Where the chromium-bsu-data PNG textures are installed; each test skips when this folder is
// absent.
const fs::path chromium_textures = "/usr/share/games/chromium-bsu/png";

// An image file as 32-bit texels, read with FreeImage.
Bitmap load_image_file(const fs::path& path) {
    // FreeImage takes C strings, so the path is kept in a local that outlives both calls.
    const std::string name = path.string();
    // FreeImage_GetFileType picks the decoder from the file itself; a null bitmap means the file
    // could not be read, which the next line turns into an exception.
    Bitmap original(FreeImage_Load(FreeImage_GetFileType(name.c_str(), 0), name.c_str(), 0));
    if (!original) throw std::runtime_error("cannot load " + name);
    // Converting to 32 bits gives every image the four-byte texel layout that texel_from_top and
    // the comparisons rely on, whatever depth the PNG or TGA had.
    return Bitmap(FreeImage_ConvertTo32Bits(original.get()));
}

// Texel (x, y) counted from the top row, as blue, green, red, alpha in one word.
std::uint32_t texel_from_top(const Bitmap& bitmap, int x, int y) {
    // FreeImage stores rows bottom-up, so row y counted from the top is stored row height - 1 - y:
    // in a 4-row image, y = 0 is stored row 3.
    const std::uint8_t* texel = bitmap_texel(bitmap, x, bitmap_height(bitmap) - 1 - y);
    // In memory the bytes are blue, green, red, alpha; alpha is widened first so that its shift
    // into bit 31 happens in an unsigned word.
    return texel[0] | texel[1] << 8 | texel[2] << 16 | std::uint32_t(texel[3]) << 24;
}

// The texel of the source that lands at (x, y) of its area after turning it clockwise.
std::uint32_t turned_source_texel(const Bitmap& source, int rotation, int x, int y) {
    // The area is the source turned clockwise, so after a turn of 90 or 270 its width is the
    // source's height.
    const int width = bitmap_width(source), height = bitmap_height(source);
    switch (rotation) {
        // At 90, area (x, y) comes from source column y, row height - 1 - x; with a source 128
        // tall, area (0, 0) is the source's bottom-left texel (0, 127).
        case 90: return texel_from_top(source, y, height - 1 - x);
        case 180: return texel_from_top(source, width - 1 - x, height - 1 - y);
        // At 270 the mapping is mirrored: area (0, 0) is the source's top-right texel (width - 1,
        // 0).
        case 270: return texel_from_top(source, width - 1 - y, x);
        // Any other value, 0 included, is compared unturned.
        default: return texel_from_top(source, x, y);
    }
}

// A source shrunk as the nearest-neighbour filter does it: the first texel of each
// step by step block, counted in the bitmap's own (bottom-up) rows.
Bitmap nearest_neighbour_level(const Bitmap& source, int step) {
    // Integer division drops any remainder, so a 256 x 128 source at step 4 gives 64 x 32.
    const int width = bitmap_width(source) / step, height = bitmap_height(source) / step;
    Bitmap level(FreeImage_Allocate(width, height, 32));
    // Blocks are counted in stored rows, which start at the bottom, so each output texel takes its
    // block's bottom-left texel as seen from the top; step 1 is a plain copy.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::copy_n(bitmap_texel(source, x * step, y * step), 4, bitmap_texel(level, x, y));
    return level;
}

// One atlas_mapping element: offsets and scales are fractions of the atlas size, and rotation is
// in degrees, applied clockwise through turned_source_texel.
struct Mapping {
    std::string texture;
    double u_off, v_off, u_scale, v_scale;
    int rotation;
};

// The value of `key` in one element's text ("" when it has none).
std::string attribute(const std::string& element, const std::string& key) {
    // The leading space stops a key from matching the tail of a longer name, as off would match
    // inside u_off.
    const std::string opening = " " + key + "=\"";
    const std::size_t start = element.find(opening);
    if (start == std::string::npos) return "";
    const std::size_t value = start + opening.size();
    // The value runs to the next quote; without a closing quote it takes the rest of the element.
    return element.substr(value, element.find('"', value) - value);
}

std::vector<Mapping> read_mappings(const fs::path& mapping_file) {
    const std::string text = test_support::read_file(mapping_file);
    std::vector<Mapping> mappings;
    // Each element runs from its opening to the next "/>"; the search restarts one character later
    // so the same element is not found again.
    for (std::size_t at = text.find("<atlas_mapping"); at != std::string::npos; at = text.find("<atlas_mapping", at + 1)) {
        const std::string element = text.substr(at, text.find("/>", at) - at);
        // stod and stoi throw on an absent attribute, whose value here is "", so a malformed
        // mapping file fails the test instead of reading as zero.
        mappings.push_back({attribute(element, "texture"), std::stod(attribute(element, "u_off")),
                            std::stod(attribute(element, "v_off")), std::stod(attribute(element, "u_scale")),
                            std::stod(attribute(element, "v_scale")), std::stoi(attribute(element, "rotation"))});
    }
    return mappings;
}

// How many texels of the mapped area differ from the source texture.
int mismatched_texels(const Bitmap& atlas, const Mapping& mapping, const Bitmap& source) {
    const int atlas_width = bitmap_width(atlas), atlas_height = bitmap_height(atlas);
    // Fractions become texels by rounding: u_off 0.25 of a 512-wide atlas is x0 = 128.
    const int x0 = int(std::lround(mapping.u_off * atlas_width));
    const int width = int(std::lround(mapping.u_scale * atlas_width));
    const int height = int(std::lround(mapping.v_scale * atlas_height));
    // v_off is the far edge of the area in v, which runs from the top row down.
    const int y0 = int(std::lround(mapping.v_off * atlas_height)) - height;
    const bool turned = mapping.rotation == 90 || mapping.rotation == 270;
    // A turn of 90 or 270 swaps the area's sides against the source's; these two checks report a
    // mapped area whose size does not fit its texture.
    EXPECT_EQ(width, turned ? bitmap_height(source) : bitmap_width(source)) << mapping.texture;
    EXPECT_EQ(height, turned ? bitmap_width(source) : bitmap_height(source)) << mapping.texture;
    int mismatches = 0;
    // Atlas and source are both read from the top, so row order and the turn are handled in one
    // place.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (texel_from_top(atlas, x0 + x, y0 + y) != turned_source_texel(source, mapping.rotation, x, y))
                ++mismatches;
    return mismatches;
}

class RealTextures : public ::testing::Test {
protected:
    // Copies six ship textures by name, plus every file with Ammo0 in its name, so the contents of
    // the ammo folder come from the installed package.
    RealTextures() {
        fs::create_directories(folder_ / "tex/ships");
        fs::create_directories(folder_ / "tex/ammo");
        for (const char* name : {"hero.png", "enemy00.png", "enemy01.png", "enemy02.png", "enemy03.png", "enemy05.png"})
            fs::copy_file(chromium_textures / name, folder_ / "tex/ships" / name, copy_options());
        for (const fs::directory_entry& entry : fs::directory_iterator(chromium_textures))
            if (entry.path().filename().string().find("Ammo0") != std::string::npos)
                fs::copy_file(entry.path(), folder_ / "tex/ammo" / entry.path().filename(), copy_options());
        // The definition covers each kind of output: a PNG atlas with all three turns, a DXT5
        // atlas written as DDS, an autofilled ammo atlas that the run reports as atlas0 and
        // atlas1, and a texture set that renames enemy02 to boss.
        folder_.write_file("defs.xml", R"(<root halftexel_offsets="false" texel_format="AF_A8R8G8B8">
  <group name="Game">
    <atlas name="ships" width="512" height="512" file_format="png">
      <t name="hero"/><t name="enemy00" rotation="90"/><t name="enemy05" rotation="270"/>
      <t name="enemy03" rotation="180"/>
    </atlas>
    <atlas name="ships_dxt" width="256" height="256" texel_format="AF_DXT5"><t name="hero"/><t name="enemy01"/></atlas>
    <atlas name="ammo" autofill="ammo" width="64" height="64" file_format="png" pad_texels_u="1"/>
    <texture_set name="loose"><t name="enemy02" rename_to="boss"/></texture_set>
  </group>
</root>)");
    }

    static fs::copy_options copy_options() {
        // An existing file is replaced instead of making the copy fail.
        return fs::copy_options::overwrite_existing;
    }

    // The program runs as a separate process with folder_ as its working directory, so the
    // relative tex, definition and output paths resolve there.
    test_support::RunResult run(const std::string& output_root, const std::string& definition = "defs.xml") {
        test_support::RunOptions options;
        options.working_directory = folder_.path();
        return test_support::run_program(QUILTMAKE_PROGRAM, {"-v", "tex", definition, output_root}, options);
    }

    // The file the index named `texture`: its name in lower case, without extension.
    fs::path source_of(const std::string& texture) const {
        // The index names textures by their lower-case stem, so each stem is lowered before
        // comparing; the first file that matches is taken.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_ / "tex")) {
            std::string stem = entry.path().stem().string();
            std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
            if (stem == texture) return entry.path();
        }
        ADD_FAILURE() << "no source for " << texture;
        return {};
    }

    test_support::TempDir folder_;
};

// Keyed by path relative to the root in a sorted map, so two trees compare equal whatever order
// the walk visits them in.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = test_support::read_file(entry.path());
    return files;
}

TEST_F(RealTextures, EveryTextureIsFoundInItsAtlasWhereItsMappingSays) {
    if (!fs::exists(chromium_textures)) GTEST_SKIP() << "chromium-bsu-data is not installed (scripts/setup.sh)";
    const auto result = run("out");
    ASSERT_EQ(result.exit_code, 0) << result.standard_output;
    // Both atlases split from ammo, and the texture set with its one renamed texture, must appear
    // in the output.
    EXPECT_NE(result.standard_output.find("No errors\n"), std::string::npos);
    for (const char* line : {"Baked atlas game/ships, ", "Baked atlas game/ships_dxt, ", "Baked atlas game/ammo/atlas0, ",
                             "Baked atlas game/ammo/atlas1, ", "Created texture set game/loose, 1 textures"})
        EXPECT_NE(result.standard_output.find(line), std::string::npos) << line;

    const fs::path out = folder_ / "out/game";
    int atlases_checked = 0;
    // Only the PNG atlases are compared texel by texel; ships_dxt is compressed and is checked
    // through the NVIDIA tools below.
    for (const fs::path& atlas_folder : {out / "ships", out / "ammo/atlas0", out / "ammo/atlas1"}) {
        const Bitmap atlas = load_image_file(atlas_folder / "atlas.png");
        const std::vector<Mapping> mappings = read_mappings(atlas_folder / "tdb_atlas_set.xml");
        // With an empty mapping list the loop would pass without checking anything.
        ASSERT_FALSE(mappings.empty()) << atlas_folder;
        for (const Mapping& mapping : mappings)
            EXPECT_EQ(mismatched_texels(atlas, mapping, load_image_file(source_of(mapping.texture))), 0)
                << atlas_folder << " " << mapping.texture;
        ++atlases_checked;
    }
    EXPECT_EQ(atlases_checked, 3);

    // The DDS files read back with the NVIDIA tools: the compressed atlas and the texture set's image.
    for (const fs::path& dds : {out / "ships_dxt/atlas.dds", out / "loose/boss.dds"}) {
        const auto info = test_support::run_program("/usr/bin/nvddsinfo", {dds.string()});
        EXPECT_EQ(info.exit_code, 0) << dds;
        // nvdecompress writes a TGA beside the DDS, which the next lines look for and later load.
        const auto decoded = test_support::run_program("/usr/bin/nvdecompress", {dds.string()});
        ASSERT_EQ(decoded.exit_code, 0) << dds;
        // A copy is made because replace_extension changes the path in place.
        fs::path tga = dds;
        EXPECT_TRUE(fs::exists(tga.replace_extension(".tga"))) << dds;
    }
    // The compressed atlas must carry the DXT5 FourCC that its texel_format asks for.
    EXPECT_NE(test_support::run_program("/usr/bin/nvddsinfo", {(out / "ships_dxt/atlas.dds").string()})
                  .standard_output.find("FourCC: 'DXT5'"),
              std::string::npos);
    const Bitmap boss = load_image_file(out / "loose/boss.tga");
    const Bitmap enemy = load_image_file(folder_ / "tex/ships/enemy02.png");
    // The mapping {0, 1, 1, 1, 0} spans the whole image unturned: x0 = 0 and y0 = 1 * H - H = 0,
    // so boss must match enemy02 texel for texel.
    EXPECT_EQ(mismatched_texels(boss, {"enemy02", 0, 1, 1, 1, 0}, enemy), 0);
}

TEST_F(RealTextures, EachSetSeesATextureAtTheSizeAndTurnItGivesIt) {
    if (!fs::exists(chromium_textures)) GTEST_SKIP() << "chromium-bsu-data is not installed (scripts/setup.sh)";
    // enemy05 is 256 x 128. Every set uses it differently, in an order where each set
    // follows one that loaded it at another size or turn.
    folder_.write_file("turns.xml", R"(<root halftexel_offsets="false" texel_format="AF_A8R8G8B8" file_format="png">
  <atlas name="turned" width="256" height="256">
    <t name="enemy05" width="64" height="32" rotation="270" mip_filter="NEAREST_NEIGHBOUR"/><t name="hero"/>
  </atlas>
  <texture_set name="small"><t name="enemy05" width="128" height="64" mip_filter="NEAREST_NEIGHBOUR"/></texture_set>
  <atlas name="plain" width="512" height="512"><t name="enemy05"/><t name="hero" rotation="90"/></atlas>
  <atlas name="dropped" width="512" height="512" drop_mips="1" mip_filter="NEAREST_NEIGHBOUR">
    <t name="enemy05" rotation="90"/>
  </atlas>
</root>)");
    // enemy05 goes through four sizes and turns in this order; if the run carried one set's
    // version of the texture into the next set, it would show here as mismatched texels.
    const auto result = run("out", "turns.xml");
    ASSERT_EQ(result.exit_code, 0) << result.standard_output;

    const Bitmap enemy = load_image_file(folder_ / "tex/ships/enemy05.png");
    const Bitmap hero = load_image_file(folder_ / "tex/ships/hero.png");
    // Each expected image is the source unturned, at the size its set asks for, and
    // mismatched_texels then applies the mapping's turn. For turned, 64 x 32 from 256 x 128 is
    // step 4; dropped halves once with drop_mips 1, which is step 2; plain uses step 1.
    const struct {
        const char* atlas;
        const char* texture;
        Bitmap expected;
    } cases[] = {
        {"turned", "enemy05", nearest_neighbour_level(enemy, 4)},
        {"turned", "hero", nearest_neighbour_level(hero, 1)},
        {"plain", "enemy05", nearest_neighbour_level(enemy, 1)},
        {"plain", "hero", nearest_neighbour_level(hero, 1)},
        {"dropped", "enemy05", nearest_neighbour_level(enemy, 2)},
    };
    for (const auto& c : cases) {
        const fs::path folder = folder_ / "out" / c.atlas;
        const Bitmap atlas = load_image_file(folder / "atlas.png");
        const std::vector<Mapping> mappings = read_mappings(folder / "tdb_atlas_set.xml");
        const auto mapping = std::find_if(mappings.begin(), mappings.end(),
                                          [&](const Mapping& m) { return m.texture == c.texture; });
        ASSERT_NE(mapping, mappings.end()) << c.atlas << " " << c.texture;
        EXPECT_EQ(mismatched_texels(atlas, *mapping, c.expected), 0) << c.atlas << " " << c.texture;
    }
    const Bitmap small = load_image_file(folder_ / "out/small/enemy05.png");
    // small asks for width 128 out of 256, which is step 2, and is compared whole through the
    // identity mapping.
    EXPECT_EQ(mismatched_texels(small, {"enemy05", 0, 1, 1, 1, 0}, nearest_neighbour_level(enemy, 2)), 0);
}

TEST_F(RealTextures, TwoRunsWriteTheSameBytes) {
    if (!fs::exists(chromium_textures)) GTEST_SKIP() << "chromium-bsu-data is not installed (scripts/setup.sh)";
    // Both runs use one definition and one set of copied sources, and each writes into its own
    // output root.
    ASSERT_EQ(run("first").exit_code, 0);
    ASSERT_EQ(run("second").exit_code, 0);
    const auto first = files_below(folder_ / "first"), second = files_below(folder_ / "second");
    // The five folders are ships, ships_dxt, ammo/atlas0, ammo/atlas1 and loose.
    EXPECT_EQ(first.size(), 10u);  // five folders, each an image and its file
    // EXPECT_TRUE on == keeps a failure from printing the bytes of every file.
    EXPECT_TRUE(first == second);
}

}  // namespace
