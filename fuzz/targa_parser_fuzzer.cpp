// Targa files: the parser must refuse a truncated or hostile header with its error,
// and produce what it accepts, in its own format and as 32-bit colour, without
// reading or writing outside its buffers.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "image_parser_input.h"
#include "ostrelx/image/image_parsers.h"

namespace {

// Each produce on its own: one that is refused must not keep the next from running.
void produce(ost::TargaImageParser& parser, const ost::ImageDescription& wanted, std::size_t palette_bytes)
{
    std::vector<std::uint8_t> texels(ost::texel_data_size(wanted.format, wanted.width, wanted.height));
    std::vector<std::uint8_t> palette(palette_bytes);
    try {
        parser.produce(texels, palette, wanted);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputFileSystem file_system(fuzz::input(data, size));
    ost::TargaImageParser parser("input.tga");
    parser.set_file_system(&file_system);
    try {
        parser.open();
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Zero sides too: a header may claim them.
    const ost::ImageDescription own = parser.description();
    produce(parser, own, 256 * 4);
    produce(parser, {ost::TF_A8R8G8B8, own.width / 2 + 1, own.height / 2 + 1}, 0);
    return 0;
}
