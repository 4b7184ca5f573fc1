#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ostrelx/atlas/bitmap.h"

// Real images that nobody here wrote: the textures of Debian's chromium-bsu-data,
// copied into a test's temporary folder, and DDS files that nvcompress makes of them.
std::filesystem::path chromium_texture_folder();
// Copies the named texture into `folder`; returns the copy's path.
std::string copy_chromium_texture(const std::filesystem::path& folder, const std::string& name);
// Runs nvcompress with `options` (for example "-bc3") on `source`, writing `target`.
void nvcompress(const std::vector<std::string>& options, const std::string& source, const std::string& target);

// Root-mean-square difference over every byte of two 32-bit bitmaps of one size;
// `channels` limits it to the first bytes of each texel (3: blue, green, red).
double rmse(const Bitmap& a, const Bitmap& b, int channels = 4);
// Loads an image file into a 32-bit bitmap with FreeImage.
Bitmap load_with_freeimage(const std::string& path);
