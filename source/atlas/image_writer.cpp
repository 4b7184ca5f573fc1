/*
 * Writes a mip chain of 32-bit FreeImage bitmaps to a texture file through replace_file, which
 * decides whether the write succeeded. save_image first rewrites the channels of every level in
 * place for the two bump formats, then picks a path by file format. For DDS, library_chain copies
 * the levels into the DXT library's layout, and nvdxt_compress streams the compressed file through
 * dds_write_callback into memory before it goes to the archive. For TGA, PNG and BMP, FreeImage
 * writes only the top level through an ImageSink, whose callbacks forward to the archive and
 * record any failure.
 */
#include "ostrelx/atlas/image_writer.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/replace_file.h"
#include "ostrelx/utility/errors.h"

namespace {

// Byte positions inside a FreeImage texel.
constexpr int blue = 0, green = 1, red = 2, alpha = 3;

// The bump formats share the library format of their plain counterparts because save_image has
// already moved their channels. A format with no case gives nullopt, which save_dds turns into an
// error.
std::optional<std::int32_t> dxt_texture_format(AtlasFormat format) {
    switch (format) {
    case AF_DXT1: return NvdxtCompressionOptions::format_dxt1;
    case AF_DXT3: return NvdxtCompressionOptions::format_dxt3;
    case AF_DXT5:
    case AF_BUMP_DXT5: return NvdxtCompressionOptions::format_dxt5;
    case AF_BUMP_A8L8:
    case AF_A8L8: return NvdxtCompressionOptions::format_a8l8;
    case AF_A8R8G8B8: return NvdxtCompressionOptions::format_a8r8g8b8;
    }
    return std::nullopt;
}

// The caller passes the width and height to visit, clamped to the bitmap, and change gets a
// pointer to each texel's four bytes.
template <typename Change>
void for_each_texel(const Bitmap& bitmap, int width, int height, Change change) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) change(bitmap_texel(bitmap, x, y));
}

// The library's copy of the chain: red, green, blue, alpha, rows top-down.
NvdxtMipChain library_chain(const MipChain& chain, bool opaque) {
    // The library builds every level's size from level 0 and the level count, so each copy is
    // clamped to the texels that both the library level and the bitmap have.
    NvdxtMipChain copy(bitmap_width(chain[0]), bitmap_height(chain[0]), static_cast<std::int32_t>(chain.size()));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        NvdxtImage& level = copy.levels()[i];
        const int width = std::min(level.width, bitmap_width(chain[i]));
        const int height = std::min(level.height, bitmap_height(chain[i]));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* in = bitmap_texel(chain[i], x, y);
                std::uint8_t* out = level.texel(x, y);
                // Swaps FreeImage's blue-green-red-alpha order to red-green-blue-alpha; opaque
                // forces alpha to 255.
                out[0] = in[red], out[1] = in[green], out[2] = in[blue];
                out[3] = opaque ? 255 : in[alpha];
            }
        }
        // Reverses the row order, giving the library the top-down rows it expects.
        flip_rows(level);
    }
    return copy;
}

FileWritten save_dds(const MipChain& chain, AtlasFormat texel_format, const std::string& path) {
    *verbose_stream << "Using libsquish for DXT compression" << std::endl;
    *debug_stream << "Converting atlas to nvdxt image... ";
    NvdxtCompressionOptions options;
    const std::optional<std::int32_t> texture_format = dxt_texture_format(texel_format);
    if (!texture_format) throw std::runtime_error("Unhandled texture format in save of texture");
    options.quality = draft_mode ? NvdxtCompressionOptions::quality_fast : NvdxtCompressionOptions::quality_normal;
    // The library compresses the supplied levels, all of chain.size() of them, rather than
    // building its own mip maps.
    options.mip_map_generation = NvdxtCompressionOptions::use_existing_mip_maps;
    options.supplied_levels = static_cast<std::int32_t>(chain.size());
    options.texture_format = *texture_format;

    // Only DXT1 is copied as opaque, so its alpha channel is ignored.
    const NvdxtMipChain copy = library_chain(chain, texel_format == AF_DXT1);
    *debug_stream << "done." << std::endl << "Compressing using libsquish... ";
    // The whole file is compressed into memory first; user_data carries the string stream to
    // dds_write_callback. A failed compression returns false, and the throw below reports it with
    // the reason from replace_file.
    const FileWritten written = replace_file(path, [&](ost::Archive& output) {
        std::ostringstream file;
        options.user_data = &file;
        if (nvdxt_compress(copy, options, dds_write_callback, 0) != nvdxt_ok) return false;
        const std::string bytes = std::move(file).str();
        output.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return true;
    });
    if (!written) throw std::runtime_error("Error saving image to file " + path + written.because());
    *debug_stream << " done." << std::endl;
    return written;
}

// FreeImage's writes into an archive. FreeImage goes on after a write that failed
// and reports success, so the failure is kept here for the caller to see, with the
// disk's error when there was one.
struct ImageSink {
    ost::Archive& output;
    bool failed = false;
    std::exception_ptr disk_error = nullptr;
};

// Follows FreeImage's fwrite-like contract: it returns the number of items written, and 0 on
// failure. Once one write has failed, every later write also returns 0, so nothing lands after a
// gap. The byte count is formed in 64 bits because checked_write only takes a 32-bit length.
unsigned DLL_CALLCONV sink_write(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    auto& sink = *static_cast<ImageSink*>(handle);
    const std::uint64_t bytes = std::uint64_t{size} * count;
    if (sink.failed || bytes > UINT32_MAX) {
        sink.failed = true;
        return 0;
    }
    try {
        sink.output.checked_write(buffer, static_cast<std::uint32_t>(bytes));
    } catch (const ost::DiskError&) {
        sink.failed = true;
        sink.disk_error = std::current_exception();
        return 0;
    }
    return count;
}

unsigned DLL_CALLCONV sink_read(void*, unsigned, unsigned, fi_handle handle) {
    static_cast<ImageSink*>(handle)->failed = true;  // a writer has nothing to read back
    return 0;
}

int DLL_CALLCONV sink_seek(fi_handle handle, long offset, int origin) {
    auto& sink = *static_cast<ImageSink*>(handle);
    // SEEK_SET and any other origin count from 0. Example: at position 100, SEEK_CUR with -40
    // gives 60, while -140 gives -40 and fails the sink.
    const std::uint64_t base = origin == SEEK_CUR ? sink.output.position() : origin == SEEK_END ? sink.output.size() : 0;
    const auto target = static_cast<std::int64_t>(base) + offset;
    if (target < 0) {
        sink.failed = true;
        return -1;
    }
    sink.output.set_position(static_cast<std::uint64_t>(target), ost::Archive::from_start);
    return 0;
}

long DLL_CALLCONV sink_tell(fi_handle handle) {
    return static_cast<long>(static_cast<ImageSink*>(handle)->output.position());
}

FileWritten save_with_freeimage(const MipChain& chain, AtlasFormat texel_format, TextureFileFormat file_format,
                         const std::string& path) {
    // The FreeImage path writes the bitmap as it is, so only 32-bit A8R8G8B8 texels are accepted.
    if (texel_format != AF_A8R8G8B8)
        throw std::runtime_error("Invalid combination of file format and texel format specified");
    FREE_IMAGE_FORMAT type = FIF_UNKNOWN;
    switch (file_format) {
    case TGA: type = FIF_TARGA; break;
    case PNG: type = FIF_PNG; break;
    case BMP: type = FIF_BMP; break;
    default: throw std::runtime_error("Unhandled image format");
    }
    return replace_file(path, [&](ost::Archive& output) {
        ImageSink sink{output};
        FreeImageIO io{sink_read, sink_write, sink_seek, sink_tell};
        // Only chain[0], the top level, is saved; the other mip levels are not written.
        const bool saved = FreeImage_SaveToHandle(type, chain[0].get(), &io, &sink, 0) != 0;
        // Past FreeImage, which cannot pass it on: the file is refused for its cause.
        if (sink.disk_error) std::rethrow_exception(sink.disk_error);
        return saved && !sink.failed;
    });
}

}  // namespace

// The bump swizzles change the caller's chain in place, before and whether or not the save
// succeeds.
FileWritten save_image(MipChain& chain, AtlasFormat texel_format, TextureFileFormat file_format, const std::string& path) {
    if (chain.empty()) throw std::runtime_error("Zero-size mipchain");
    if (texel_format == AF_BUMP_DXT5) {
        *verbose_stream << "Compressed format specified for image containing bumpmaps; r->a, r->0 and b->0" << std::endl;
        swizzle_bump_dxt5(chain);
    } else if (texel_format == AF_BUMP_A8L8) {
        swizzle_bump_a8l8(chain);
    }
    if (file_format == DDS) return save_dds(chain, texel_format, path);
    return save_with_freeimage(chain, texel_format, file_format, path);
}

// The expected size of each level starts at level 0 and halves per level, never below 1, and only
// texels inside both that size and the bitmap change. Example: 256×64 gives 128×32, 64×16, … 4×1,
// 2×1, 1×1. Red moves to alpha, red and blue become 0, and green is kept.
void swizzle_bump_dxt5(MipChain& chain) {
    if (chain.empty()) throw std::runtime_error("Zero-size mipchain");
    int width = bitmap_width(chain[0]), height = bitmap_height(chain[0]);
    for (const Bitmap& level : chain) {
        for_each_texel(level, std::min(width, bitmap_width(level)), std::min(height, bitmap_height(level)),
                       [](std::uint8_t* texel) {
                           texel[alpha] = texel[red];
                           texel[red] = 0;
                           texel[blue] = 0;
                       });
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
    }
}

void swizzle_bump_a8l8(MipChain& chain) {
    for (const Bitmap& level : chain)
        for_each_texel(level, bitmap_width(level), bitmap_height(level), [](std::uint8_t* texel) {
            // Alpha takes red before red is overwritten by green; green and blue then become 0.
            texel[alpha] = texel[red];
            texel[red] = texel[green];
            texel[green] = 0;
            texel[blue] = 0;
        });
}

// Swaps row k with row height-1-k for k below height/2, so an odd height leaves the middle row in
// place. It treats each texel as four bytes.
void flip_rows(NvdxtImage& image) {
    const std::size_t row_bytes = std::size_t(image.width) * 4;
    for (std::int32_t row = 0; row < image.height / 2; ++row)
        std::swap_ranges(image.pixels.begin() + row * row_bytes, image.pixels.begin() + (row + 1) * row_bytes,
                         image.pixels.begin() + (image.height - 1 - row) * row_bytes);
}

// Appends each block to the ostream passed as user and prints one progress star per call. It
// returns 0 while the stream is good and -1 otherwise, and the third argument is ignored.
std::int32_t dds_write_callback(const void* data, std::uint32_t byte_count, std::int32_t /*unused*/, void* user) {
    auto& stream = *static_cast<std::ostream*>(user);
    stream.write(static_cast<const char*>(data), byte_count);
    *debug_stream << "*";
    return stream.good() ? 0 : -1;
}
