#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/atlas/vocabulary.h"

struct ImageProperties;

struct TextureSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The size that a texture entry's width and height force on the texture, the one rule
// that loading and packing share: both above 0 force that size. Either of them 0 (an
// empty value reads as 0), or neither above 0, force none: the texture keeps its own
// size. One above 0 with the other below 0 gives one side only, which raises "Texture
// resizing must be specified for both width and height; <path>".
std::optional<TextureSize> forced_size(std::int32_t forced_width, std::int32_t forced_height, const std::string& path);

// The file a texture is written to as a file of its own, for `output_base` (the path
// without extension): output_base + "." + the format's extension, and for a cube map,
// which is copied as it is, output_base + ".dds". Every place that names such a file
// (the writer, the claims of a run, the texture index) asks here.
std::string texture_file_path(const std::string& output_base, TextureFileFormat file_format, bool cube);

// Reads the properties of a source image; raises "Failure getting info for file <path>"
// when they cannot be read or give an image without texels (errors of the reader itself
// pass through).
ImageProperties source_image_properties(const std::string& path);

// The image part of a texture: its file, size and cube flag, and while loaded its
// mip chain and average colour.
class TextureImage {
public:
    // Reads the file's properties, raising as source_image_properties does.
    explicit TextureImage(std::string path);
    // An image whose properties were read before: the file is not opened.
    TextureImage(std::string path, const ImageProperties& properties);

    const std::string& path() const { return path_; }
    // The file's size; while loaded, the size of level 0 after resizing and turning.
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    bool is_cube() const { return is_cube_; }
    // Red, green, blue and alpha of level 0, each 0 to 1; valid after loading.
    const std::array<float, 4>& average_colour() const { return average_colour_; }
    const MipChain& mips() const { return mips_; }

    // Loads the texels: the file's levels or levels computed with `mip_filter`, then
    // resized to the forced size (forced_size) by dropping top levels, turned
    // clockwise by `rotation` degrees, checked to be powers of two, and measured.
    // A cube texture is left alone.
    void load_texture(bool build_mips, std::int32_t forced_width, std::int32_t forced_height, std::int32_t rotation,
                      MipFilter mip_filter);
    // Writes the texture as a file of its own: a cube map is copied byte for byte under
    // its own extension; any other texture is saved with its first `level_count` levels
    // (0: all) to output_base + "." + the format's extension. An image FreeImage cannot
    // write is reported on the error stream ("Failure writing texture file <path>") and
    // gives false; the other failures raise.
    bool write_texture_file(const std::string& output_base, TextureFileFormat file_format, AtlasFormat texel_format,
                            std::int32_t level_count);
    // The file write_texture_file writes for `output_base`.
    std::string texture_file_path(const std::string& output_base, TextureFileFormat file_format) const;
    // Releases the levels; the size is the file's again.
    void unload();

private:
    void build_mip_levels(MipFilter mip_filter);
    void resize(std::int32_t given_width, std::int32_t given_height);
    void rotate(std::int32_t rotation);
    void measure_average_colour();
    void copy_cube_file(const std::string& output_base) const;

    std::string path_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t file_width_ = 0;
    std::int32_t file_height_ = 0;
    bool is_cube_ = false;
    std::array<float, 4> average_colour_{};
    MipChain mips_;
};

// One texture of the index, its flags taken from markers in its name.
class Texture {
public:
    // The name is the index key (lower case, no extension) and is kept as given.
    Texture(std::string name, std::string path);
    // A texture whose image properties were read before: the file is not opened.
    Texture(std::string name, std::string path, const ImageProperties& properties);

    const std::string& name() const { return name_; }
    TextureImage& image() { return image_; }
    const TextureImage& image() const { return image_; }
    bool bump() const { return bump_; }
    bool tiled_u() const { return tiled_u_; }
    bool tiled_v() const { return tiled_v_; }

    // Set by the set-definition reader, read by the removal strategies.
    std::array<float, 3> position{};
    std::set<std::int32_t> groups;

private:
    std::string name_;
    TextureImage image_;
    bool bump_ = false;
    bool tiled_u_ = false;
    bool tiled_v_ = false;
};

// The size an entry gives a texture before any turn: the size it forces, else the
// image's own. Raises as forced_size does.
TextureSize entry_size(const TextureImage& image, std::int32_t forced_width, std::int32_t forced_height);

// Both values are powers of two from 1 to 2^30.
bool is_power_of_two(std::int32_t width, std::int32_t height);
