// XML text as the atlas generator reads it: six encodings with strict decoding,
// encoding warnings and parse errors that end with the parse positions. Bad bytes
// must give an error, never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_support.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ost::set_flavor(ost::Flavor::quiltmake);
    ost::xml_process_includes = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ost::XMLDocument document;
    try {
        document.parse_from_string(fuzz::as_text(fuzz::input(data, size)));
    } catch (const std::runtime_error&) {
        // A decoding fault, a parse error or an engine assertion: the answer to bad text.
    }
    return 0;
}
