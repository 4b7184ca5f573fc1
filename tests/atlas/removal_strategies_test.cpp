/*
 * Tests the removal strategies that pick which placement to drop from a list. They cover each
 * concrete rule on small lists built with the fixture's sized(), the distance rule of
 * RemoveFurthest, and CompoundStrategy, which asks its strategies in the order they were added.
 * Each pick is a list index. Some cases expect list.size(), which the tiling rule gives when no
 * entry qualifies.
 */
#include <gtest/gtest.h>

#include <vector>

#include "error_text.h"
#include "ostrelx/atlas/removal_strategies.h"
#include "placement_support.h"

namespace {

using RemovalStrategies = PlacementFixture;

TEST_F(RemovalStrategies, EachStrategyPicksByItsRule) {
    // Three textures on the same file, two in group 3 and one in group 5.
    Texture g3a("g3a", image_path_), g3b("g3b", image_path_), g5("g5", image_path_);
    g3a.groups = {3};
    g3b.groups = {3};
    g5.groups = {5};
    const RemoveSmallest smallest;
    const RemoveBiggest biggest;
    const RemoveFurthest furthest;
    const RemoveTiling tiling;
    const RemoveFromSmallestGroup smallest_group;
    // For smallest and biggest, ties go to the earlier entry: the 4 x 4 at 1 beats the one at 2,
    // and 16 x 4 beats its turned 4 x 16 of equal area 64. Furthest with equal positions picks the
    // last entry. 65536 * 65536 = 2^32 overflows a 32-bit int, yet the expected picks still rank
    // it largest. The group rule drops from the group with the fewest members, g5 here, and on
    // equal counts from the lower group number.
    const struct {
        const char* name;
        const RemovalStrategy& strategy;
        std::vector<Placement> list;
        std::size_t expected;
    } cases[] = {
        {"smallest", smallest, {sized(*plain_, 8, 8), sized(*plain_, 4, 4), sized(*plain_, 4, 4)}, 1},
        {"biggest", biggest, {sized(*plain_, 4, 4), sized(*plain_, 8, 8), sized(*plain_, 8, 8)}, 1},
        {"rotation keeps the area", biggest, {sized(*plain_, 16, 4), sized(*plain_, 4, 16, 0, 0, 90)}, 0},
        {"biggest of nothing", biggest, {}, 0},
        {"largest forced size is biggest", biggest, {sized(*plain_, 16, 16), sized(*plain_, 65536, 65536)}, 1},
        {"largest forced size is not smallest", smallest, {sized(*plain_, 65536, 65536), sized(*plain_, 16, 16)}, 1},
        {"furthest, all equal", furthest, {sized(*plain_, 4, 4), sized(*plain_, 8, 8), sized(*plain_, 2, 2)}, 2},
        {"no tiling", tiling, {sized(*plain_, 4, 4)}, 1},
        {"tiling", tiling, {sized(*plain_, 40, 40), sized(*band_u_, 4, 4), sized(*band_v_, 8, 8)}, 2},
        {"group of one", smallest_group, {sized(g3a, 8, 8), sized(g3b, 8, 8), sized(g5, 4, 4)}, 2},
        {"tie goes to the lower group", smallest_group, {sized(g5, 8, 8), sized(g3a, 4, 4)}, 1},
        {"no groups", smallest_group, {sized(*plain_, 4, 4), sized(*plain_, 8, 8)}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.strategy.pick_texture_to_remove(c.list), c.expected) << c.name;

}

// The expected index 1 rules out measuring from the origin, which would pick near at (10, 10, 10).
// Far sits at the origin and is furthest from the far corner.
TEST_F(RemovalStrategies, FurthestUsesTheDistanceToTheFarCorner) {
    Texture near_texture("near", image_path_), far_texture("far", image_path_), mid("mid", image_path_);
    near_texture.position = {10, 10, 10};
    far_texture.position = {0, 0, 0};
    mid.position = {5, 10, 10};
    const std::vector<Placement> list = {sized(near_texture, 4, 4), sized(far_texture, 4, 4), sized(mid, 4, 4)};
    EXPECT_EQ(RemoveFurthest().pick_texture_to_remove(list), 1u);
}

TEST_F(RemovalStrategies, CompoundAsksInOrderAndFailsWhenNobodyAnswers) {
    CompoundStrategy compound;
    // An empty compound has no strategy to ask, so it throws.
    EXPECT_EQ(error_of([&] { compound.pick_texture_to_remove(std::vector<Placement>{sized(*plain_, 4, 4)}); }),
              "CompoundStrategy::pick_texture_to_remove; all strategies failed finding candidate");
    compound.add(make_removal_strategy(TILING));
    compound.add(make_removal_strategy(SMALLEST));
    // No tiling texture is in the list, so TILING gives no answer and SMALLEST picks the 4 x 4 at
    // index 1.
    const std::vector<Placement> list = {sized(*plain_, 8, 8), sized(*plain_, 4, 4)};
    EXPECT_EQ(compound.pick_texture_to_remove(list), 1u);
    // describe numbers the strategies from 0 in the order they were added.
    EXPECT_EQ(compound.describe(), "CompoundStrategy:\n\t#0 - RemoveTiling\n\t#1 - RemoveSmallest\n");
}

}  // namespace
