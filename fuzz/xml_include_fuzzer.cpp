// XML text with includes, read through the virtual file system from a folder on
// disk. The input is the document "main.xml" and also "copy.xml" beside it, and a
// fixed "lib/macros.xml" defines macros and includes "../copy.xml" back, so the
// input can include itself, its copy and the library at any depth. The expansion
// limits are small, so the budgets of a parse are reached within a few
// milliseconds. A document that parses must survive a trip through its binary form.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "fuzz_support.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view library_text =
    "<lib>\n"
    "  <xdefine name=\"twice(x)\" value=\"$x$x\"/>\n"
    "  <xdefine name=\"area(w, h)\" expression=\"$w * $h\"/>\n"
    "  <!DOCTYPE lib [ <!ENTITY lib \"library\"> ]>\n"
    "  <xi:include href=\"../copy.xml\"/>\n"
    "</lib>\n";

const fs::path& root() { return fuzz::scratch_folder(); }

void write_text(const fs::path& path, std::string_view text)
{
    fuzz::write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static ost::VirtualFileSystem file_system;
    static ost::DiskFileSystem disk(root().string());
    file_system.mount("", disk);
    fs::create_directories(root() / "lib");
    write_text(root() / "lib" / "macros.xml", library_text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto bytes = fuzz::input(data, size);
    fuzz::write_bytes(root() / "main.xml", bytes);
    fuzz::write_bytes(root() / "copy.xml", bytes);

    ost::XMLDocument document;
    document.set_expansion_limits({.macro_output_mib = 1, .include_mib = 1, .read_again_mib = 1, .included_files = 1000});
    try {
        if (!document.parse_from_file("main.xml")) return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::check_binary_round_trip(document);
    return 0;
}
