/*
 * Writes test images into a TempDir, creating parent folders first and returning the full path.
 * write_texture fills a single-level mip chain with one colour and saves it in a format chosen by
 * extension; write_cube_map has an external program assemble six copies of one face into a cube
 * map. Both throw runtime_error when the file is not written.
 */
#include "texture_files.h"

#include <stdexcept>
#include <vector>

#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/atlas/image_writer.h"
#include "support/cli_harness.h"

namespace quiltmake_test {

std::string write_texture(const test_support::TempDir& folder, const std::filesystem::path& relative, int width,
                          int height, std::uint32_t argb) {
    const std::filesystem::path path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    MipChain chain;
    chain.push_back(allocate_bitmap(width, height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* texel = bitmap_texel(chain[0], x, y);
            // Bytes are stored lowest first: the default 0xFF336699 gives 0x99, 0x66, 0x33, 0xFF.
            texel[0] = argb & 0xFF;
            texel[1] = (argb >> 8) & 0xFF;
            texel[2] = (argb >> 16) & 0xFF;
            texel[3] = (argb >> 24) & 0xFF;
        }
    const std::string extension = path.extension().string();
    // Only these exact lower-case extensions match, so a path ending ".DDS" or ".jpg" gets PNG
    // content under that name.
    const TextureFileFormat format = extension == ".dds"   ? DDS
                                     : extension == ".tga" ? TGA
                                     : extension == ".bmp" ? BMP
                                                           : PNG;
    if (!save_image(chain, AF_A8R8G8B8, format, path.string()))
        throw std::runtime_error("Cannot write test texture " + path.string());
    return path.string();
}

std::string write_cube_map(const test_support::TempDir& folder, const std::filesystem::path& relative,
                           const std::filesystem::path& face) {
    const std::filesystem::path path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    std::vector<std::string> arguments{"-cube", "-o", path.string()};
    // Six copies of the face path follow the output path, one per cube face.
    arguments.insert(arguments.end(), 6, face.string());
    if (test_support::run_program("/usr/bin/nvassemble", arguments).exit_code != 0)
        throw std::runtime_error("Cannot write test cube map " + path.string());
    return path.string();
}

}  // namespace quiltmake_test
