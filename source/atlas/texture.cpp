/*
 * Reads image headers and loads images into a TextureImage that keeps a chain of mip levels, then
 * applies mip generation, forced downsizing, rotation and an average-colour measure, and writes
 * the levels out as a texture file. Construction reads only the header, so the sizes start at the
 * file's own size. load_texture fills the levels, write_texture_file saves them, and unload
 * restores the file size before the next set. An image whose header marks it as a cube skips this
 * processing and is copied byte for byte into a DDS file. Texture pairs an image with a name whose
 * markers set bump and tiling flags.
 */
#include "ostrelx/atlas/texture.h"

#include <fstream>
#include <stdexcept>

#include "ostrelx/atlas/image_reader.h"
#include "ostrelx/atlas/image_writer.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/atlas/mip_levels.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/replace_file.h"

namespace {

// The number of significant bits of the larger side: 256 gives 9, 1 gives 1.
std::int32_t full_level_count(std::int32_t width, std::int32_t height) {
    std::int32_t levels = 0;
    // The side is shifted right until it reaches zero, so 6 (binary 110) gives 3.
    for (std::uint32_t side = static_cast<std::uint32_t>(std::max(width, height)); side != 0; side >>= 1) ++levels;
    return levels;
}

bool is_power_of_two(std::int32_t value) {
    std::int32_t power = 1;
    while (power < value && power < (1 << 30)) power *= 2;
    return value == power;
}

}  // namespace

std::optional<TextureSize> forced_size(std::int32_t forced_width, std::int32_t forced_height, const std::string& path) {
    // Only opposite signs are rejected: (64, -1) throws, while (0, 0) or (64, 0) returns no size
    // below.
    if ((forced_width > 0 && forced_height < 0) || (forced_width < 0 && forced_height > 0))
        throw std::runtime_error("Texture resizing must be specified for both width and height; " + path);
    if (forced_width <= 0 || forced_height <= 0) return std::nullopt;
    return TextureSize{forced_width, forced_height};
}

TextureSize entry_size(const TextureImage& image, std::int32_t forced_width, std::int32_t forced_height) {
    // With no forced size, the image's current width and height are used.
    return forced_size(forced_width, forced_height, image.path()).value_or(TextureSize{image.width(), image.height()});
}

ImageProperties source_image_properties(const std::string& path) {
    ImageProperties properties;
    if (!read_image_properties(path, properties)) throw std::runtime_error("Failure getting info for file " + path);
    // An image without texels can be neither packed nor loaded (a Targa header may
    // declare one).
    if (properties.width < 1 || properties.height < 1)
        throw UnreadableImage("Failure getting info for file " + path,
                              path + ": the image holds no texels (" + std::to_string(properties.width) + " x " +
                                  std::to_string(properties.height) + ")");
    return properties;
}

// Only the header is read here, so no texels are held until load_texture.
TextureImage::TextureImage(std::string path) : TextureImage(path, source_image_properties(path)) {}

TextureImage::TextureImage(std::string path, const ImageProperties& properties)
    : path_(std::move(path)),
      width_(properties.width),
      height_(properties.height),
      file_width_(properties.width),
      file_height_(properties.height),
      is_cube_(properties.is_cube) {}

void TextureImage::unload() {
    mips_.clear();
    // The size a load gave comes from one set's forced size and turn; the next set
    // starts from the file's own size.
    width_ = file_width_;
    height_ = file_height_;
}

void TextureImage::load_texture(bool build_mips, std::int32_t forced_width, std::int32_t forced_height,
                                std::int32_t rotation, MipFilter mip_filter) {
    // A cube image is left untouched here, and write_texture_file copies its file as is.
    if (is_cube_) return;
    // Resizing drops top levels, so a forced size needs them.
    if (forced_size(forced_width, forced_height, path_)) build_mips = true;
    mips_.clear();
    if (!load_image(path_, mips_, is_cube_, !build_mips)) throw std::runtime_error("Failure loading texture " + path_);
    if (is_cube_) return;
    width_ = bitmap_width(mips_[0]);
    height_ = bitmap_height(mips_[0]);
    if (draft_mode) mip_filter = BOX;
    if (build_mips) build_mip_levels(mip_filter);
    // Mips are built before resizing because resize keeps a lower level as the new top. Rotation
    // follows, so only the kept levels are turned.
    resize(forced_width, forced_height);
    if (rotation != 0) rotate(rotation);
    // The check runs on the final size after resizing and rotation.
    if (!is_power_of_two(width_, height_)) throw std::runtime_error("Texture is not of power-of-two dimensions: " + path_);
    measure_average_colour();
}

void TextureImage::build_mip_levels(MipFilter mip_filter) {
    const std::int32_t levels = full_level_count(width_, height_);
    if (mip_filter == KEEP) {
        // KEEP is honoured only when the file already holds the full chain for the current size.
        if (std::int32_t(mips_.size()) == levels) return;
        *warning_stream << "KEEP specified as mip filter for " << path_
                        << ", but no mips were present. BOX_GAMMA used instead." << std::endl;
        mip_filter = BOX_GAMMA;
    }
    // Any loaded lower levels are dropped, and fresh ones are allocated for generate_mip_levels to
    // fill. For 256 x 64 that gives nine levels, ending 4 x 1, 2 x 1 and 1 x 1.
    mips_.resize(1);
    std::int32_t width = width_, height = height_;
    for (std::int32_t level = 1; level < levels; ++level) {
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
        mips_.push_back(allocate_bitmap(width, height));
    }
    generate_mip_levels(mips_, mip_filter);
}

void TextureImage::resize(std::int32_t given_width, std::int32_t given_height) {
    const std::optional<TextureSize> forced = forced_size(given_width, given_height, path_);
    if (!forced) return;
    const std::int32_t forced_width = forced->width, forced_height = forced->height;
    // Integer division, so 256 x 128 forced to 64 x 32 gives 4 on both sides. A forced size larger
    // than the image gives 0.
    const std::int32_t ratio = width_ / forced_width;
    if (ratio != height_ / forced_height)
        throw std::runtime_error("Texture resizing must maintain aspect ratio of original image; " + path_);
    if (ratio == 0) throw std::runtime_error("Only texture downsizing is allowed; " + path_);
    std::size_t dropped = 0;
    std::int32_t width = width_, height = height_;
    // Halving stops as soon as either side matches. 256 x 128 to 64 x 32 drops two levels.
    while (width != forced_width && height != forced_height) {
        // The loop stops before the last level would be dropped, so at least one level remains
        // after the erase.
        if ((width == 1 && height == 1) || dropped + 1 >= mips_.size())
            throw std::runtime_error("Unable to resize texture " + path_ + " to specified width/height");
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
        ++dropped;
    }
    mips_.erase(mips_.begin(), mips_.begin() + static_cast<std::ptrdiff_t>(dropped));
    width_ = width;
    height_ = height;
}

void TextureImage::rotate(std::int32_t rotation) {
    for (Bitmap& level : mips_) {
        // FreeImage turns counter-clockwise for positive angles.
        Bitmap turned(FreeImage_Rotate(level.get(), -static_cast<double>(rotation), nullptr));
        if (!turned) throw std::runtime_error("Cannot rotate texture " + path_);
        level = std::move(turned);
    }
    // Other angles, such as 180, keep the same width and height.
    if (rotation == 90 || rotation == 270) std::swap(width_, height_);
}

void TextureImage::measure_average_colour() {
    std::array<float, 4> sums{};
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            // Texel bytes are read as blue, green, red and alpha, and stored in red, green, blue,
            // alpha order.
            const std::uint8_t* texel = bitmap_texel(mips_[0], x, y);
            sums[0] += texel[2];
            sums[1] += texel[1];
            sums[2] += texel[0];
            sums[3] += texel[3];
        }
    // Each sum becomes a fraction from 0 to 1. An opaque white 2 x 2 image sums 1020 per channel,
    // and 1020 / (4 * 255) = 1.
    const float scale = 1.0f / (static_cast<float>(width_) * static_cast<float>(height_) * 255.0f);
    for (int k = 0; k < 4; ++k) average_colour_[k] = sums[k] * scale;
}

bool TextureImage::write_texture_file(const std::string& output_base, TextureFileFormat file_format,
                                      AtlasFormat texel_format, std::int32_t level_count) {
    if (is_cube_) {
        // Copy failures throw, so reaching the return means the copy succeeded.
        copy_cube_file(output_base);
        return true;
    }
    // Lower levels past level_count are erased from mips_ itself. A count of 0, or one at or above
    // the number held, keeps them all.
    if (level_count > 0 && static_cast<std::size_t>(level_count) < mips_.size())
        mips_.erase(mips_.begin() + level_count, mips_.end());
    const std::string path = texture_file_path(output_base, file_format);
    const FileWritten saved = save_image(mips_, texel_format, file_format, path);
    // A failed save is reported on the error stream and returned as false rather than thrown.
    if (!saved) *error_stream << "Failure writing texture file " << path << saved.because() << std::endl;
    return saved.written;
}

std::string texture_file_path(const std::string& output_base, TextureFileFormat file_format, bool cube) {
    // A cube always takes the DDS extension, whatever format is asked for.
    return output_base + "." + texture_file_extension(cube ? DDS : file_format);
}

std::string TextureImage::texture_file_path(const std::string& output_base, TextureFileFormat file_format) const {
    return ::texture_file_path(output_base, file_format, is_cube_);
}

void TextureImage::copy_cube_file(const std::string& output_base) const {
    const std::string target = texture_file_path(output_base, DDS);
    std::ifstream source(path_, std::ios::binary);
    if (!source) throw std::runtime_error("Failure reading cube texture " + path_);
    bool read_failed = false;
    const FileWritten written = replace_file(target, [&](ost::Archive& output) {
        char block[2048];
        // A short final read fails but still sets gcount, so a 5000-byte file is written as 2048,
        // 2048 and 904 bytes. The loop then ends on a read that gets nothing.
        while (source.read(block, sizeof(block)) || source.gcount() > 0)
            output.checked_write(block, static_cast<std::uint32_t>(source.gcount()));
        // Only bad() marks a real read error, since reaching end of file also sets failbit.
        read_failed = source.bad();
        return !read_failed;
    });
    if (read_failed) throw std::runtime_error("Failure reading cube texture " + path_);
    if (!written) throw std::runtime_error("Failure writing cube texture " + output_base + written.because());
}

Texture::Texture(std::string name, std::string path)
    : Texture(std::move(name), path, source_image_properties(path)) {}

Texture::Texture(std::string name, std::string path, const ImageProperties& properties)
    : name_(std::move(name)), image_(std::move(path), properties) {
    bump_ = ends_with(name_, "_bm");
    // The first match wins, so "a_x_y_b" gets only u tiling. Both flags are set only for "_xy_" or
    // "_yx_".
    if (name_.find("_x_") != std::string::npos) tiled_u_ = true;
    else if (name_.find("_y_") != std::string::npos) tiled_v_ = true;
    else if (name_.find("_xy_") != std::string::npos || name_.find("_yx_") != std::string::npos)
        tiled_u_ = tiled_v_ = true;
}

// The single-value check above is applied to each side separately, and both must pass.
bool is_power_of_two(std::int32_t width, std::int32_t height) { return is_power_of_two(width) && is_power_of_two(height); }
