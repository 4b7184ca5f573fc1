// The image reader's DDS path: the DXT library's reader must refuse a truncated or
// hostile file with an error code, reading and allocating no more than the file holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "ostrelx/image/dxt_library.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t left;
};

std::int32_t read_input(void* destination, std::uint32_t byte_count, void* user)
{
    auto& input = *static_cast<Input*>(user);
    if (byte_count > input.left) return -1;
    std::memcpy(destination, input.data, byte_count);
    input.data += byte_count;
    input.left -= byte_count;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input{data, size};
    NvdxtImageContainer container;
    nvdxt_read_dds(container, 0, false, read_input, &input);
    return 0;
}
