#include <gtest/gtest.h>

#include <filesystem>

#include "error_text.h"
#include "ostrelx/atlas/atlas_building.h"
#include "ostrelx/atlas/program_streams.h"
#include "texture_files_support.h"

namespace {

namespace fs = std::filesystem;

// Sets made in code from small PNG textures, built into a temporary output root.
class AtlasBuilding : public ::testing::Test {
protected:
    AtlasBuilding() {
        set_.width = set_.height = 32;
        set_.nr_mips = 1;
        set_.file_format = PNG;
        set_.category = "lm";
        set_.removal_strats = {BIGGEST};
    }

    // A placement of a new solid texture; padding -1 leaves it to the set.
    Placement& add(const std::string& name, int width, int height, int pad_u = 0, int pad_v = 0) {
        Placement placement;
        placement.texture = &files_.solid(name, width, height, {60, 90, 120, 255});
        placement.pad_u = pad_u;
        placement.pad_v = pad_v;
        placement.mip_filter = BOX;
        set_.add_placement(placement);
        return set_.placements.back();
    }

    std::string mapping(const std::string& atlas) const {
        return test_support::read_file(output_ / atlas / "tdb_atlas_set.xml");
    }
    // The mapping line of one texture, without the attributes every line here shares.
    static std::string line(const std::string& name, const std::string& coordinates, int rotation = 0) {
        return "\t<atlas_mapping texture=\"" + name + "\" groups=\"\"  " + coordinates + " rotation=\"" +
               std::to_string(rotation) + "\" tiled_u=\"false\" tiled_v=\"false\" orig_name=\"" + name +
               "\" orig_mip_filter=\"BOX\" orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n";
    }
    static std::string header(const std::string& atlas) {
        return "<atlas_set name=\"" + atlas + "\" category=\"lm\" allow_autoload=\"true\">\r\n";
    }
    static constexpr const char* footer = "</atlas_set>\r\n";

    std::size_t count_of(const std::string& text, const std::string& part) const {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }

    CapturedProgramStreams streams_;
    TextureFiles files_;
    fs::path output_ = files_.folder() / "out";
    SetSettings set_;
    OutputClaims claims_;
    SetOutputs outputs_{claims_, claims_.add_set("set")};
};

// A fixed atlas takes the textures in list order at the first free texel position,
// whatever strategy and order the set names; a missing padding takes the set's. The
// first texture that fits nowhere ends the packing, and what was placed is baked.
TEST_F(AtlasBuilding, FixedAtlasGoldenMapping) {
    set_.path = "levels/town";
    set_.width = set_.height = 64;
    set_.pad_texels_u = 1;
    set_.insertion_strat = SMALL_STEP_EXPANDING_SQUARE;
    set_.packing_order_strat = DESC_VDIM_ASC_UDIM;
    add("a", 16, 16, -1, 0);
    add("b", 32, 8);
    add("c", 8, 8);
    add("huge", 128, 128);
    add("d", 8, 8);
    build_atlas(set_, output_.string(), outputs_);
    EXPECT_EQ(streams_.error.str(), "Insert of huge in atlas levels/town failed, packing aborted\n");
    // a 18 x 16 at (0, 0), b 32 x 8 at (18, 0), c 8 x 8 at (50, 0); shrunk to 64 x 16.
    EXPECT_EQ(mapping("levels/town"),
              header("levels/town") +
                  line("a", "u_off=\"0.0234375\" v_off=\"0.96875\" u_scale=\"0.234375\" v_scale=\"0.9375\"") +
                  line("b", "u_off=\"0.289062\" v_off=\"0.46875\" u_scale=\"0.484375\" v_scale=\"0.4375\"") +
                  line("c", "u_off=\"0.789062\" v_off=\"0.46875\" u_scale=\"0.109375\" v_scale=\"0.4375\"") + footer);
    EXPECT_TRUE(fs::exists(output_ / "levels/town/atlas.png"));
    EXPECT_EQ(streams_.verbose.str(), "Creating atlas levels/town...\nDone.\n");
    EXPECT_EQ(set_.placements[0].pad_u, -1);  // the set is only read
}

// More area than one atlas holds: the biggest texture moves on to the next atlas
// before any packing is tried, and each atlas gets its own mapping file.
TEST_F(AtlasBuilding, SplitAtlasesGoldenMappings) {
    set_.path = "lm";
    set_.autosplit = true;
    set_.pad_texels_u = 1;
    set_.try_alt_insertion = false;
    add("big", 32, 32);
    add("b", 16, 16);
    add("c", 16, 8);
    add("d", 8, 8, -1, 0);
    build_split_atlases(set_, output_.string(), outputs_);
    EXPECT_EQ(count_of(streams_.debug.str(), "Performing inserts"), 2u);
    // b at (0, 0), c at (16, 0), d 10 x 8 at (16, 8); shrunk to 32 x 16.
    EXPECT_EQ(mapping("lm/atlas0"),
              header("lm/atlas0") +
                  line("b", "u_off=\"0.015625\" v_off=\"0.96875\" u_scale=\"0.46875\" v_scale=\"0.9375\"") +
                  line("c", "u_off=\"0.515625\" v_off=\"0.46875\" u_scale=\"0.46875\" v_scale=\"0.4375\"") +
                  line("d", "u_off=\"0.546875\" v_off=\"0.96875\" u_scale=\"0.21875\" v_scale=\"0.4375\"") + footer);
    EXPECT_EQ(mapping("lm/atlas1"),
              header("lm/atlas1") +
                  line("big", "u_off=\"0.015625\" v_off=\"0.984375\" u_scale=\"0.96875\" v_scale=\"0.96875\"") +
                  footer);
    EXPECT_FALSE(fs::exists(output_ / "lm/atlas2"));
    EXPECT_EQ(streams_.error.str(), "");
    EXPECT_EQ(streams_.verbose.str(),
              "Creating splitted atlas, output root: " + output_.string() +
                  ", number of textures: 4\nRemoval strategy:\nCompoundStrategy:\n\t#0 - RemoveBiggest\n\n"
                  "Not performing rotation of textures.\nGenerating atlases with a min usage ratio of 0.\n"
                  "Inserting textures using pixel step\nInserting textures in descending dimension\n"
                  "Will not try alternative insertion strategy on failure\nWill try rotating failed inserts\n"
                  "Rebalancing tree every 70 successful inserts\nDone.\n");
}

// How many atlases a split takes is known only while building: an atlas whose file
// another set of the run writes is refused before it is baked, and the atlases before
// it stay. A split that stops short of that atlas writes all it has.
TEST_F(AtlasBuilding, ASplitAtlasStopsBeforeAnAtlasAnotherSetWrites) {
    set_.path = "lm";
    add("big", 32, 32);
    add("b", 16, 16);
    OutputClaims claims;
    const std::size_t other = claims.add_set("lm/atlas1 (defs.xml, line 3)");
    const std::string taken = (output_ / "lm/atlas1/atlas.png").string();
    claims.claim(other, taken);
    const SetOutputs outputs(claims, claims.add_set("lm (defs.xml, line 2)"));
    EXPECT_EQ(error_of([&] { build_split_atlases(set_, output_.string(), outputs); }),
              "Set lm/atlas1 (defs.xml, line 3) and set lm (defs.xml, line 2) would both write " + taken);
    EXPECT_TRUE(fs::exists(output_ / "lm/atlas0/atlas.png"));
    EXPECT_FALSE(fs::exists(output_ / "lm/atlas1"));

    set_.placements.pop_back();
    streams_.statistics.str("");
    OutputClaims fewer;
    fewer.claim(fewer.add_set("lm/atlas1"), taken);
    build_split_atlases(set_, output_.string(), SetOutputs(fewer, fewer.add_set("lm")));
    EXPECT_EQ(streams_.statistics.str(), "Baked atlas lm/atlas0, 100% used (1 textures)\n");
    EXPECT_FALSE(fs::exists(output_ / "lm/atlas1"));
}

TEST_F(AtlasBuilding, SplitSetThatFitsMakesOneAtlas) {
    set_.path = "walls";
    add("a", 16, 16);
    add("b", 16, 16);
    build_split_atlases(set_, output_.string(), outputs_);
    EXPECT_TRUE(fs::exists(output_ / "walls/atlas0/atlas.png"));
    EXPECT_FALSE(fs::exists(output_ / "walls/atlas1"));
    EXPECT_EQ(streams_.statistics.str(), "Baked atlas walls/atlas0, 100% used (2 textures)\n");
}

// Textures tiled both ways cannot go into an atlas: they become a texture set.
TEST_F(AtlasBuilding, UvTiledTexturesBecomeATextureSet) {
    set_.path = "sky";
    add("cloud_xy_1", 16, 16);
    add("cloud_xy_2", 8, 8);
    build_split_atlases(set_, output_.string(), outputs_);
    EXPECT_FALSE(fs::exists(output_ / "sky/atlas0"));
    EXPECT_TRUE(fs::exists(output_ / "sky/uv_tiling/cloud_xy_1.png"));
    EXPECT_EQ(test_support::read_file(output_ / "sky/uv_tiling/tdb_texture_set.xml"),
              "<texture_set name=\"sky/uv_tiling\" allow_autoload=\"true\">\r\n"
              "\t<image name=\"cloud_xy_1\" category=\"\" orig_name=\"cloud_xy_1\" orig_mip_filter=\"BOX\" "
              "orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "\t<image name=\"cloud_xy_2\" category=\"\" orig_name=\"cloud_xy_2\" orig_mip_filter=\"BOX\" "
              "orig_forced_width=\"-1\" orig_forced_height=\"-1\" />\r\n"
              "</texture_set>\r\n");
    EXPECT_NE(streams_.verbose.str().find(
                  "There were 2 uv-tiling textures which will be placed in a separate texture set\n"),
              std::string::npos);
}

// Precooking turns every wider-than-tall texture for MAJOR_VDIM, and BY_PRECOOK then
// packs tallest first.
TEST_F(AtlasBuilding, PrecookRotatesAndSetsTheOrder) {
    set_.path = "p";
    set_.precook_strat = MAJOR_VDIM;
    set_.packing_order_strat = BY_PRECOOK;
    add("wide", 16, 8);
    add("tall", 8, 32);
    build_split_atlases(set_, output_.string(), outputs_);
    const std::string text = mapping("p/atlas0");
    EXPECT_LT(text.find("\"tall\""), text.find("\"wide\""));
    EXPECT_NE(text.find("rotation=\"90\" tiled_u=\"false\" tiled_v=\"false\" orig_name=\"wide\""), std::string::npos);
    EXPECT_NE(streams_.verbose.str().find("Rotating textures so that v has the largest dimension.\n"),
              std::string::npos);
    EXPECT_NE(streams_.verbose.str().find("Inserting textures in descending v-dimension, ascending u-dimension\n"),
              std::string::npos);
}

// Settings that cannot work end the build before anything is packed or written.
TEST_F(AtlasBuilding, SplitSettingsErrors) {
    add("a", 8, 8);
    const auto error_with = [&](auto change) {
        SetSettings set = set_;
        set.path = "e";
        change(set);
        return error_of([&] { build_split_atlases(set, output_.string(), outputs_); });
    };
    EXPECT_EQ(error_with([](SetSettings& s) { s.removal_strats = {BIGGEST, FURTHEST}; }),
              "Furthest specified as removal strategy, but no position data is present");
    EXPECT_EQ(error_with([](SetSettings& s) { s.removal_strats = {static_cast<RemovalStrategyKind>(5)}; }),
              "Unrecognized removal strategy");
    streams_.verbose.str("");
    EXPECT_EQ(error_with([](SetSettings& s) { s.packing_order_strat = BY_PRECOOK; }),
              "No precooking set but packing order is set to by precooking order");
    // The usage and insertion settings are told before the order is refused.
    EXPECT_TRUE(streams_.verbose.str().ends_with("Not performing rotation of textures.\n"
                                                 "Generating atlases with a min usage ratio of 0.\n"
                                                 "Inserting textures using pixel step\n"))
        << streams_.verbose.str();
    EXPECT_EQ(error_with([](SetSettings& s) { s.drop_mips = 6; }), "Invalid drop_mips 6 for atlas e");
    EXPECT_EQ(error_with([](SetSettings& s) { s.drop_mips = -1; }), "Invalid drop_mips -1 for atlas e");
    EXPECT_EQ(streams_.debug.str(), "");
    EXPECT_FALSE(fs::exists(output_));
    SetSettings with_positions = set_;
    with_positions.has_positions = true;
    with_positions.removal_strats = {FURTHEST};
    with_positions.path = "f";
    EXPECT_EQ(error_of([&] { build_split_atlases(with_positions, output_.string(), outputs_); }), "no error");
}

// A texture that fits into no atlas even on its own would come back for every next
// atlas; the build stops, names it, and keeps the atlases it baked.
TEST_F(AtlasBuilding, SplitBuildStopsOnTexturesThatFitNowhere) {
    set_.path = "s";
    add("huge", 64, 64);
    add("a", 16, 16);
    add("b", 16, 16);
    EXPECT_EQ(error_of([&] { build_split_atlases(set_, output_.string(), outputs_); }),
              "Failed to bake all textures that were supplied; only baked 2 of 3");
    EXPECT_EQ(streams_.error.str(), "Insert of huge in atlas s failed, packing aborted\n");
    EXPECT_TRUE(fs::exists(output_ / "s/atlas0/atlas.png"));
    EXPECT_FALSE(fs::exists(output_ / "s/atlas1"));

    // A minimum usage no atlas can reach leaves every texture out.
    SetSettings unreachable = set_;
    unreachable.path = "u";
    unreachable.placements.erase(unreachable.placements.begin());
    unreachable.min_usage = 2;
    EXPECT_EQ(error_of([&] { build_split_atlases(unreachable, output_.string(), outputs_); }),
              "Failed to bake all textures that were supplied; only baked 0 of 2");
    EXPECT_FALSE(fs::exists(output_ / "u"));
}

}  // namespace
