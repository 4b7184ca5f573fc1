/*
 * Builds levels 1 and up of a mip chain, each straight from level 0 rather than from the level
 * before it. generate_mip_levels sends the three gamma filters to gamma_mip_levels and the rest to
 * rescale_mip_levels. The gamma route turns level 0's bytes once into floats raised to 2.2,
 * shrinks them with a box or Kaiser-windowed sinc kernel, first across rows and then down columns,
 * and raises the result to about 1 / 2.2 on the way back to bytes. The other route rescales
 * through FreeImage, or picks texels for nearest neighbour, sharpening before or after when the
 * filter asks. Texels are four bytes, or four floats, each channel filtered alone.
 */
#include "ostrelx/atlas/mip_levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// The 5x5 weights add up to 8 (sixteen -1, eight 2, one 8) and the 3x3 ones to 1, so the scales
// 0.125 and 1.0 passed with them keep a flat area's value.
constexpr float sharpen_5x5[25] = {-1, -1, -1, -1, -1, -1, 2, 2, 2, -1, -1, 2, 8, 2, -1, -1, 2, 2, 2, -1, -1, -1, -1, -1, -1};
constexpr float sharpen_3x3[9] = {-1, -1, -1, -1, 9, -1, -1, -1, -1};

// A side halves per level and never drops below 1: 300 at level 3 gives 37, 2 at level 2 gives 1.
int level_side(int side, int level) { return std::max(side >> level, 1); }

// Scales the weights to sum to 1; a zero sum leaves them as they are instead of dividing by zero.
void normalise(FilterKernel& kernel) {
    float sum = 0;
    for (float weight : kernel.weights) sum += weight;
    if (sum == 0) return;
    const float inverse = 1.0f / sum;
    for (float& weight : kernel.weights) weight *= inverse;
}

// The modified Bessel function of the first kind, order 0, by its series.
double bessel_i0(double z) {
    // term holds (z/2)^m / m!; the sum adds its square and stops once a square is under 1e-16 of
    // the sum so far.
    double sum = 1, term = 1;
    for (int m = 1;; ++m) {
        term *= (z / 2) / m;
        const double square = term * term;
        sum += square;
        if (square <= 1e-16 * sum) return sum;
    }
}

// Reflects a position into 0..size - 1: below 0 about 0, above the end about the
// last texel (position -1 reads 1, position size reads size - 1).
int mirror(int position, int size) {
    if (size == 1) return 0;
    // The two reflections repeat every 2 * size - 1 positions; stepping back by whole
    // periods first leaves at most one to make, however far out the position is.
    const int period = 2 * size - 1;
    // Size 4, period 7: position -2 becomes 5, which the loop reflects to 8 - 5 - 1 = 2, the same
    // as reflecting -2 about 0.
    position %= period;
    if (position < 0) position += period;
    while (position < 0 || position > size - 1) position = position < 0 ? -position : 2 * size - position - 1;
    return position;
}

}  // namespace

void generate_mip_levels(MipChain& chain, MipFilter filter) {
    if (filter == BOX_GAMMA || filter == KAISER_GAMMA || filter == KAISER_GAMMA_CRISP)
        gamma_mip_levels(chain, filter);
    else
        rescale_mip_levels(chain, filter);
}

// The old level is released before its new bitmap is made.
void rescale_mip_levels(MipChain& chain, MipFilter filter) {
    for (std::size_t level = 1; level < chain.size(); ++level) {
        chain[level].reset();
        chain[level] = make_mip_level(static_cast<int>(level), chain[0], filter);
    }
}

// Nearest neighbour takes the top-left texel of each block: width 300 at level 2 gives 75 texels
// with a step of 4, reading columns 0, 4, 8 and so on. Each copy moves four bytes, one texel.
Bitmap make_mip_level(int level, const Bitmap& level0, MipFilter filter) {
    const int width = bitmap_width(level0), height = bitmap_height(level0);
    const int level_width = level_side(width, level), level_height = level_side(height, level);
    if (filter == NEAREST_NEIGHBOUR) {
        Bitmap result = allocate_bitmap(level_width, level_height);
        const int step_x = width / level_width, step_y = height / level_height;
        for (int row = 0; row < level_height; ++row)
            for (int column = 0; column < level_width; ++column)
                std::memcpy(bitmap_texel(result, column, row), bitmap_texel(level0, column * step_x, row * step_y), 4);
        return result;
    }
    // The four Catmull-Rom variants keep this default; a filter not listed, the gamma ones among
    // them, throws.
    FREE_IMAGE_FILTER rescale_filter = FILTER_CATMULLROM;
    switch (filter) {
    case BOX: rescale_filter = FILTER_BOX; break;
    case BILINEAR: rescale_filter = FILTER_BILINEAR; break;
    case BSPLINE: rescale_filter = FILTER_BSPLINE; break;
    case BICUBIC: rescale_filter = FILTER_BICUBIC; break;
    case CATMULLROM:
    case CATMULLROM_SHARPEN:
    case CATMULLROM_PRESHARPEN:
    case CATMULLROM_PRESHARPEN_HARD: break;
    default: throw std::runtime_error("Unrecognized free image filter");
    }
    Bitmap sharpened;
    if (filter == CATMULLROM_PRESHARPEN) sharpened = convolve_bitmap(level0, sharpen_5x5, 0.125f, 5, 5);
    if (filter == CATMULLROM_PRESHARPEN_HARD) sharpened = convolve_bitmap(level0, sharpen_3x3, 1.0f, 3, 3);
    // Pre-sharpening works on a copy and leaves level 0 as it was; the rescale reads the sharpened
    // copy when one was made.
    const Bitmap& source = sharpened ? sharpened : level0;
    Bitmap result(FreeImage_Rescale(source.get(), level_width, level_height, rescale_filter));
    if (!result) throw std::runtime_error("Cannot rescale a bitmap");
    if (filter == CATMULLROM_SHARPEN) result = convolve_bitmap(result, sharpen_5x5, 0.125f, 5, 5);
    return result;
}

Bitmap convolve_bitmap(const Bitmap& source, const float* weights, float scale, int kernel_width, int kernel_height) {
    const int width = bitmap_width(source), height = bitmap_height(source);
    Bitmap result = allocate_bitmap(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int byte = 0; byte < 4; ++byte) {
                float sum = 0;
                for (int kx = 0; kx < kernel_width; ++kx) {
                    // Positions past an edge take the edge texel; the kernel's centre is at
                    // kernel_width / 2 and kernel_height / 2, and its weights are read row by row.
                    const int sx = std::clamp(x + kx - kernel_width / 2, 0, width - 1);
                    for (int ky = 0; ky < kernel_height; ++ky) {
                        const int sy = std::clamp(y + ky - kernel_height / 2, 0, height - 1);
                        sum += float(bitmap_texel(source, sx, sy)[byte]) * weights[ky * kernel_width + kx];
                    }
                }
                // The sum is truncated toward zero before clamping, so 254.9 writes 254 and -3
                // writes 0.
                const int value = static_cast<int>(sum * scale);
                bitmap_texel(result, x, y)[byte] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return result;
}

FilterKernel box_kernel(int taps) {
    // At least one tap; after normalising each weight is 1 / taps, 0.25 for 4.
    FilterKernel kernel{std::vector<float>(static_cast<std::size_t>(std::max(taps, 1)), 1.0f)};
    normalise(kernel);
    return kernel;
}

FilterKernel kaiser_kernel(float alpha, float stretch, int taps) {
    constexpr float pi = 3.1415927f;
    FilterKernel kernel;
    // Taps sit at half-texel steps about the centre: with 10 taps x runs from -4.5 to 4.5. The
    // window reaches zero where |r| reaches 1 and stays there beyond, through the max with 0; the
    // weights are then normalised to sum 1.
    const float half = static_cast<float>(taps) * 0.5f;
    const double i0_alpha = bessel_i0(alpha);
    for (int k = 0; k < taps; ++k) {
        const float x = static_cast<float>(k) - half + 0.5f;
        const float t = x * stretch;
        const float sinc = t == 0 ? 1.0f : std::sin(pi * t) / (pi * t);
        const float r = x * stretch / half;
        const double window = bessel_i0(alpha * std::sqrt(std::max(0.0, 1.0 - double(r) * r))) / i0_alpha;
        kernel.weights.push_back(static_cast<float>(window) * sinc);
    }
    normalise(kernel);
    return kernel;
}

namespace {

// Four floats of one texel (blue, green, red, alpha) worked on at once: every lane
// takes exactly the multiplications and additions, in the same order, that a plane
// of its own would.
using Float4 = float __attribute__((vector_size(16)));

// Copying through memcpy lets the floats sit at any float alignment, where a direct vector load
// would need 16 bytes.
Float4 load4(const float* values) {
    Float4 texel;
    std::memcpy(&texel, values, sizeof texel);
    return texel;
}

void store4(float* values, Float4 texel) { std::memcpy(values, &texel, sizeof texel); }

// For every output position along one axis, the source positions its taps read, in
// tap order and mirrored into the source: computed once per level and axis rather
// than once per tap of every texel. The positions of output j start at j * taps.
std::vector<std::int32_t> tap_positions(int size, int new_size, int taps) {
    // Output j is centred at step / 2 + j * step. Size 16 to 4 with 10 taps: step 4, output 0
    // reads positions -3 to 6, mirrored to 3, 2, 1, 0 and on to 6. Outputs whose centre falls past
    // the source get no positions, so callers count how many were filled.
    const int step = size / new_size;
    std::vector<std::int32_t> positions;
    positions.reserve(std::size_t(new_size) * taps);
    for (int j = 0, centre = step / 2; j < new_size && centre < size; ++j, centre += step)
        for (int t = 0; t < taps; ++t) positions.push_back(mirror(centre - taps / 2 + t, size));
    return positions;
}

// Every value of a level's texels to its byte: raised to `exponent`, times 255,
// rounded half away from zero, clamped to 0..255.
std::uint8_t level_byte(float value, float exponent) {
    // A value that is 1 or more after the power clamps to 255; a t of 127.5 rounds to 128.
    const float t = static_cast<float>(std::pow(double(value), double(exponent))) * 255.0f;
    int byte = static_cast<int>(t);
    const float fraction = t - static_cast<float>(byte);
    if (fraction >= 0.5f) ++byte;
    if (fraction <= -0.5f) --byte;
    return static_cast<std::uint8_t>(std::clamp(byte, 0, 255));
}

}  // namespace

FloatImage float_image_from_bits(const Bitmap& bitmap, float exponent) {
    // A byte has 256 values, so each power is taken once rather than once per texel.
    std::array<float, 256> powers;
    for (int byte = 0; byte < 256; ++byte)
        powers[std::size_t(byte)] = static_cast<float>(std::pow(double(byte * 0.003921569f), double(exponent)));
    FloatImage image{bitmap_width(bitmap), bitmap_height(bitmap), {}};
    image.values.resize(std::size_t(image.width) * image.height * 4);
    float* out = image.values.data();
    for (int y = 0; y < image.height; ++y) {
        // Each row is read as 4 * width consecutive bytes from its first texel.
        const std::uint8_t* row = bitmap_texel(bitmap, 0, y);
        for (int i = 0; i < 4 * image.width; ++i) *out++ = powers[row[i]];
    }
    return image;
}

FloatImage filter_downsample(const FloatImage& image, const FilterKernel& kernel, int new_width, int new_height) {
    const int width = image.width, height = image.height;
    const int taps = static_cast<int>(kernel.weights.size());
    const float* weights = kernel.weights.data();
    const std::vector<std::int32_t> columns = tap_positions(width, new_width, taps);
    const std::vector<std::int32_t> rows = tap_positions(height, new_height, taps);
    // Outputs past the filled counts get no taps and stay 0, as both buffers start zeroed.
    const int filled_columns = static_cast<int>(columns.size() / std::size_t(taps));
    const int filled_rows = static_cast<int>(rows.size() / std::size_t(taps));

    // Across each source row; four rows at a time, so four sums are under way at once.
    std::vector<float> horizontal(std::size_t(new_width) * height * 4);
    const auto source_row = [&](int y) { return image.values.data() + std::size_t(y) * width * 4; };
    const auto across_row = [&](int y) { return horizontal.data() + std::size_t(y) * new_width * 4; };
    int y = 0;
    // Rows left after the last group of four go through the single-row loop below.
    for (; y + 4 <= height; y += 4) {
        const float *row0 = source_row(y), *row1 = source_row(y + 1), *row2 = source_row(y + 2),
                    *row3 = source_row(y + 3);
        for (int j = 0; j < filled_columns; ++j) {
            const std::int32_t* at = columns.data() + std::size_t(j) * taps;
            Float4 sum0{}, sum1{}, sum2{}, sum3{};
            for (int t = 0; t < taps; ++t) {
                const std::size_t x = std::size_t(at[t]) * 4;
                sum0 += weights[t] * load4(row0 + x);
                sum1 += weights[t] * load4(row1 + x);
                sum2 += weights[t] * load4(row2 + x);
                sum3 += weights[t] * load4(row3 + x);
            }
            store4(across_row(y) + 4 * j, sum0);
            store4(across_row(y + 1) + 4 * j, sum1);
            store4(across_row(y + 2) + 4 * j, sum2);
            store4(across_row(y + 3) + 4 * j, sum3);
        }
    }
    for (; y < height; ++y) {
        const float* row = source_row(y);
        for (int j = 0; j < filled_columns; ++j) {
            const std::int32_t* at = columns.data() + std::size_t(j) * taps;
            Float4 sum{};
            for (int t = 0; t < taps; ++t) sum += weights[t] * load4(row + std::size_t(at[t]) * 4);
            store4(across_row(y) + 4 * j, sum);
        }
    }

    // Down each column: every output row gathers its taps' rows, a whole row per tap.
    FloatImage result{new_width, new_height, std::vector<float>(std::size_t(new_width) * new_height * 4)};
    // Each output row starts at 0 and gains one weighted source row per tap.
    for (int m = 0; m < filled_rows; ++m) {
        float* out = result.values.data() + std::size_t(m) * new_width * 4;
        for (int t = 0; t < taps; ++t) {
            const float* in = across_row(rows[std::size_t(m) * taps + t]);
            for (int j = 0; j < new_width; ++j) store4(out + 4 * j, load4(out + 4 * j) + weights[t] * load4(in + 4 * j));
        }
    }
    return result;
}

// The bitmap must already have the image's width and height; level_byte applies the exponent to
// each value.
void float_image_to_bits(const FloatImage& image, float exponent, const Bitmap& bitmap) {
    const float* in = image.values.data();
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* row = bitmap_texel(bitmap, 0, y);
        for (int i = 0; i < 4 * image.width; ++i) row[i] = level_byte(*in++, exponent);
    }
}

void gamma_mip_levels(MipChain& chain, MipFilter filter) {
    if (chain.empty()) return;
    const int width = bitmap_width(chain[0]), height = bitmap_height(chain[0]);
    // Level 0 goes to floats once and every level is filtered from that copy.
    const FloatImage linear = float_image_from_bits(chain[0], 2.2f);
    // The stretch is multiplied in once per level: 0.5, 0.25, 0.125 for the Kaiser filter, 0.6,
    // 0.36 for the crisp one.
    const float stretch_base = filter == KAISER_GAMMA_CRISP ? 0.6f : 0.5f;
    float stretch = 1.0f;
    for (std::size_t level = 1; level < chain.size(); ++level) {
        const int i = static_cast<int>(level);
        stretch *= stretch_base;
        const int level_width = level_side(width, i), level_height = level_side(height, i);
        // Taps double per level: the box gives 2, 4, 8 and the Kaiser 10, 20, 40. Width 256 at
        // level 2 with the box: step 4, centres 2, 6 and on, and 4 taps reading 0 to 3 for the
        // first output.
        const FilterKernel kernel = filter == BOX_GAMMA ? box_kernel(1 << i) : kaiser_kernel(4.0f, stretch, 10 << (i - 1));
        const FloatImage filtered = filter_downsample(linear, kernel, level_width, level_height);
        chain[level].reset();
        chain[level] = allocate_bitmap(level_width, level_height);
        float_image_to_bits(filtered, 0.45454544f, chain[level]);
    }
}
