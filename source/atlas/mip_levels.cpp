#include "ostrelx/atlas/mip_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

constexpr float sharpen_5x5[25] = {-1, -1, -1, -1, -1, -1, 2, 2, 2, -1, -1, 2, 8, 2, -1, -1, 2, 2, 2, -1, -1, -1, -1, -1, -1};
constexpr float sharpen_3x3[9] = {-1, -1, -1, -1, 9, -1, -1, -1, -1};

int level_side(int side, int level) { return std::max(side >> level, 1); }

void normalise(FilterKernel& kernel) {
    float sum = 0;
    for (float weight : kernel.weights) sum += weight;
    if (sum == 0) return;
    const float inverse = 1.0f / sum;
    for (float& weight : kernel.weights) weight *= inverse;
}

// The modified Bessel function of the first kind, order 0, by its series.
double bessel_i0(double z) {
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

void rescale_mip_levels(MipChain& chain, MipFilter filter) {
    for (std::size_t level = 1; level < chain.size(); ++level) {
        chain[level].reset();
        chain[level] = make_mip_level(static_cast<int>(level), chain[0], filter);
    }
}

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
                    const int sx = std::clamp(x + kx - kernel_width / 2, 0, width - 1);
                    for (int ky = 0; ky < kernel_height; ++ky) {
                        const int sy = std::clamp(y + ky - kernel_height / 2, 0, height - 1);
                        sum += float(bitmap_texel(source, sx, sy)[byte]) * weights[ky * kernel_width + kx];
                    }
                }
                const int value = static_cast<int>(sum * scale);
                bitmap_texel(result, x, y)[byte] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return result;
}

FilterKernel box_kernel(int taps) {
    FilterKernel kernel{std::vector<float>(static_cast<std::size_t>(std::max(taps, 1)), 1.0f)};
    normalise(kernel);
    return kernel;
}

FilterKernel kaiser_kernel(float alpha, float stretch, int taps) {
    constexpr float pi = 3.1415927f;
    FilterKernel kernel;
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

FloatImage float_image_from_bits(int width, int height, const Bitmap& bitmap) {
    FloatImage image{width, height, {}};
    for (auto& plane : image.planes) plane.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 4; ++k)
                image.planes[k][std::size_t(y) * width + x] = bitmap_texel(bitmap, x, y)[k] * 0.003921569f;
    return image;
}

void apply_power(FloatImage& image, float exponent) {
    for (auto& plane : image.planes)
        for (float& value : plane) value = static_cast<float>(std::pow(double(value), double(exponent)));
}

FloatImage filter_downsample(const FloatImage& image, const FilterKernel& kernel, int new_width, int new_height) {
    const int width = image.width, height = image.height;
    const int step_x = width / new_width, step_y = height / new_height;
    const int taps = static_cast<int>(kernel.weights.size());
    FloatImage result{new_width, new_height, {}};
    std::vector<float> horizontal(std::size_t(new_width) * height);
    for (int k = 0; k < 4; ++k) {
        const std::vector<float>& plane = image.planes[k];
        for (int y = 0; y < height; ++y) {
            for (int j = 0, cx = step_x / 2; j < new_width && cx < width; ++j, cx += step_x) {
                float sum = 0;
                for (int t = 0; t < taps; ++t)
                    sum += kernel.weights[t] * plane[std::size_t(y) * width + mirror(cx - taps / 2 + t, width)];
                horizontal[std::size_t(y) * new_width + j] = sum;
            }
        }
        std::vector<float>& out = result.planes[k];
        out.assign(std::size_t(new_width) * new_height, 0.0f);
        for (int j = 0; j < new_width; ++j) {
            for (int m = 0, cy = step_y / 2; m < new_height && cy < height; ++m, cy += step_y) {
                float sum = 0;
                for (int t = 0; t < taps; ++t)
                    sum += kernel.weights[t] * horizontal[std::size_t(mirror(cy - taps / 2 + t, height)) * new_width + j];
                out[std::size_t(m) * new_width + j] = sum;
            }
        }
    }
    return result;
}

void float_image_to_bits(const FloatImage& image, const Bitmap& bitmap) {
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            for (int k = 0; k < 4; ++k) {
                const float t = image.planes[k][std::size_t(y) * image.width + x] * 255.0f;
                int value = static_cast<int>(t);
                const float fraction = t - static_cast<float>(value);
                if (fraction >= 0.5f) ++value;
                if (fraction <= -0.5f) --value;
                bitmap_texel(bitmap, x, y)[k] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
}

void gamma_mip_levels(MipChain& chain, MipFilter filter) {
    if (chain.empty()) return;
    const int width = bitmap_width(chain[0]), height = bitmap_height(chain[0]);
    FloatImage linear = float_image_from_bits(width, height, chain[0]);
    apply_power(linear, 2.2f);
    const float stretch_base = filter == KAISER_GAMMA_CRISP ? 0.6f : 0.5f;
    float stretch = 1.0f;
    for (std::size_t level = 1; level < chain.size(); ++level) {
        const int i = static_cast<int>(level);
        stretch *= stretch_base;
        const int level_width = level_side(width, i), level_height = level_side(height, i);
        const FilterKernel kernel = filter == BOX_GAMMA ? box_kernel(1 << i) : kaiser_kernel(4.0f, stretch, 10 << (i - 1));
        FloatImage filtered = filter_downsample(linear, kernel, level_width, level_height);
        apply_power(filtered, 0.45454544f);
        chain[level].reset();
        chain[level] = allocate_bitmap(level_width, level_height);
        float_image_to_bits(filtered, chain[level]);
    }
}
