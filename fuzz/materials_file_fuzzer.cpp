// The materials description file and the materials file it names, both written
// outside the exporter. The input is the description's text, a zero byte, then the
// materials file's bytes (without a zero byte, both are the whole input). Any bytes
// give a materials path inside the export's data tree or none, and a well-formedness
// answer, with includes never followed and the include switch left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "materials_file.h"
#include "ostrelx/utility/xml.h"

namespace {

bool names_a_file_in_the_tree(const std::string& path) {
    return path.empty() || path == "/game" || path.starts_with("/game/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(fuzz::input(data, size));
    const auto split = text.find('\0');
    const std::string_view description = split == text.npos ? text : text.substr(0, split);
    const std::string_view materials = split == text.npos ? text : text.substr(split + 1);

    std::istringstream lines{std::string(description)};
    const std::string path = materials_path_from_description(lines, "/game/data/levels/fuzzed.brine");
    if (!names_a_file_in_the_tree(path) || !ost::xml_process_includes) std::abort();

    const auto file = fuzz::scratch_folder() / "materials.xml";
    fuzz::write_bytes(file, fuzz::input(reinterpret_cast<const std::uint8_t*>(materials.data()), materials.size()));
    if (read_materials_text(file.string()) != materials) std::abort();
    const bool well_formed = is_well_formed_xml(materials);
    if (!ost::xml_process_includes || (well_formed && materials.empty())) std::abort();
    return 0;
}
