/*
 * Plain text helpers: decimal text for 32-bit integers, XML escaping, folding path separators into
 * single backslashes, and ASCII case changes. Each takes its input by view and returns a new
 * string, with no state shared between calls.
 */
#include "ostrelx/utility/string_helpers.h"

#include <algorithm>

namespace ost {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string int_to_string(std::int32_t value) {
    // The magnitude in 64 bits: the most negative value has no positive 32-bit twin.
    std::int64_t magnitude = value;
    const bool negative = magnitude < 0;
    if (negative) magnitude = -magnitude;
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    // Digits come out least significant first, and the sign is added last so one reverse fixes
    // both: -305 builds "503-", which becomes "-305".
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Replaces the five XML special characters, apostrophe included, so the text fits element content
// and either kind of quoted attribute.
std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            case '\'': escaped += "&apos;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

// Collapses any run of '/' or '\\' into one '\\' and keeps letter case. For example, "//a//b/"
// with both flags false gives "a\\b".
std::string normalize_separators(std::string_view path, bool trailing, bool keep_leading) {
    std::string result;
    result.reserve(path.size() + 1);
    // At the start the previous character counts as a separator unless the leading
    // one is kept, so a leading separator goes.
    bool previous_was_separator = !keep_leading;
    for (const char c : path) {
        if (is_separator(c)) {
            if (!previous_was_separator) result.push_back('\\');
            previous_was_separator = true;
        } else {
            result.push_back(c);
            previous_was_separator = false;
        }
    }
    // An empty result stays empty even when a trailing separator is asked for, so "/" without
    // keep_leading gives "".
    if (result.empty()) return result;
    if (result.back() == '\\' && !trailing) {
        result.pop_back();
    } else if (result.back() != '\\' && trailing) {
        result.push_back('\\');
    }
    return result;
}

// Changes only ASCII letters, so bytes of UTF-8 sequences pass through unchanged.
std::string lower_case(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::string upper_case(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

}  // namespace ost
