/*
 * Checks IntersectionTree, the atlas packer, against a brute-force occupancy map and against its
 * own position-by-position scan mode. It does so over seeded random texture lists and a few
 * hand-traced cases. OccupancyOracle marks every texel a placement takes and repeats the tree's
 * search order and step rules, so on each insert the tree and the oracle must agree on success and
 * on position. The strategies pair pixel steps or texture-sized steps with a whole-atlas or
 * expanding-square search, and each random list runs under all four on a fresh tree. Other tests
 * cover partition invariants, overlap rules, tiling, padding, rotation, degenerate sizes and
 * reset.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "error_text.h"
#include "ostrelx/atlas/intersection_tree.h"
#include "placement_support.h"

namespace {

using InsertionTree = PlacementFixture;

// Compares by value through the defaulted operator==, so EXPECT_EQ can set a placed corner against
// the oracle's result directly.
struct Position {
    int x, y;
    bool operator==(const Position&) const = default;
};

// A naive packer with an occupancy map and the same scan rules: topmost row first,
// leftmost position in it, on the strategy's grid and within its bounds.
class OccupancyOracle {
public:
    // One flag per texel, row-major and indexed as y * width + x, all free at the start.
    OccupancyOracle(int width, int height) : width_(width), height_(height), used_(width * height, false) {}

    // Returns the top-left corner chosen for a w x h block that the caller has already padded and
    // widened, or nothing when no position fits. A block with a side under one texel is refused
    // before any search. The smallest size is seeded by the first call with positive sides, even
    // if that call finds no room, and afterwards it only shrinks on success.
    std::optional<Position> insert(int w, int h, bool pixel_step, bool expanding_square) {
        if (w < 1 || h < 1) return std::nullopt;
        if (smallest_w_ < 0) smallest_w_ = w, smallest_h_ = h;
        // Without pixel steps, candidates advance by the smaller of this block's size and the
        // smallest placed size, so a 16-wide block after a 10-wide one visits x 0, 10, 20.
        const int step_u = pixel_step ? 1 : std::min(w, smallest_w_);
        const int step_v = pixel_step ? 1 : std::min(h, smallest_h_);
        std::optional<Position> found;
        if (!expanding_square) {
            found = scan(w, h, width_, height_, step_u, step_v);
        } else {
            // The expanding search starts from a square an eighth of each side (at least 1) and
            // grows it each round by the smaller of the smallest size and this block's size. On a
            // 64 atlas, a 4-wide block after an 8-wide one scans squares 8, 12, 16 wide. Each
            // bound is clamped to the atlas before its scan, and the loop stops once both have
            // grown past it.
            int square_u = std::max(1, width_ / 8), square_v = std::max(1, height_ / 8);
            while (!found && !(square_v > height_ && square_u > width_)) {
                square_u = std::min(square_u, width_);
                square_v = std::min(square_v, height_);
                found = scan(w, h, square_u, square_v, step_u, step_v);
                square_u += std::min(std::max(1, smallest_w_), w);
                square_v += std::min(std::max(1, smallest_h_), h);
            }
        }
        // Marks the block taken and lets the smallest size shrink, which narrows the steps of
        // later non-pixel inserts.
        if (found) {
            for (int y = found->y; y < found->y + h; ++y)
                for (int x = found->x; x < found->x + w; ++x) used_[y * width_ + x] = true;
            smallest_w_ = std::min(smallest_w_, w);
            smallest_h_ = std::min(smallest_h_, h);
        }
        return found;
    }

private:
    // True when none of the w x h texels from (x0, y0) is taken; scan keeps every block within the
    // atlas, so the index stays inside used_.
    bool free_at(int x0, int y0, int w, int h) const {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                if (used_[y * width_ + x]) return false;
        return true;
    }
    // Rows go from the top and positions in a row from the left, both on the step grid from 0, and
    // only blocks that end within bound_u x bound_v are tried. The first free one wins, so the
    // result depends on this order and not only on the free space.
    std::optional<Position> scan(int w, int h, int bound_u, int bound_v, int step_u, int step_v) const {
        for (int y = 0; y + h <= bound_v; y += step_v)
            for (int x = 0; x + w <= bound_u; x += step_u)
                if (free_at(x, y, w, h)) return Position{x, y};
        return std::nullopt;
    }

    int width_, height_;
    std::vector<bool> used_;
    // -1 until the first insert with positive sides, like the tree's smallest_width after a reset.
    int smallest_w_ = -1, smallest_h_ = -1;
};

struct Strategy {
    bool pixel_step, expanding_square;
};
// All four combinations of pixel steps and expanding squares.
constexpr Strategy all_strategies[] = {{true, false}, {true, true}, {false, false}, {false, true}};

// Random placements, some tiled and some turned, give the same positions as the
// oracle under every strategy, never overlap and stay inside the atlas.
TEST_F(InsertionTree, AgreesWithAnOccupancyOracleOnRandomLists) {
    // A fixed seed keeps each round's lists reproducible, so a reported round and insert number
    // can be replayed.
    std::mt19937 random(1234);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 60; ++round) {
        // Odd rounds use a 64 atlas, even ones 48.
        const int atlas = round % 2 ? 64 : 48;
        std::vector<Placement> list;
        std::vector<std::pair<int, int>> padded;  // what the oracle sees
        for (int i = 0, n = pick(5, 40); i < n; ++i) {
            const int kind = pick(0, 9);
            // One texture in ten tiles along u, one in ten along v, and the rest are plain.
            Texture& texture = kind == 0 ? *band_u_ : kind == 1 ? *band_v_ : *plain_;
            const int rotation = pick(0, 3) == 0 ? 90 : 0;
            bool tiled_u = kind == 0, tiled_v = kind == 1;
            // A quarter turn moves tiling to the other axis, so padding is then drawn for the
            // other one.
            if (rotation == 90) std::swap(tiled_u, tiled_v);
            // A tiled axis gets no padding, since the tree throws for tiling and padding in the
            // same direction.
            const int pad_u = tiled_u ? 0 : pick(0, 2), pad_v = tiled_v ? 0 : pick(0, 2);
            const int w = pick(1, 19), h = pick(1, 19);
            list.push_back(sized(texture, w, h, pad_u, pad_v, rotation));
            // The oracle gets the footprint the tree should reserve: sides swapped by a turn,
            // padding on both sides, and a tiled axis widened to at least the atlas. A 5 x 3
            // texture turned 90 with pad_u 1 and pad_v 2 becomes 3 + 2 = 5 by 5 + 4 = 9.
            int pw = (rotation == 90 ? h : w) + 2 * pad_u, ph = (rotation == 90 ? w : h) + 2 * pad_v;
            if (tiled_u) pw = std::max(pw, atlas);
            if (tiled_v) ph = std::max(ph, atlas);
            padded.emplace_back(pw, ph);
        }
        // Each strategy starts from an empty tree and an empty oracle over the same list.
        for (const Strategy& strategy : all_strategies) {
            IntersectionTree tree(atlas, atlas);
            OccupancyOracle oracle(atlas, atlas);
            for (std::size_t i = 0; i < list.size(); ++i) {
                const bool placed = tree.insert_texture(list[i], strategy.pixel_step, strategy.expanding_square);
                const auto expected =
                    oracle.insert(padded[i].first, padded[i].second, strategy.pixel_step, strategy.expanding_square);
                // Stops this strategy at the first disagreement, because every later position
                // depends on the earlier ones.
                ASSERT_EQ(placed, expected.has_value()) << "round " << round << " insert " << i;
                if (placed) {
                    // placed.back() is the area this insert added.
                    const PlacedArea& area = tree.placed.back();
                    EXPECT_EQ((Position{area.x, area.y}), *expected) << "round " << round << " insert " << i;
                }
                // Rebalancing after every seventh insert must leave all later positions unchanged.
                if (i % 7 == 6) tree.rebalance();
            }
            // Apart from the oracle, every placed area must lie within the atlas and no two may
            // overlap.
            for (std::size_t a = 0; a < tree.placed.size(); ++a) {
                const PlacedArea& area = tree.placed[a];
                EXPECT_TRUE(area.x >= 0 && area.y >= 0 && area.x + area.width <= atlas && area.y + area.height <= atlas);
                for (std::size_t b = a + 1; b < tree.placed.size(); ++b)
                    EXPECT_FALSE(areas_overlap(area, tree.placed[b]));
            }
        }
    }
}

// Hundreds of small blocks leave hundreds of free rectangles, which the index keeps in
// many runs that placements split, empty and join again: positions stay the oracle's.
TEST_F(InsertionTree, ManySmallBlocksPlaceLikeTheOracle) {
    std::mt19937 random(4321);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 3; ++round) {
        const int atlas = 120 + 20 * round;
        IntersectionTree tree(atlas, atlas);
        OccupancyOracle oracle(atlas, atlas);
        // Pixel steps over the whole atlas, so each position is the topmost, then leftmost, corner
        // where the block fits.
        for (int i = 0; i < 500; ++i) {
            const int w = pick(1, 12), h = pick(1, 12);
            const bool placed = tree.insert_texture(sized(*plain_, w, h), true, false);
            const auto expected = oracle.insert(w, h, true, false);
            ASSERT_EQ(placed, expected.has_value()) << "round " << round << " insert " << i;
            if (placed) {
                ASSERT_EQ((Position{tree.placed.back().x, tree.placed.back().y}), *expected)
                    << "round " << round << " insert " << i;
            }
        }
    }
}

// The free-space index finds the same positions as testing position after position
// against the partition, on larger random lists that fill odd-sized atlases.
TEST_F(InsertionTree, IndexedSearchPlacesLikeThePositionScan) {
    std::mt19937 random(98765);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 12; ++round) {
        // Sides are drawn independently, so most atlases are not square.
        const int atlas_width = pick(40, 160), atlas_height = pick(40, 160);
        std::vector<Placement> list;
        for (int i = 0, n = pick(20, 80); i < n; ++i) {
            // One in sixteen textures tiles along u and one in sixteen along v; one list entry in
            // six draws sides up to 48 instead of 12. None is turned.
            const int kind = pick(0, 15);
            Texture& texture = kind == 0 ? *band_u_ : kind == 1 ? *band_v_ : *plain_;
            const bool tiled_u = kind == 0, tiled_v = kind == 1;
            const int big = pick(0, 5) == 0 ? 48 : 12;
            list.push_back(sized(texture, pick(1, big), pick(1, big), tiled_u ? 0 : pick(0, 3), tiled_v ? 0 : pick(0, 3)));
        }
        for (const Strategy& strategy : all_strategies) {
            IntersectionTree indexed(atlas_width, atlas_height), plain(atlas_width, atlas_height);
            // The second tree tests candidate positions one by one against the partition instead
            // of using its free-space index.
            plain.plain_scan = true;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const bool placed = indexed.insert_texture(list[i], strategy.pixel_step, strategy.expanding_square);
                ASSERT_EQ(placed, plain.insert_texture(list[i], strategy.pixel_step, strategy.expanding_square))
                    << "round " << round << " insert " << i;
                if (placed) {
                    ASSERT_EQ((Position{indexed.placed.back().x, indexed.placed.back().y}),
                              (Position{plain.placed.back().x, plain.placed.back().y}))
                        << "round " << round << " insert " << i;
                }
                // Both trees rebalance at the same inserts, so their searches start from matching
                // states.
                if (i % 13 == 12) indexed.rebalance(), plain.rebalance();
            }
            // After a reset the whole atlas is free again.
            indexed.reset();
            // A texture of the full atlas size fits only if reset left no area behind.
            ASSERT_TRUE(indexed.insert_texture(sized(*plain_, atlas_width, atlas_height), true, false));
            EXPECT_EQ((Position{indexed.placed[0].x, indexed.placed[0].y}), (Position{0, 0}));
        }
    }
}

// The partition keeps its invariants: children tile their parent and every node's
// free area is its area minus what its areas cover.
void expect_consistent(const TreeNode& node) {
    // Sums each area's overlap with this node, which equals the covered part only while the areas
    // do not overlap one another.
    std::int32_t covered = 0;
    for (const NodeRect& area : node.areas()) covered += overlap_area(node.rect(), area);
    EXPECT_EQ(node.free_area(), node.rect().width * node.rect().height - covered);
    // A leaf ends the check; otherwise the node is expected to have both children.
    if (!node.left()) return;
    const NodeRect &l = node.left()->rect(), &r = node.right()->rect();
    // Products are taken in 64 bits so large sides cannot overflow.
    EXPECT_EQ(std::int64_t{l.width} * l.height + std::int64_t{r.width} * r.height,
              std::int64_t{node.rect().width} * node.rect().height);
    expect_consistent(*node.left());
    expect_consistent(*node.right());
}

TEST_F(InsertionTree, PartitionSplitsAndStaysConsistent) {
    IntersectionTree tree(256, 256);
    // 200 blocks of 3–7 by 2–8 texels all fit into 256 x 256 and must have split the root.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert_texture(sized(*plain_, 3 + i % 5, 2 + i % 7), true, false));
    ASSERT_NE(tree.partition().left(), nullptr);
    expect_consistent(tree.partition());
    tree.rebalance();
    expect_consistent(tree.partition());
    // reset must clear the partition, the areas, the textures and the smallest width.
    tree.reset();
    EXPECT_EQ(tree.partition().left(), nullptr);
    EXPECT_EQ(tree.partition().free_area(), 256 * 256);
    EXPECT_TRUE(tree.placed.empty() && tree.textures.empty());
    EXPECT_EQ(tree.smallest_width, -1);
}

TEST_F(InsertionTree, OverlapRulesTreatSharedEdgesAsApart) {
    const auto area = [](int x, int y, int w, int h) {
        PlacedArea a;
        a.x = x, a.y = y, a.width = w, a.height = h;
        return a;
    };
    EXPECT_FALSE(areas_overlap(area(0, 0, 4, 4), area(4, 0, 4, 4)));
    EXPECT_FALSE(areas_overlap(area(0, 0, 4, 4), area(0, 4, 4, 4)));
    // Overlapping by the single texel at (3, 3) counts.
    EXPECT_TRUE(areas_overlap(area(0, 0, 4, 4), area(3, 3, 4, 4)));
    EXPECT_EQ(overlap_area({0, 0, 4, 4}, area(4, 0, 4, 4)), 0);
    // x spans 2–6 and 0–4 share 2, y spans 2–6 and 0–5 share 3, giving 6.
    EXPECT_EQ(overlap_area({2, 2, 4, 4}, area(0, 0, 4, 5)), 6);

    IntersectionTree tree(8, 4);
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 4, 4), true, false));
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 4, 4), true, false));
    // The second block touches the first's right edge at x 4, which the shared-edge rule allows.
    EXPECT_EQ(tree.placed[1].x, 4);
}

TEST_F(InsertionTree, TilingPaddingAndRotationRules) {
    IntersectionTree tree(64, 64);
    ASSERT_TRUE(tree.insert_texture(sized(*band_u_, 16, 8), true, false));
    // A texture tiled along u takes the full atlas width, 64, whatever its own width.
    EXPECT_EQ(tree.placed[0].width, 64);
    EXPECT_TRUE(tree.placed[0].tiled_u);

    IntersectionTree turned(64, 64);
    ASSERT_TRUE(turned.insert_texture(sized(*band_u_, 16, 8, 0, 0, 90), true, false));
    EXPECT_TRUE(turned.placed[0].tiled_v && !turned.placed[0].tiled_u);
    EXPECT_EQ(turned.placed[0].height, 64);
    // Turned 90, the 8-texel height becomes the width and the tiled side becomes the height.
    EXPECT_EQ(turned.placed[0].width, 8);

    const std::size_t before = tree.placed.size();
    // Both cases throw, and the size check below shows that neither adds an area.
    EXPECT_EQ(error_of([&] { tree.insert_texture(sized(*band_u_, 16, 8, 1, 0), true, false); }),
              "Texture band_x_u is tiled and has padding texels in the same direction");
    EXPECT_EQ(error_of([&] { tree.insert_texture(sized(*both_, 16, 8), true, false); }),
              "Unable to insert xy-tiling texture in atlas; " + image_path_);
    // Too wide for the atlas under the whole-atlas scan, and too tall under the expanding square:
    // both return false without throwing.
    EXPECT_FALSE(tree.insert_texture(sized(*plain_, 65, 4), true, false));
    EXPECT_FALSE(tree.insert_texture(sized(*plain_, 4, 70), false, true));
    EXPECT_EQ(tree.placed.size(), before);

    IntersectionTree padded(32, 32);
    ASSERT_TRUE(padded.insert_texture(sized(*plain_, 4, 6, 2, 1), true, false));
    // Padding counts on both sides: 4 + 2·2 = 8 wide and 6 + 2·1 = 8 tall.
    EXPECT_EQ(padded.placed[0].width, 8);
    EXPECT_EQ(padded.placed[0].height, 8);
}

// An empty texture or one that negative padding leaves without texels is refused
// instead of making the scan step by zero forever.
TEST_F(InsertionTree, DegenerateSizesAreRefusedUnderEveryStrategy) {
    for (const Strategy& strategy : all_strategies) {
        IntersectionTree tree(32, 32);
        // 4 + 2·(-2) leaves 0 texels across, and 2 + 2·(-1) leaves 0 down.
        EXPECT_FALSE(tree.insert_texture(sized(*plain_, 4, 4, -2, 0), strategy.pixel_step, strategy.expanding_square));
        EXPECT_FALSE(tree.insert_texture(sized(*plain_, 4, 2, 0, -1), strategy.pixel_step, strategy.expanding_square));
        EXPECT_TRUE(tree.placed.empty());
        // The refusals leave the tree able to place the next texture.
        EXPECT_TRUE(tree.insert_texture(sized(*plain_, 4, 4), strategy.pixel_step, strategy.expanding_square));
    }
}

TEST_F(InsertionTree, SmallStepsFollowTheSmallestAreaSinceReset) {
    IntersectionTree tree(64, 64);
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 10, 6), false, false));
    // The first insert since construction seeds the smallest width.
    EXPECT_EQ(tree.smallest_width, 10);
    // A 16-wide texture steps by the smaller 10 and lands at x 10, not 16.
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 16, 4), false, false));
    EXPECT_EQ((Position{tree.placed[1].x, tree.placed[1].y}), (Position{10, 0}));
    // A 4-wide one steps by its own width past both areas, to x 28.
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 4, 4), false, false));
    EXPECT_EQ((Position{tree.placed[2].x, tree.placed[2].y}), (Position{28, 0}));
    EXPECT_EQ(tree.smallest_width, 4);
    tree.reset();
    EXPECT_EQ(tree.smallest_width, -1);
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 12, 12), false, false));
    // After reset the first insert seeds it anew.
    EXPECT_EQ(tree.smallest_width, 12);
}

TEST_F(InsertionTree, ExpandingSquarePrefersTheSmallestSquare) {
    IntersectionTree tree(64, 64);
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 8, 8), true, true));
    // The first square is 8 x 8 and full; the next one admits a texture below the
    // first, although row 0 has room further right.
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 4, 4), true, true));
    // The 8 x 8 square is full, so it grows by min(8, 4) to 12, and the 4 x 4 block fits at x 8 in
    // row 0.
    EXPECT_EQ((Position{tree.placed[1].x, tree.placed[1].y}), (Position{8, 0}));
    ASSERT_TRUE(tree.insert_texture(sized(*plain_, 8, 4), true, true));
    // With the smallest size now 4, the 8-square has no room for 8 x 4. In the 12-square, x can
    // reach only 4, which overlaps the first block at every y below 8, so the block lands at (0,
    // 8).
    EXPECT_EQ((Position{tree.placed[2].x, tree.placed[2].y}), (Position{0, 8}));
}

}  // namespace
