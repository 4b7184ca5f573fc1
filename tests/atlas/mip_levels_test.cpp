#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "bitmap_test_support.h"
#include "ostrelx/atlas/mip_levels.h"

namespace {

using Texel = std::array<std::uint8_t, 4>;

TEST(MipLevels, BoxGammaAveragesInLinearLightAlphaToo) {
    MipChain chain = chain_from(make_bitmap(4, 4, [](int x, int) {
        const std::uint8_t v = x % 2 ? 255 : 0;
        return Texel{v, v, v, v};
    }));
    generate_mip_levels(chain, BOX_GAMMA);
    EXPECT_EQ(texel_of(chain[1], 0, 0), (Texel{186, 186, 186, 186}));
    EXPECT_EQ(texel_of(chain[2], 0, 0), (Texel{186, 186, 186, 186}));
}

TEST(MipLevels, NearestNeighbourTakesTheFirstTexelOfEveryBlock) {
    MipChain chain = chain_from(make_bitmap(8, 8, [](int x, int y) { return Texel{std::uint8_t(x), std::uint8_t(y), 0, 255}; }));
    generate_mip_levels(chain, NEAREST_NEIGHBOUR);
    EXPECT_EQ(texel_of(chain[1], 3, 2), (Texel{6, 4, 0, 255}));
    EXPECT_EQ(texel_of(chain[2], 1, 1), (Texel{4, 4, 0, 255}));
    EXPECT_EQ(texel_of(chain[3], 0, 0), (Texel{0, 0, 0, 255}));
}

TEST(MipLevels, KeepIsNoFilter) {
    MipChain chain = chain_from(make_bitmap(2, 2, [](int, int) { return Texel{}; }));
    try {
        generate_mip_levels(chain, KEEP);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognized free image filter");
    }
}

// Every filter gives every level its halved size and keeps a flat image flat, also
// for images narrower than the widest kernel.
TEST(MipLevels, EveryFilterMakesEveryLevelOfAnySize) {
    const std::pair<int, int> sizes[] = {{1, 1}, {4, 1}, {1, 8}, {16, 4}};
    for (int filter = NEAREST_NEIGHBOUR; filter <= KAISER_GAMMA_CRISP; ++filter) {
        for (auto [width, height] : sizes) {
            MipChain chain = chain_from(make_bitmap(width, height, [](int, int) { return Texel{10, 120, 200, 255}; }));
            generate_mip_levels(chain, MipFilter(filter));
            for (std::size_t level = 0; level < chain.size(); ++level) {
                EXPECT_EQ(bitmap_width(chain[level]), std::max(1, width >> level));
                EXPECT_EQ(bitmap_height(chain[level]), std::max(1, height >> level));
                const Texel texel = texel_of(chain[level], 0, 0);
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(texel[k], (Texel{10, 120, 200, 255})[k], 1)
                        << "filter " << filter << " size " << width << "x" << height << " level " << level;
            }
        }
    }
}

TEST(MipLevels, KaiserKernelsAreNormalisedAndSymmetric) {
    for (float stretch : {0.5f, 0.6f, 0.25f}) {
        const FilterKernel kernel = kaiser_kernel(4.0f, stretch, 10);
        ASSERT_EQ(kernel.weights.size(), 10u);
        EXPECT_NEAR(std::accumulate(kernel.weights.begin(), kernel.weights.end(), 0.0), 1.0, 1e-6);
        for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(kernel.weights[k], kernel.weights[9 - k]);
    }
    EXPECT_NE(kaiser_kernel(4.0f, 0.5f, 10).weights[4], kaiser_kernel(4.0f, 0.6f, 10).weights[4]);
    EXPECT_FLOAT_EQ(box_kernel(4).weights[0], 0.25f);
}

}  // namespace
