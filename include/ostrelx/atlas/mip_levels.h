#pragma once

#include <cstdint>
#include <vector>

#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/atlas/vocabulary.h"

// Mip levels of a texture, each computed from level 0 with the texture's mip filter.
// Three filters work in linear light on float planes (box and Kaiser-windowed sinc);
// the others rescale with FreeImage, some with a sharpening pass.

// Replaces levels 1 and up of `chain` (which the caller has already sized) with
// levels made from level 0. KEEP raises "Unrecognized free image filter".
void generate_mip_levels(MipChain& chain, MipFilter filter);

// BOX_GAMMA, KAISER_GAMMA, KAISER_GAMMA_CRISP.
void gamma_mip_levels(MipChain& chain, MipFilter filter);
// Every other filter.
void rescale_mip_levels(MipChain& chain, MipFilter filter);
Bitmap make_mip_level(int level, const Bitmap& level0, MipFilter filter);
// A new bitmap: every byte of every texel convolved with the kernel (edges clamped),
// times `scale`, truncated and clamped to 0..255.
Bitmap convolve_bitmap(const Bitmap& source, const float* weights, float scale, int kernel_width, int kernel_height);

struct FilterKernel {
    std::vector<float> weights;
};
FilterKernel box_kernel(int taps);
FilterKernel kaiser_kernel(float alpha, float stretch, int taps);

// Texels in linear light: four floats each, in the byte order of a texel (blue, green,
// red, alpha), rows in the bitmap's own order.
struct FloatImage {
    int width = 0;
    int height = 0;
    std::vector<float> values;
};
// Every byte over 255 (as the float 0.003921569), raised to `exponent` in double.
FloatImage float_image_from_bits(const Bitmap& bitmap, float exponent);
// Each value the sum, in tap order, of the kernel's taps along the row and then down
// the column, mirrored at the edges; all in float.
FloatImage filter_downsample(const FloatImage& image, const FilterKernel& kernel, int new_width, int new_height);
// Every value raised to `exponent` in double, times 255, rounded half away from zero
// and clamped to 0..255, into the bitmap of the image's size.
void float_image_to_bits(const FloatImage& image, float exponent, const Bitmap& bitmap);
