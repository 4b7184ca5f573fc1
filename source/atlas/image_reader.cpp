#include "ostrelx/atlas/image_reader.h"

#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>

#include "ostrelx/atlas/image_writer.h"
#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/image/dxt_library.h"
#include "ostrelx/image/image_parsers.h"
#include "ostrelx/platform/file.h"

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

}  // namespace

bool load_image(const std::string& path, MipChain& chain, bool& is_cube, bool reader_flag) {
    is_cube = false;
    if (ends_with(path, ".dds")) return load_dds(path, chain, is_cube, reader_flag);
    FREE_IMAGE_FORMAT type = FIF_UNKNOWN;
    if (ends_with(path, ".bmp")) type = FIF_BMP;
    else if (ends_with(path, ".png")) type = FIF_PNG;
    else if (ends_with(path, ".tga")) type = FIF_TARGA;
    else throw std::runtime_error("Unhandled image format for " + path);
    const Bitmap loaded(FreeImage_Load(type, path.c_str(), 0));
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
        } catch (const std::runtime_error&) {
            throw std::runtime_error("Failure opening " + path + " to read image properties");
        }
        return true;
    }
    MipChain chain;
    if (!load_image(path, chain, properties.is_cube, true)) return false;
    properties.width = bitmap_width(chain[0]);
    properties.height = bitmap_height(chain[0]);
    return true;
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
