/*
 * Checks the packing step: SetSettings defaults and deep copies, format_float6, and pack_textures
 * filling an IntersectionTree from PlacementFixture placements. Each packing test builds a tree of
 * a given size and calls pack_textures with the placement list, a minimum usage, a packing order,
 * an insertion step, two flags (the first asks for the alternative insertion retry) and a
 * rebalancing interval. It then reads tree.placed, the tree's area measures and the debug stream
 * the fixture captures. Where a test packs more than once, it empties that stream first, because
 * progress text piles up across calls.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "error_text.h"
#include "ostrelx/atlas/float_format.h"
#include "ostrelx/atlas/packing.h"
#include "ostrelx/atlas/set_settings.h"
#include "placement_support.h"

namespace {

using Packing = PlacementFixture;

// These are the defaults of a fresh SetSettings. textures_roots holds ten empty strings rather
// than being an empty list.
TEST(SetSettingsRecord, DefaultsAndIndependentCopies) {
    SetSettings settings;
    EXPECT_EQ(settings.width, 2048);
    EXPECT_EQ(settings.height, 2048);
    EXPECT_EQ(settings.texel_format, AF_A8R8G8B8);
    EXPECT_EQ(settings.file_format, DDS);
    EXPECT_EQ(settings.texel_offset, 0.5f);
    EXPECT_TRUE(settings.allow_autoload && settings.try_alt_insertion && settings.try_rotate);
    EXPECT_EQ(settings.mip_filter, KAISER_GAMMA);
    EXPECT_EQ(settings.textures_roots, std::vector<std::string>(10));
    EXPECT_TRUE(settings.placements.empty() && settings.removal_strats.empty());
    EXPECT_EQ(settings.packing_order_strat, DESC_DIM);
    EXPECT_EQ(settings.insertion_strat, PIXEL_STEP);
    EXPECT_EQ(settings.rebalancing_interval, 70);
    EXPECT_EQ(settings.min_usage, 0.0f);

    // The copy must own its containers: adding to it leaves the original's placements and
    // strategies empty and its roots blank.
    SetSettings copy = settings;
    copy.add_placement(Placement{});
    copy.removal_strats.push_back(BIGGEST);
    copy.textures_roots[3] = "root";
    EXPECT_TRUE(settings.placements.empty() && settings.removal_strats.empty());
    EXPECT_TRUE(settings.textures_roots[3].empty());
}

// format_float6 prints six significant digits, drops trailing zeros and pads the exponent to three
// digits. For example, 1234567 becomes 1.23457e+006 and 0.5 / 8192 becomes 6.10352e-005, while
// 123456 still fits without an exponent.
TEST(FloatFormat, ExponentsHaveThreeDigits) {
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.5f, "0.5"},     {0.25f, "0.25"},           {1.0f, "1"},           {1.0f / 3, "0.333333"},
                 {0.5f / 8192, "6.10352e-005"}, {1e6f, "1e+006"}, {2.5e-5f, "2.5e-005"}, {123456.0f, "123456"},
                 {1234567.0f, "1.23457e+006"},  {0.0f, "0"}};
    for (const auto& c : cases) EXPECT_EQ(format_float6(c.value), c.text) << c.text;
}

TEST_F(Packing, OrdersSortByTheirKeysAndKeepTiesInListOrder) {
    // Entries 2 and 4 differ only in padding, so their tie shows that list order is kept.
    const std::vector<Placement> list = {sized(*plain_, 32, 256), sized(*plain_, 64, 32), sized(*plain_, 64, 16),
                                         sized(*plain_, 16, 64), sized(*plain_, 64, 16, 1, 1)};
    // DESC_UDIM_ASC_VDIM sorts widths 64, 64, 64, 32, 16 and breaks the width-64 tie by heights
    // 16, 16, 32, giving 2, 4, 1, 0, 3. DESC_VDIM_ASC_UDIM sorts heights 256, 64, 32, 16, 16,
    // giving 0, 3, 1, 2, 4.
    const struct {
        PackingOrder order;
        std::vector<int> expected;
    } cases[] = {
        // Areas 8192, 2048, 1024, 1024, 1024 (padding left out): ties keep list order.
        {DESC_DIM, {0, 1, 2, 3, 4}},
        {DESC_UDIM_ASC_VDIM, {2, 4, 1, 0, 3}},
        {DESC_VDIM_ASC_UDIM, {0, 3, 1, 2, 4}},
    };
    for (const auto& c : cases) {
        IntersectionTree tree(512, 512);
        ASSERT_TRUE(pack_textures(tree, list, 0, c.order, PIXEL_STEP, false, false, 0));
        std::vector<int> order;
        // Each placed area is mapped back to its list index by forced size and pad_u. No two
        // entries share all three, so each area yields exactly one index.
        for (const PlacedArea& area : tree.placed)
            for (std::size_t i = 0; i < list.size(); ++i)
                if (area.placement.forced_width == list[i].forced_width &&
                    area.placement.forced_height == list[i].forced_height &&
                    area.placement.pad_u == list[i].pad_u)
                    order.push_back(static_cast<int>(i));
        EXPECT_EQ(order, c.expected) << c.order;
    }
    // BY_PRECOOK is not among the orders pack_textures sorts by, so it throws.
    IntersectionTree tree(64, 64);
    EXPECT_EQ(error_of([&] { pack_textures(tree, list, 0, BY_PRECOOK, PIXEL_STEP, false, false, 0); }),
              "Unknown packing order");
}

TEST_F(Packing, ProgressShowsStarsRotationsAndSuccess) {
    // In a 16 x 64 atlas the fourth placement (20 x 8) only fits turned.
    std::vector<Placement> list = {sized(*plain_, 16, 16), sized(*plain_, 16, 16), sized(*plain_, 16, 12),
                                   sized(*plain_, 20, 8)};
    for (int i = 0; i < 6; ++i) list.push_back(sized(*plain_, 8, 2));
    IntersectionTree tree(16, 64);
    // There is one star per insert, in DESC_DIM order (areas 256, 256, 192, 160, then the six 8 x
    // 2s). The '+' after the fourth star marks the 20 x 8: at 20 wide it cannot stand upright in a
    // 16-wide atlas.
    ASSERT_TRUE(pack_textures(tree, list, 0, DESC_DIM, PIXEL_STEP, true, true, 0));
    EXPECT_EQ(streams_.debug.str(), "Performing inserts (10)... ****+****** success\n");
    ASSERT_EQ(tree.placed.size(), 10u);
    // placed keeps insertion order, so index 3 is that fourth insert, stored with its turned size.
    EXPECT_EQ(tree.placed[3].placement.rotation, 90);
    EXPECT_EQ(tree.placed[3].width, 8);
    EXPECT_EQ(tree.placed[3].height, 20);
}

// The 40 x 40 can never fit in 32 x 32, so the pack fails whether or not the alternative is tried.
TEST_F(Packing, FailureTriesTheAlternativeOnceAndLeavesTheTreeEmpty) {
    const std::vector<Placement> list = {sized(*plain_, 8, 8), sized(*plain_, 40, 40)};
    for (bool alternative : {false, true}) {
        streams_.debug.str("");
        IntersectionTree tree(32, 32);
        EXPECT_FALSE(pack_textures(tree, list, 0, DESC_DIM, PIXEL_STEP, alternative, true, 0));
        // A failed pack takes back what it did place, leaving all 32 * 32 = 1024 texels free.
        EXPECT_TRUE(tree.placed.empty());
        EXPECT_EQ(tree.partition().free_area(), 32 * 32);
        const std::string attempt = "Performing inserts (2)... * failure completing inserts";
        // With the alternative on, the whole attempt is printed a second time after the notice,
        // and only once more.
        EXPECT_EQ(streams_.debug.str(), alternative ? attempt + ", trying alternative insertion strategy\n" + attempt + "\n"
                                                    : attempt + "\n");
    }
}

// 300 x 200 = 60000 used texels over the 512 x 256 = 131072 of the shrunk atlas gives 0.457764.
// That is enough for a minimum of 0.4 but not for 0.5.
TEST_F(Packing, UsageIsMeasuredAgainstTheShrunkAtlas) {
    IntersectionTree tree(1024, 1024);
    const std::vector<Placement> one = {sized(*plain_, 300, 200)};
    ASSERT_TRUE(pack_textures(tree, one, 0.4f, DESC_DIM, PIXEL_STEP, false, true, 0));
    EXPECT_EQ(tree.used_area(), 60000);
    EXPECT_EQ(tree.shrunk_area(), 512 * 256);
    // Measuring the shrunk area does not shrink the tree itself.
    EXPECT_EQ(tree.width, 1024);

    streams_.debug.str("");
    EXPECT_FALSE(pack_textures(tree, one, 0.5f, DESC_DIM, PIXEL_STEP, false, true, 0));
    EXPECT_EQ(streams_.debug.str(),
              "Performing inserts (1)... * failure (did not reach 0.5 usage, only 0.457764)\n");

    // An empty list uses nothing, so any minimum above 0 fails and a minimum of 0 passes.
    EXPECT_FALSE(pack_textures(tree, {}, 0.1f, DESC_DIM, PIXEL_STEP, false, true, 0));
    EXPECT_TRUE(pack_textures(tree, {}, 0, DESC_DIM, PIXEL_STEP, false, true, 0));
    // A minimum that is not above 0 asks for nothing, and neither does one that is no number.
    for (const float no_minimum : {-1.0f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_TRUE(pack_textures(tree, one, no_minimum, DESC_DIM, PIXEL_STEP, false, true, 0)) << no_minimum;
}

// band_u_ is tiled along u by its name. After adjust_tiling_extent its area is 40 wide, matching
// the plain 40 x 20.
TEST_F(Packing, TiledAreasNarrowToTheRestAndSpanTheShrunkAtlas) {
    IntersectionTree tree(256, 256);
    ASSERT_TRUE(tree.insert_texture(sized(*band_u_, 16, 8), true, false));
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 40, 20), true, false));
    tree.adjust_tiling_extent();
    EXPECT_EQ(tree.placed[0].width, 40);
    // Shrinking rounds the used extent up to the powers of two 64 x 32, and the tiled area then
    // spans all 64.
    tree.shrink();
    EXPECT_EQ(tree.width, 64);
    EXPECT_EQ(tree.height, 32);
    EXPECT_EQ(tree.placed[0].width, 64);
}

// The list holds 150 small placements, a quarter of them given at 180 degrees, plus one 300 x 4 at
// 90. It is packed once with interval 0 and once with interval 7.
TEST_F(Packing, RebalancingKeepsPositionsAndRotationRetriesTurnTo90) {
    std::vector<Placement> list;
    for (int i = 0; i < 150; ++i) list.push_back(sized(*plain_, 2 + i % 9, 3 + i % 5, 0, 0, i % 4 == 1 ? 180 : 0));
    list.push_back(sized(*plain_, 300, 4, 0, 0, 90));
    IntersectionTree plain(128, 320), rebalanced(128, 320);
    ASSERT_TRUE(pack_textures(plain, list, 0, DESC_VDIM_ASC_UDIM, SMALL_STEP, true, true, 0));
    ASSERT_TRUE(pack_textures(rebalanced, list, 0, DESC_VDIM_ASC_UDIM, SMALL_STEP, true, true, 7));
    // Rebalancing must not move anything: both trees hold the same count and the same coordinates.
    ASSERT_EQ(plain.placed.size(), rebalanced.placed.size());
    for (std::size_t i = 0; i < plain.placed.size(); ++i) {
        EXPECT_EQ(plain.placed[i].x, rebalanced.placed[i].x);
        EXPECT_EQ(plain.placed[i].y, rebalanced.placed[i].y);
    }
    // The shared debug stream holds both runs' text. Finding "<>" in it is taken as the sign that
    // rebalancing ran.
    EXPECT_NE(streams_.debug.str().find("<>"), std::string::npos);
    // The 300-high texture given at 90 degrees is 4 x 300 and stays turned.
    EXPECT_EQ(plain.placed[0].placement.rotation, 90);
}

}  // namespace
