// Targa files: the parser must refuse a truncated or hostile header with its error,
// and produce what it accepts, in its own format and as 32-bit colour, without
// reading or writing outside its buffers.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "image_parser_input.h"
#include "ostrelx/image/image_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputFileSystem file_system(fuzz::input(data, size));
    ost::TargaImageParser parser("input.tga");
    parser.set_file_system(&file_system);
    try {
        parser.open();
        const ost::ImageDescription own = parser.description();
        if (own.width == 0 || own.height == 0) return 0;
        std::vector<std::uint8_t> texels(ost::texel_data_size(own.format, own.width, own.height));
        std::vector<std::uint8_t> palette(256 * 4);
        parser.produce(texels, palette, own);
        const ost::ImageDescription colour{ost::TF_A8R8G8B8, own.width / 2 + 1, own.height / 2 + 1};
        std::vector<std::uint8_t> converted(ost::texel_data_size(colour.format, colour.width, colour.height));
        parser.produce(converted, {}, colour);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
