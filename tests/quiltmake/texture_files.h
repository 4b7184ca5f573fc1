#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

// Small image files of one flat colour, written into a test's folder with their
// parent folders: a texture tree to index and pack.
namespace quiltmake_test {

// Writes a `width` x `height` image in the format of the path's extension ("png",
// "tga", "bmp" or "dds"); returns the full path.
std::string write_texture(const test_support::TempDir& folder, const std::filesystem::path& relative, int width,
                          int height, std::uint32_t argb = 0xFF336699u);

// Writes a cube map, a DDS file whose six faces are the image file `face`, made by
// nvassemble (Debian's libnvtt-bin); returns the full path.
std::string write_cube_map(const test_support::TempDir& folder, const std::filesystem::path& relative,
                           const std::filesystem::path& face);

}  // namespace quiltmake_test
