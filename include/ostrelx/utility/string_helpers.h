#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Small text helpers of the atlas generator's and the exporter's code.
namespace ost {

// Decimal text, "-" in front of a negative value; the most negative value too.
std::string int_to_string(std::int32_t value);

// The text with '<', '>', '&', the apostrophe and the double quote written as the
// entities "&lt;", "&gt;", "&amp;", "&apos;" and "&quot;".
std::string xml_escape(std::string_view text);

// The path with '/' turned into '\' and runs of separators collapsed, case kept. A
// leading separator is dropped unless `keep_leading`; a trailing one is removed
// unless `trailing`, which otherwise appends one. An empty path stays empty.
std::string normalize_separators(std::string_view path, bool trailing, bool keep_leading);

// Copies with the ASCII letters changed; every other byte stays.
std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);

}  // namespace ost
