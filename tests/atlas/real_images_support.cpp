/*
 * Helpers for tests on real images. They copy textures from the installed chromium-bsu PNG folder
 * into a test's folder, run /usr/bin/nvcompress to make DDS files from them, load any image as a
 * 32-bit bitmap through FreeImage, and measure how far two bitmaps differ. The tests that use them
 * depend on those system paths being present.
 */
#include "real_images_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support/cli_harness.h"
#include "support/temp_dir.h"

std::filesystem::path chromium_texture_folder() { return "/usr/share/games/chromium-bsu/png"; }

std::string copy_chromium_texture(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path target = folder / name;
    // Copying the bytes keeps any output written beside the texture inside the test's temporary
    // folder.
    test_support::write_file(target, test_support::read_file(chromium_texture_folder() / name));
    return target.string();
}

void nvcompress(const std::vector<std::string>& options, const std::string& source, const std::string& target) {
    std::vector<std::string> arguments;
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(source);
    arguments.push_back(target);
    const auto result = test_support::run_program("/usr/bin/nvcompress", arguments);
    // A non-zero exit becomes an exception carrying the tool's standard error, so a failed
    // conversion stops the test instead of silently leaving no target.
    if (result.exit_code != 0) throw std::runtime_error("nvcompress failed on " + source + ": " + result.standard_error);
}

double rmse(const Bitmap& a, const Bitmap& b, int channels) {
    const int width = bitmap_width(a), height = bitmap_height(a);
    // Bitmaps of different sizes return 1e9, far above any tolerance the tests compare against,
    // instead of reading past the smaller bitmap.
    if (width != bitmap_width(b) || height != bitmap_height(b)) return 1e9;
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < channels; ++k) {
                const double d = double(bitmap_texel(a, x, y)[k]) - double(bitmap_texel(b, x, y)[k]);
                sum += d * d;
            }
    // The mean is taken over width * height * channels bytes; a pair of 2 x 2 bitmaps with 3
    // channels, for example, compares 12 bytes.
    return std::sqrt(sum / (double(width) * height * channels));
}

Bitmap load_with_freeimage(const std::string& path) {
    const FREE_IMAGE_FORMAT type = FreeImage_GetFileType(path.c_str(), 0);
    Bitmap loaded(FreeImage_Load(type, path.c_str(), 0));
    if (!loaded) throw std::runtime_error("FreeImage cannot load " + path);
    // Converting to 32 bits lets rmse read four bytes per texel, whatever the file's own format.
    return Bitmap(FreeImage_ConvertTo32Bits(loaded.get()));
}
