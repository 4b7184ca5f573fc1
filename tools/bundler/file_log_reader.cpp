#include "file_log_reader.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/symbol_table.h"
#include "ostrelx/utility/xml.h"

namespace {

// The declaration makes the parser read the UTF-8 that logs are written in; without
// it, their names would be read as ISO-8859-1 and encoded twice.
constexpr std::string_view wrapper_start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
constexpr std::string_view wrapper_end = "</root>\n";
// A text parsed from memory is at most 4 GiB long, the wrapper included.
constexpr std::uint64_t largest_log = UINT32_MAX - wrapper_start.size() - wrapper_end.size();

std::runtime_error load_failure(const std::string& log_path)
{
    return std::runtime_error("Could not load xml: " + log_path);
}

// The whole log inside the wrapper. The store may hand a large file over in parts.
std::string wrapped_log(ost::Archive& log)
{
    if (log.size() > largest_log) throw std::range_error("file log too large");
    std::string text(wrapper_start);
    const std::size_t start = text.size();
    text.resize(start + log.size());
    for (std::size_t done = start; done < text.size();) {
        const std::uint32_t got = log.checked_read(text.data() + done, static_cast<std::uint32_t>(text.size() - done));
        if (got == 0) throw std::range_error("file log shorter than its size");
        done += got;
    }
    text += wrapper_end;
    return text;
}

}  // namespace

std::vector<std::string> read_file_log_paths(ost::Archive& log, const std::string& log_path)
{
    ost::XMLDocument document;
    try {
        if (!document.parse_from_string(wrapped_log(log))) throw load_failure(log_path);
    } catch (const std::runtime_error&) {
        throw load_failure(log_path);
    }

    // Looked up, not made: both commands intern these names at start-up.
    const ost::Symbol open("open");
    const ost::Symbol path("path");
    const ost::Symbol dir("dir");
    std::vector<std::string> paths;
    for (const ost::XMLNode& record : document.root().children(ost::XMLNode::element)) {
        if (record.name_symbol() != open) continue;
        const std::string& logged = record.parameter(path, ost::xml_empty_value());
        paths.push_back(logged.empty() ? record.parameter(dir, ost::xml_empty_value()) : logged);
    }
    return paths;
}
