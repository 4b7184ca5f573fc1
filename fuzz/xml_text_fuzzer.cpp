// XML text: the parser with its entities and macros (includes stay plain elements,
// there being no files to include). A document that parses must survive a trip
// through its binary form.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_support.h"
#include "ostrelx/utility/xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ost::xml_process_includes = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ost::XMLDocument document;
    try {
        if (!document.parse_from_string(fuzz::as_text(fuzz::input(data, size)))) return 0;
    } catch (const std::runtime_error&) {
        // A parse error names the line and the cause: the parser's answer to bad text.
        return 0;
    }
    fuzz::check_binary_round_trip(document);
    return 0;
}
