// Binary XML (.xmb): the reader must refuse a corrupt or hostile file with an error,
// and what it accepts must write back to the same bytes once read again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_support.h"
#include "ostrelx/utility/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ost::Archive archive = fuzz::archive_over(fuzz::input(data, size), "input.xmb");
    ost::read_xmb_version(archive);
    ost::XMLDocument document;
    try {
        if (!document.read_xmb(archive)) return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::check_binary_round_trip(document);
    return 0;
}
