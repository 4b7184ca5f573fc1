// Converter reports: whatever the converter printed, parsed into the summary's
// warnings, errors and per-node information. Any text must give messages or the
// parse failure, never an exception, and the XML reader's include setting must be
// as it was before.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "converter_report.h"
#include "fuzz_support.h"
#include "ostrelx/utility/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view report = fuzz::as_text(fuzz::input(data, size));
    std::ostringstream warnings, errors, info;
    try {
        parse_converter_report(report, warnings, errors, info);
    } catch (...) {
        fuzz::fail("the report parser let an exception out");
    }
    if (!ost::xml_process_includes) fuzz::fail("the report parser left includes switched off");
    constexpr std::string_view failure = "Failure parsing brinetoostrel output:\n";
    if (errors.view().starts_with(failure) && errors.view() != std::string(failure) + std::string(report) + "\n")
        fuzz::fail("a failed parse does not give the whole report text");
    return 0;
}
