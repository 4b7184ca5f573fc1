#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/atlas/bitmap.h"
#include "ostrelx/utility/file_system.h"

// Reads source images: whole files into 32-bit bitmaps (DDS through the DXT library
// with every stored level, BMP, PNG and TGA through FreeImage), or only their size
// and whether they hold a cube map (DDS and TGA through the engine's parsers, BMP and
// PNG through FreeImage, all from the header alone). Extensions are matched exactly:
// ".DDS" is not a DDS file.

// False when the file could not be read; raises std::runtime_error "Unhandled image
// format for <path>" for any other extension. A DDS cube map sets `is_cube` and adds
// no bitmap. `reader_flag` is handed to the DXT library's reader.
bool load_image(const std::string& path, MipChain& chain, bool& is_cube, bool reader_flag);

// A source image the program cannot use: what() says so in the program's words, and
// reason() in the reader's own ("<path>: <why>"), so that the user learns what to mend.
class UnreadableImage : public std::runtime_error {
public:
    UnreadableImage(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

struct ImageProperties {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool is_cube = false;
};

// Raises UnreadableImage "Failure opening <path> to read image properties", with the
// parser's or the file system's reason, when a DDS or TGA file cannot be opened or
// parsed. A BMP or PNG file gives false when it cannot be read, or when it cannot hold
// the image its header declares (cut short, or a size that its data could never
// fill); other extensions raise as load_image does.
bool read_image_properties(const std::string& path, ImageProperties& properties);

// Fills `byte_count` bytes from the std::istream behind `user`; 0 when they all
// arrived, -1 once the stream failed or ended.
std::int32_t dds_read_callback(void* data, std::uint32_t byte_count, void* user);

// A file system that serves one disk file, whatever name it is asked for. It opens
// the file for reading only: nothing is ever written through it, and a source image
// the user may not write must still be readable.
class MemoryFileSystem : public ost::FileSystem {
public:
    // `name` is accepted and not kept.
    MemoryFileSystem(std::string_view name, std::string path);

    bool exists(std::string_view path) override;
    std::string system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) override;
    std::string system_path(std::string_view path) override;
    std::string full_path(std::string_view path) override;
    // A bounded archive over the whole served file; raises the file store's error when
    // it cannot be opened.
    ost::Archive open(std::string_view path, std::string_view mode) override;
    bool make_dir(std::string_view path) override;
    bool remove(std::string_view path) override;
    void list_dir(std::vector<std::string>& names, std::string_view directory, std::string_view pattern,
                  bool directories) override;
    std::uint64_t last_write_time(std::string_view path) override;

private:
    std::string served_path_;
};
