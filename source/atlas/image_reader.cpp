#include "ostrelx/atlas/image_reader.h"

#include <algorithm>
#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "ostrelx/atlas/image_writer.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/image/dxt_library.h"
#include "ostrelx/image/image_parsers.h"
#include "ostrelx/platform/file.h"
#include "ostrelx/utility/errors.h"

namespace {

bool load_dds(const std::string& path, MipChain& chain, bool& is_cube, bool reader_flag) {
    std::ifstream file(path, std::ios::binary);
    NvdxtImageContainer container;
    if (!file || nvdxt_read_dds(container, 0, reader_flag, dds_read_callback, &file) != nvdxt_ok) return false;
    if (container.cube_map) {
        is_cube = true;
        return true;
    }
    for (NvdxtImage& level : container.main_chain.levels()) {
        flip_rows(level);
        Bitmap bitmap = allocate_bitmap(level.width, level.height);
        for (int y = 0; y < level.height; ++y) {
            for (int x = 0; x < level.width; ++x) {
                const std::uint8_t* in = level.texel(x, y);
                std::uint8_t* out = bitmap_texel(bitmap, x, y);
                out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3];
            }
        }
        chain.push_back(std::move(bitmap));
    }
    return true;
}

// The FreeImage type of a BMP, PNG or TGA file by its extension.
FREE_IMAGE_FORMAT free_image_type(const std::string& path) {
    if (ends_with(path, ".bmp")) return FIF_BMP;
    if (ends_with(path, ".png")) return FIF_PNG;
    if (ends_with(path, ".tga")) return FIF_TARGA;
    throw std::runtime_error("Unhandled image format for " + path);
}

std::uint32_t big_endian_u32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::uint32_t little_endian_u32(const unsigned char* bytes) {
    return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
}

std::uint16_t little_endian_u16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
}

// Reads `count` bytes at `offset`; false when the file ends before.
bool read_at(std::istream& file, std::uint64_t offset, unsigned char* bytes, std::size_t count) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
    return file && static_cast<std::size_t>(file.gcount()) == count;
}

// Whether `rows` rows of `stride` bytes, the last one `last_row` bytes long, fit into
// `available` bytes; without a product that could overflow.
bool rows_fit(std::uint64_t rows, std::uint64_t stride, std::uint64_t last_row, std::uint64_t available) {
    if (rows == 0 || last_row > available) return rows == 0;
    return rows == 1 || stride <= (available - last_row) / (rows - 1);
}

// Deflate turns at most 1032 bytes into one.
constexpr std::uint64_t deflate_ratio_limit = 1032;

// A PNG file whose chunks reach the end chunk inside the file and whose compressed
// image data is enough for the texels its header declares. A few header bytes
// would otherwise have the decoder fill gigabytes, and a cut file pass the index.
bool png_can_hold_its_image(std::istream& file, std::uint64_t size) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[8 + 8 + 13];
    if (!read_at(file, 0, head, sizeof(head)) || !std::equal(signature, signature + 8, head)) return false;
    if (big_endian_u32(head + 8) != 13 || std::string_view(reinterpret_cast<const char*>(head + 12), 4) != "IHDR")
        return false;
    const std::uint64_t width = big_endian_u32(head + 16), height = big_endian_u32(head + 20);
    const std::uint32_t bit_depth = head[24], colour_type = head[25];
    std::uint32_t channels = 0;
    switch (colour_type) {
    case 0: case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return false;
    }
    if (width == 0 || height == 0 || bit_depth == 0 || bit_depth > 16) return false;
    std::uint64_t compressed = 0;
    for (std::uint64_t at = 8; at + 12 <= size;) {
        unsigned char chunk[8];
        if (!read_at(file, at, chunk, sizeof(chunk))) return false;
        const std::uint64_t length = big_endian_u32(chunk);
        const std::string_view type(reinterpret_cast<const char*>(chunk + 4), 4);
        at += 12 + length;
        if (at > size) return false;
        if (type == "IDAT") compressed += length;
        if (type != "IEND") continue;
        // Each row starts with its filter byte.
        const std::uint64_t row = 1 + (width * channels * bit_depth + 7) / 8;
        return rows_fit(height, row, row, compressed * deflate_ratio_limit);
    }
    return false;
}

// A BMP file that holds the rows its header declares. The decoder fills the rows a
// file lacks with black, so a cut file would be baked as it is.
bool bmp_can_hold_its_image(std::istream& file, std::uint64_t size) {
    unsigned char head[14 + 40] = {};
    if (!read_at(file, 0, head, 14 + 12) || head[0] != 'B' || head[1] != 'M') return false;
    const std::uint32_t header_size = little_endian_u32(head + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (header_size == 12) {
        width = little_endian_u16(head + 18);
        height = little_endian_u16(head + 20);
        bits = little_endian_u16(head + 24);
    } else if (header_size >= 40 && read_at(file, 0, head, sizeof(head))) {
        width = static_cast<std::int32_t>(little_endian_u32(head + 18));
        height = static_cast<std::int32_t>(little_endian_u32(head + 22));
        bits = little_endian_u16(head + 28);
        compression = little_endian_u32(head + 30);
    } else {
        return false;
    }
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    if (width <= 0 || rows == 0 || bits == 0 || bits > 64) return false;
    std::uint64_t start = little_endian_u32(head + 10);
    if (start == 0) start = 14 + std::uint64_t{header_size};
    if (start > size) return false;
    const std::uint64_t available = size - start;
    const std::uint64_t row_bits = static_cast<std::uint64_t>(width) * bits;
    switch (compression) {
    case 0:  // plain rows, padded to four bytes
    case 3:  // plain rows with bit fields
    case 6:
        return rows_fit(rows, (row_bits + 31) / 32 * 4, (row_bits + 7) / 8, available);
    case 1:  // run-length: a four-byte skip covers at most 255 x 255 texels
    case 2:
        return rows_fit(rows, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(width),
                        available * (255 * 255 / 4 + 1));
    default:
        return true;  // what the decoder makes of other kinds is its own answer
    }
}

std::uint64_t size_of(std::istream& file) {
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

// Width and height of a BMP or PNG file from its header alone, once the file is seen
// to hold the image the header declares. False otherwise.
bool read_header_properties(const std::string& path, FREE_IMAGE_FORMAT type, ImageProperties& properties) {
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) return false;
        const std::uint64_t size = size_of(file);
        const bool plausible = type == FIF_PNG ? png_can_hold_its_image(file, size) : bmp_can_hold_its_image(file, size);
        if (!plausible) return false;
    }
    const Bitmap header(FreeImage_Load(type, path.c_str(), FIF_LOAD_NOPIXELS));
    if (!header) return false;
    properties.width = static_cast<std::int32_t>(FreeImage_GetWidth(header.get()));
    properties.height = static_cast<std::int32_t>(FreeImage_GetHeight(header.get()));
    properties.is_cube = false;
    return true;
}

std::string properties_failure(const std::string& path) {
    return "Failure opening " + path + " to read image properties";
}

}  // namespace

bool load_image(const std::string& path, MipChain& chain, bool& is_cube, bool reader_flag) {
    is_cube = false;
    if (ends_with(path, ".dds")) return load_dds(path, chain, is_cube, reader_flag);
    const Bitmap loaded(FreeImage_Load(free_image_type(path), path.c_str(), 0));
    if (!loaded) return false;
    Bitmap converted(FreeImage_ConvertTo32Bits(loaded.get()));
    if (!converted) return false;
    chain.push_back(std::move(converted));
    return true;
}

bool read_image_properties(const std::string& path, ImageProperties& properties) {
    const bool is_dds = ends_with(path, ".dds");
    if (is_dds || ends_with(path, ".tga")) {
        MemoryFileSystem file_system("image_memory", path);
        std::unique_ptr<ost::ImageParser> parser;
        if (is_dds) parser = std::make_unique<ost::DDSImageParser>("");
        else parser = std::make_unique<ost::TargaImageParser>("");
        parser->set_file_system(&file_system);
        try {
            parser->open();
            const ost::ImageDescription description = parser->description();
            properties.width = static_cast<std::int32_t>(description.width);
            properties.height = static_cast<std::int32_t>(description.height);
            properties.is_cube = is_dds && parser->face_count() != 1;
        } catch (const ost::ImageParserException& error) {
            // The parser has no file name: the reason names the file here.
            throw UnreadableImage(properties_failure(path), path + ": " + error.message());
        } catch (const ost::DiskError& error) {
            throw UnreadableImage(properties_failure(path), error.what());
        } catch (const std::runtime_error& error) {
            throw UnreadableImage(properties_failure(path), path + ": " + error.what());
        }
        return true;
    }
    return read_header_properties(path, free_image_type(path), properties);
}

std::int32_t dds_read_callback(void* data, std::uint32_t byte_count, void* user) {
    auto& stream = *static_cast<std::istream*>(user);
    stream.read(static_cast<char*>(data), byte_count);
    return stream && static_cast<std::uint32_t>(stream.gcount()) == byte_count ? 0 : -1;
}

MemoryFileSystem::MemoryFileSystem(std::string_view /*name*/, std::string path) : served_path_(std::move(path)) {}

bool MemoryFileSystem::exists(std::string_view) { return true; }

std::string MemoryFileSystem::system_path(std::string_view, std::uint64_t*, std::uint32_t*) { return served_path_; }

std::string MemoryFileSystem::system_path(std::string_view) { return served_path_; }

std::string MemoryFileSystem::full_path(std::string_view) { return served_path_; }

ost::Archive MemoryFileSystem::open(std::string_view path, std::string_view /*mode*/) {
    auto store = std::make_unique<ost::FileDataStore>(served_path_, ost::sys::open_existing, ost::sys::generic_read,
                                                      ost::sys::file_share_read);
    if (!store->is_open()) throw std::runtime_error("Failure opening " + std::string(path));
    const std::uint64_t size = store->size();
    return ost::Archive(served_path_, std::move(store), 0, size, false);
}

bool MemoryFileSystem::make_dir(std::string_view) { return false; }

bool MemoryFileSystem::remove(std::string_view) { return true; }

void MemoryFileSystem::list_dir(std::vector<std::string>& names, std::string_view, std::string_view, bool) {
    names.push_back(served_path_);
}

std::uint64_t MemoryFileSystem::last_write_time(std::string_view) { return 0; }
