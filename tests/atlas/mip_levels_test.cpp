/*
 * Tests mip level generation: each filter's output on small hand-traced images, the shape of the
 * kernels, level sizes under every filter, and a byte-for-byte comparison of the gamma filters
 * with a direct reference version. Images are built texel by texel through make_bitmap and wrapped
 * into a chain whose first entry is the full-size source. generate_mip_levels then fills the
 * further entries in place, and texel_of reads them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "bitmap_test_support.h"
#include "ostrelx/atlas/mip_levels.h"

namespace {

using Texel = std::array<std::uint8_t, 4>;

TEST(MipLevels, BoxGammaAveragesInLinearLightAlphaToo) {
    // Columns alternate 0 and 255 in every channel, alpha included.
    MipChain chain = chain_from(make_bitmap(4, 4, [](int x, int) {
        const std::uint8_t v = x % 2 ? 255 : 0;
        return Texel{v, v, v, v};
    }));
    generate_mip_levels(chain, BOX_GAMMA);
    // In linear light the average is 0.5, and 0.5^(1/2.2) · 255 ≈ 186.1 rounds to 186; a plain
    // byte average would give 128.
    EXPECT_EQ(texel_of(chain[1], 0, 0), (Texel{186, 186, 186, 186}));
    // Level 2 covers the whole image, whose linear average is the same.
    EXPECT_EQ(texel_of(chain[2], 0, 0), (Texel{186, 186, 186, 186}));
}

TEST(MipLevels, NearestNeighbourTakesTheFirstTexelOfEveryBlock) {
    MipChain chain = chain_from(make_bitmap(8, 8, [](int x, int y) { return Texel{std::uint8_t(x), std::uint8_t(y), 0, 255}; }));
    generate_mip_levels(chain, NEAREST_NEIGHBOUR);
    // Texel (j, m) of level L takes source texel (j·2^L, m·2^L), so (3, 2) at level 1 reads (6,
    // 4).
    EXPECT_EQ(texel_of(chain[1], 3, 2), (Texel{6, 4, 0, 255}));
    EXPECT_EQ(texel_of(chain[2], 1, 1), (Texel{4, 4, 0, 255}));
    EXPECT_EQ(texel_of(chain[3], 0, 0), (Texel{0, 0, 0, 255}));
}

TEST(MipLevels, KeepIsNoFilter) {
    MipChain chain = chain_from(make_bitmap(2, 2, [](int, int) { return Texel{}; }));
    try {
        generate_mip_levels(chain, KEEP);
        // Reached only if KEEP does not throw.
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unrecognized free image filter");
    }
}

// Every filter gives every level its halved size and keeps a flat image flat, also
// for images narrower than the widest kernel.
TEST(MipLevels, EveryFilterMakesEveryLevelOfAnySize) {
    const std::pair<int, int> sizes[] = {{1, 1}, {4, 1}, {1, 8}, {16, 4}};
    // Steps through the enum's integer values, covering every filter declared between these two.
    for (int filter = NEAREST_NEIGHBOUR; filter <= KAISER_GAMMA_CRISP; ++filter) {
        for (auto [width, height] : sizes) {
            MipChain chain = chain_from(make_bitmap(width, height, [](int, int) { return Texel{10, 120, 200, 255}; }));
            generate_mip_levels(chain, MipFilter(filter));
            for (std::size_t level = 0; level < chain.size(); ++level) {
                // Each level halves the sides but never goes below 1, so level 1 of a 4 x 1 image
                // is 2 x 1.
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
        // Ten taps for each stretch, including the 0.6 the crisp filter uses.
        const FilterKernel kernel = kaiser_kernel(4.0f, stretch, 10);
        ASSERT_EQ(kernel.weights.size(), 10u);
        EXPECT_NEAR(std::accumulate(kernel.weights.begin(), kernel.weights.end(), 0.0), 1.0, 1e-6);
        // Mirrored pairs 0–9, 1–8 and so on must match.
        for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(kernel.weights[k], kernel.weights[9 - k]);
    }
    // A different stretch must change the centre weight.
    EXPECT_NE(kaiser_kernel(4.0f, 0.5f, 10).weights[4], kaiser_kernel(4.0f, 0.6f, 10).weights[4]);
    // Four equal taps of 1/4 each.
    EXPECT_FLOAT_EQ(box_kernel(4).weights[0], 0.25f);
}

// The gamma filters written out plainly, one plane and one tap at a time: every level
// from the full-size image, the taps of each sum added in order, in float.
std::vector<std::uint8_t> plain_gamma_level(const Bitmap& level0, const FilterKernel& kernel, int w, int h) {
    const int width = bitmap_width(level0), height = bitmap_height(level0);
    const int taps = static_cast<int>(kernel.weights.size());
    // Reflects an index back into 0..size-1, repeating for kernels wider than the image. For size
    // 4, -3 becomes 3, 5 becomes 2, and 9 becomes -2 and then 2. A one-texel side always reads
    // index 0.
    const auto mirror = [](int p, int size) {
        while (size > 1 && (p < 0 || p > size - 1)) p = p < 0 ? -p : 2 * size - p - 1;
        return size > 1 ? p : 0;
    };
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
    for (int k = 0; k < 4; ++k) {
        std::vector<float> linear(std::size_t(width) * height), across(std::size_t(w) * height);
        // 0.003921569 is about 1/255, and the power 2.2 takes bytes to linear light.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                linear[std::size_t(y) * width + x] =
                    float(std::pow(double(bitmap_texel(level0, x, y)[k] * 0.003921569f), double(2.2f)));
        for (int y = 0; y < height; ++y)
            for (int j = 0, cx = width / w / 2; j < w; ++j, cx += width / w) {
                float sum = 0;
                for (int t = 0; t < taps; ++t)
                    sum += kernel.weights[t] * linear[std::size_t(y) * width + mirror(cx - taps / 2 + t, width)];
                across[std::size_t(y) * w + j] = sum;
            }
        // The vertical pass filters the horizontal results the same way, one column at a time.
        for (int j = 0; j < w; ++j)
            for (int m = 0, cy = height / h / 2; m < h; ++m, cy += height / h) {
                float sum = 0;
                for (int t = 0; t < taps; ++t)
                    sum += kernel.weights[t] * across[std::size_t(mirror(cy - taps / 2 + t, height)) * w + j];
                // Back to gamma through the power 1/2.2, then scaled to byte range.
                const float v = float(std::pow(double(sum), double(0.45454544f))) * 255.0f;
                const int truncated = int(v);
                const float fraction = v - float(truncated);
                // Rounds half away from zero by hand, so 185.5 becomes 186, then clamps to a byte.
                const int byte = truncated + (fraction >= 0.5f) - (fraction <= -0.5f);
                bytes[(std::size_t(m) * w + j) * 4 + k] = std::uint8_t(std::clamp(byte, 0, 255));
            }
    }
    return bytes;
}

// Every level is byte for byte the plain filter's, for square, flat, tall and tiny
// images and for levels past 1 x 1, whose kernels are many times the image's size.
TEST(MipLevels, GammaFiltersGiveThePlainFiltersBytes) {
    const std::pair<int, int> sizes[] = {{64, 64}, {32, 8}, {2, 16}, {1, 1}, {3, 5}};
    std::mt19937 random(7);
    for (auto [width, height] : sizes)
        for (MipFilter filter : {BOX_GAMMA, KAISER_GAMMA, KAISER_GAMMA_CRISP}) {
            const Bitmap level0 = make_bitmap(width, height, [&](int, int) {
                return Texel{std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())};
            });
            // The chain gets its own copy of the random image, so level0 stays the untouched
            // source for every reference level.
            MipChain chain = chain_from(make_bitmap(width, height, [&](int x, int y) { return texel_of(level0, x, y); }));
            for (int extra = 0; extra < 3; ++extra)
                chain.push_back(allocate_bitmap(1, 1));
            generate_mip_levels(chain, filter);
            float stretch = 1;
            for (int level = 1; level < int(chain.size()); ++level) {
                // The Kaiser stretch shrinks by 0.5 per level, or by 0.6 for the crisp filter,
                // reaching 0.125 at level 3 without it.
                stretch *= filter == KAISER_GAMMA_CRISP ? 0.6f : 0.5f;
                const FilterKernel kernel =
                    filter == BOX_GAMMA ? box_kernel(1 << level) : kaiser_kernel(4.0f, stretch, 10 << (level - 1));
                const int w = std::max(1, width >> level), h = std::max(1, height >> level);
                const std::vector<std::uint8_t> expected = plain_gamma_level(level0, kernel, w, h);
                // Ends this comparison at the first differing texel, so one mismatch is reported
                // once.
                for (int m = 0; m < h; ++m)
                    for (int j = 0; j < w; ++j)
                        ASSERT_EQ(texel_of(chain[level], j, m),
                                  (Texel{expected[(std::size_t(m) * w + j) * 4], expected[(std::size_t(m) * w + j) * 4 + 1],
                                         expected[(std::size_t(m) * w + j) * 4 + 2], expected[(std::size_t(m) * w + j) * 4 + 3]}))
                            << "filter " << filter << " size " << width << "x" << height << " level " << level;
            }
        }
}

}  // namespace
