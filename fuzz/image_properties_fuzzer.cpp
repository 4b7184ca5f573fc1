// BMP and PNG files as the texture index reads them: their size from the header alone,
// once the file is seen to hold the image its header declares. Any bytes must end in a
// refusal, or in a size that the texels loaded from the file then have: never a crash
// or a read past the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "ostrelx/atlas/image_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const bool bmp = size >= 2 && data[0] == 'B' && data[1] == 'M';
    const std::string path = (fuzz::scratch_folder() / (bmp ? "input.bmp" : "input.png")).string();
    fuzz::write_bytes(path, fuzz::input(data, size));
    ImageProperties properties;
    if (!read_image_properties(path, properties)) return 0;
    if (properties.width < 1 || properties.height < 1 || properties.is_cube)
        fuzz::fail("an image without texels was accepted");
    // A run-length BMP may rightly declare far more texels than it has bytes; a
    // decode that large only slows the search down.
    if (std::int64_t{properties.width} * properties.height > (1 << 22)) return 0;
    MipChain chain;
    bool is_cube = false;
    if (load_image(path, chain, is_cube, true) &&
        (bitmap_width(chain[0]) != properties.width || bitmap_height(chain[0]) != properties.height))
        fuzz::fail("the header's size is not the size of the texels");
    return 0;
}
