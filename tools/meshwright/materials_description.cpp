/*
 * Finds the materials path named by the description file beside an export. The description's name
 * is the export's name with the extension swapped. Its first line holding "<ostrel" is parsed as
 * one XML element with includes off, and the element's materials attribute is rooted at the part
 * of the export path before "/data/". A missing file, an unreadable file or a line that does not
 * parse each yield an empty path.
 */
#include "materials_description.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ostrelx/exporter/xml_includes_off.h"
#include "ostrelx/utility/xml.h"

namespace {

std::string with_forward_slashes(std::string_view text) {
    std::string result(text);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// The `materials` attribute of the one element on `line`, slashes forward and
// rooted with "/"; throws when the line does not parse.
std::string materials_attribute(std::string_view line) {
    const IncludesOff includes_off;
    ost::XMLDocument document;
    if (!document.parse_from_string(line)) throw std::runtime_error("the description line does not parse");
    std::string value = with_forward_slashes(document.root().parameter("materials"));
    // A value of "x/m.xml" becomes "/x/m.xml", so it joins the root prefix with exactly one slash.
    if (!value.empty() && value.front() != '/') value = "/" + value;
    return value;
}

}  // namespace

std::string materials_description_file_name(std::string_view brine_file) {
    return std::filesystem::path(brine_file).replace_extension(".xml").string();
}

std::string materials_path_from_description(std::istream& description, std::string_view brine_file) {
    std::string line;
    while (std::getline(description, line)) {
        // Only the first line holding "<ostrel" is tried; if it fails to parse, the result is
        // empty rather than the next line being tried.
        if (line.find("<ostrel") == std::string::npos) continue;
        try {
            const std::string value = materials_attribute(line);
            const std::string export_path = with_forward_slashes(brine_file);
            const auto data = export_path.rfind("/data/");
            // With brine file "C:\g\data\a.brine" and value "/data/m.xml", the path reads
            // "C:/g/data/a.brine", the prefix is "C:/g", and the result is "C:/g/data/m.xml".
            return data == std::string::npos ? value : export_path.substr(0, data) + value;
        } catch (const std::exception&) {
            return {};
        }
    }
    return {};
}

std::string materials_path_named_beside(const std::string& export_file) {
    const std::string description_name = materials_description_file_name(export_file);
    std::error_code error;
    if (!std::filesystem::is_regular_file(description_name, error)) return {};
    std::ifstream description(description_name);
    if (!description) return {};
    return materials_path_from_description(description, export_file);
}
