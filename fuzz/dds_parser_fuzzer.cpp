// DDS files: the parser must check every size the header gives against the file,
// and produce each level of each face, stored and decoded, inside its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "image_parser_input.h"
#include "ostrelx/image/image_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputFileSystem file_system(fuzz::input(data, size));
    ost::DDSImageParser parser("input.dds");
    parser.set_file_system(&file_system);
    try {
        parser.open();
        const ost::ImageDescription top = parser.description();
        for (unsigned face = 0; face < parser.face_count(); ++face) {
            parser.select_face(face);
            // The level's size starts at the top level and halves each step, never below 1. A 5x3
            // top gives 2x1, then 1x1, since 1/2 is 0 and is raised to 1.
            std::uint32_t width = top.width, height = top.height;
            // Only the first four levels of each face are produced.
            for (unsigned level = 0; level < parser.mip_count() && level < 4; ++level) {
                // The buffer is exactly the size the parser reports for this level, in the file's
                // own format.
                std::vector<std::uint8_t> stored(parser.level_sizes()[level]);
                parser.produce(stored, {}, {top.format, width, height});
                const ost::ImageDescription colour{ost::TF_A8R8G8B8, width, height};
                // The colour decode is skipped when its buffer would pass 2^24 bytes. A header
                // that declares huge dimensions then costs no huge allocation.
                if (ost::texel_data_size(colour.format, width, height) <= (std::uint64_t{1} << 24)) {
                    std::vector<std::uint8_t> decoded(ost::texel_data_size(colour.format, width, height));
                    parser.produce(decoded, {}, colour);
                }
                width = std::max(1u, width / 2);
                height = std::max(1u, height / 2);
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
