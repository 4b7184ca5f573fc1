#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrelx/image/image_producer.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"

// The engine's readers of Targa and DDS files. Both open their file by name through
// a file system (the process's virtual file system unless one is set) and check
// every size the header gives against the file's length before reading texels.
namespace ost {

// A parser's complaint about its file: "<file name>: <message>".
class ImageParserException : public ErrorWithCStack {
public:
    ImageParserException(const std::string& file_name, const std::string& message)
        : ErrorWithCStack(file_name + ": " + message), message_(message) {}

    // The complaint without the file name, for a caller that names the file itself.
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class ImageParser : public ImageProducer {
public:
    static constexpr std::uint32_t parser_type_id = 0x2CB20689;

    explicit ImageParser(std::string file_name) : file_name_(std::move(file_name)) {}

    bool is_kind_of(std::uint32_t type) const override {
        return type == parser_type_id || ImageProducer::is_kind_of(type);
    }
    std::uint32_t type_id() const override { return parser_type_id; }

    // The system path of the file name, as the virtual file system gives it.
    virtual std::string file_name() const;

    // Not owned; null (the default) means the virtual file system.
    void set_file_system(FileSystem* file_system) { file_system_ = file_system; }

protected:
    // Opens the file for reading; raises "Image parser cannot open <name>." when
    // there is nothing behind it.
    Archive open_archive() const;
    // Reads exactly `bytes.size()` bytes at `offset`; a short file raises an
    // ImageParserException "<message>".
    void read_exactly(Archive& archive, std::uint64_t offset, std::span<std::uint8_t> bytes,
                      const char* message) const;
    const std::string& name() const { return file_name_; }

private:
    std::string file_name_;
    FileSystem* file_system_ = nullptr;
};

class TargaImageParser : public ImageParser {
public:
    static constexpr std::size_t header_size = 18;

    explicit TargaImageParser(std::string file_name) : ImageParser(std::move(file_name)) {}

    void open() override;
    void close() override;
    bool flag() const override { return false; }
    ImageDescription description() const override;
    unsigned mip_count() const override { return 1; }
    // A colour-mapped image writes its entries from its first entry index on; the
    // palette buffer must hold 4 bytes for each of them.
    void produce(std::span<std::uint8_t> texels, std::span<std::uint8_t> palette,
                 const ImageDescription& wanted) override;

private:
    struct Header {
        std::uint8_t id_length = 0;
        std::uint8_t colour_map_type = 0;
        std::uint8_t image_type = 0;
        std::uint16_t first_entry = 0;
        std::uint16_t colour_map_length = 0;
        std::uint8_t colour_map_entry_bits = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        std::uint8_t pixel_depth = 0;
        std::uint8_t descriptor = 0;
    };

    // Fails the engine assertion "bool(_archive)" unless the file is open.
    void require_open() const;
    std::uint64_t colour_map_bytes() const;
    std::uint64_t texel_offset() const;
    std::vector<std::uint8_t> read_top_down_texels();
    void read_palette(std::span<std::uint8_t> palette);

    Archive archive_;
    Header header_;
    ImageDescription description_;
};

class DDSImageParser : public ImageParser {
public:
    static constexpr std::size_t header_size = 128;

    explicit DDSImageParser(std::string file_name) : ImageParser(std::move(file_name)) {}

    void open() override;
    void close() override;
    bool flag() const override { return false; }
    ImageDescription description() const override { return description_; }
    unsigned mip_count() const override;
    unsigned face_count() const override;
    // Raises when `face` is not below face_count.
    void select_face(unsigned face) override;
    // Takes the level whose larger side matches the wanted one (the last level when
    // none does); that level's size must be the wanted size. Without conversion the
    // buffer must hold the level's stored bytes.
    void produce(std::span<std::uint8_t> texels, std::span<std::uint8_t> palette,
                 const ImageDescription& wanted) override;

    // One entry per face and level, faces outermost.
    const std::vector<std::uint32_t>& level_offsets() const { return level_offsets_; }
    const std::vector<std::uint32_t>& level_sizes() const { return level_sizes_; }

private:
    // The 31 header words after the magic, in file order.
    std::array<std::uint32_t, 31> header_{};
    Archive archive_;
    ImageDescription description_;
    std::vector<std::uint32_t> level_offsets_;
    std::vector<std::uint32_t> level_sizes_;
    unsigned selected_face_ = 0;
};

}  // namespace ost
