#include "file_log_reader.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/symbol_table.h"
#include "ostrelx/utility/xml.h"

namespace {

// The declaration makes the parser read the UTF-8 that logs are written in; without
// it, their names would be read as ISO-8859-1 and encoded twice. It stands on the
// log's first line, so a parse error gives the log's own line number.
constexpr std::string_view wrapper_start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root>";
constexpr std::string_view wrapper_end = "</root>\n";
// A text parsed from memory is at most 4 GiB long, the wrapper included.
constexpr std::uint64_t largest_log = UINT32_MAX - wrapper_start.size() - wrapper_end.size();

// The failure of a log that cannot be read, and why, as the parser or the store tells.
std::runtime_error load_failure(const std::string& log_path, std::string_view cause)
{
    return std::runtime_error("Could not load xml: " + log_path + ": " + std::string(cause));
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

// Parses the wrapped log into `document`, read from memory under the log's own name,
// so that an error in it names the log. Raises the parser's error; false for an
// unknown entity reference.
bool parse_wrapped_log(const std::string& text, const std::string& log_path, ost::XMLDocument& document)
{
    ost::Archive archive(log_path,
                         std::make_unique<ost::ConstMemoryDataStore>(text.data(), static_cast<std::uint32_t>(text.size())),
                         0, text.size(), false);
    return document.parse_archive(archive);
}

}  // namespace

std::vector<std::string> read_file_log_paths(ost::Archive& log, const std::string& log_path)
{
    ost::XMLDocument document;
    bool complete = false;
    try {
        complete = parse_wrapped_log(wrapped_log(log), log_path, document);
    } catch (const std::runtime_error& error) {
        throw load_failure(log_path, error.what());
    }
    if (!complete) throw load_failure(log_path, "it holds an unknown entity reference");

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
