#include "materials_text.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ostrelx/exporter/xml_includes_off.h"
#include "ostrelx/utility/xml.h"

std::string read_materials_text(const std::string& path) {
    // Anything but a regular file (a folder, a pipe, a device) reads as empty rather
    // than blocking the export or reading without end.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_well_formed_xml(std::string_view text) {
    if (text.empty()) return false;
    const IncludesOff includes_off;
    try {
        ost::XMLDocument document;
        return document.parse_from_string(text);
    } catch (const std::exception&) {
        return false;
    }
}
