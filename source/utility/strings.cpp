#include "ostrelx/utility/strings.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/utf8_checks.h"

namespace ost {

std::size_t heap_bytes(const std::string& text) {
    static const std::size_t kept_in_place = std::string().capacity();
    return text.capacity() > kept_in_place ? text.capacity() + 1 : 0;
}

namespace {

constexpr std::int32_t first_supplementary = 0x10000;
constexpr std::int32_t code_point_limit = 0x110000;
constexpr char16_t high_surrogate_first = 0xD800;
constexpr char16_t high_surrogate_last = 0xDBFF;
constexpr char16_t low_surrogate_first = 0xDC00;
constexpr char16_t low_surrogate_last = 0xDFFF;

bool is_high_surrogate(char16_t unit) { return unit >= high_surrogate_first && unit <= high_surrogate_last; }
bool is_low_surrogate(char16_t unit) { return unit >= low_surrogate_first && unit <= low_surrogate_last; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

[[noreturn]] void throw_not_utf8() { throw ErrorWithCStack("Archive not utf-8 encoded"); }

// Set-of-positions matching of a pattern with '*' and '?' against a name; see
// wildcard_match for the patterns that never get here.
class WildcardMatcher {
public:
    WildcardMatcher(std::string_view name, std::string_view pattern)
        : name_(name), pattern_(pattern), current_(pattern.size() + 1), next_(pattern.size() + 1) {}

    bool run() {
        current_[0] = true;
        for (std::size_t index = 0;; ++index) {
            const bool at_name_end = index == name_.size();
            if (close_over_stars()) return true;  // a trailing '*' takes whatever is left
            if (at_name_end) return current_[pattern_.size()];
            if (!step(name_[index])) return false;
        }
    }

private:
    // Lets every '*' in the set also match nothing. Returns true when a '*' that ends
    // the pattern is reached: it matches the rest of the name at once.
    bool close_over_stars() {
        for (std::size_t position = 0; position < pattern_.size(); ++position) {
            if (!current_[position] || pattern_[position] != '*') continue;
            if (position + 1 == pattern_.size()) return true;
            current_[position + 1] = true;  // later positions are visited in this same pass
        }
        return false;
    }

    // Moves every position past one name character; false when none can.
    bool step(char c) {
        std::fill(next_.begin(), next_.end(), false);
        bool any = false;
        for (std::size_t position = 0; position < pattern_.size(); ++position) {
            if (!current_[position]) continue;
            const char wanted = pattern_[position];
            if (wanted == '*') {
                next_[position] = any = true;
            } else if (wanted == '?' || wanted == c) {
                next_[position + 1] = any = true;
            }
        }
        current_.swap(next_);
        return any;
    }

    std::string_view name_;
    std::string_view pattern_;
    std::vector<bool> current_;
    std::vector<bool> next_;
};

struct ByteUnit {
    std::uint64_t divisor;
    const char* name;
};

// Largest first; the byte unit's name is padded so every unit is two characters.
constexpr std::array<ByteUnit, 4> byte_units{{{1000000000, "GB"}, {1000000, "MB"}, {1000, "KB"}, {1, " B"}}};

// The unit a byte count is shown in, or nullptr when the bounds leave none.
const ByteUnit* choose_byte_unit(std::uint64_t magnitude, std::int64_t smallest_unit, std::int64_t largest_unit) {
    for (std::size_t i = 0; i < byte_units.size(); ++i) {
        const ByteUnit& unit = byte_units[i];
        if (largest_unit < 0 || unit.divisor > static_cast<std::uint64_t>(largest_unit)) continue;
        const bool next_below_smallest =
            i + 1 < byte_units.size() && static_cast<std::int64_t>(byte_units[i + 1].divisor) < smallest_unit;
        if (magnitude >= unit.divisor || unit.divisor == 1 || next_below_smallest) return &unit;
    }
    return nullptr;
}

// The body shared by pad_left and pad_right: the text, or with `truncate` a text too
// long for the width cut short with "...". Empty when nothing fits.
std::string padded_body(std::string_view text, std::int64_t width, bool truncate, std::int64_t& pad) {
    const auto length = static_cast<std::int64_t>(text.size());
    pad = length <= width ? width - length : 0;
    if (!truncate) return std::string(text);
    if (std::min(width, length + pad) < 1) {
        pad = 0;
        return {};
    }
    if (length <= width) return std::string(text);
    if (width < 4) return std::string("...", static_cast<std::size_t>(width));
    return std::string(text.substr(0, static_cast<std::size_t>(width - 3))) + "...";
}

}  // namespace

char* utf8_encode(std::int32_t code_point, char* out) {
    // Negative values are no code points: like values past the last one, they write
    // nothing, or fail quiltmake's assertion.
    if (code_point < 0 || code_point >= code_point_limit) {
        if (strict_text_decoding()) check_failed(__FILE__, __LINE__, "false", "Undefined character");
        return out;
    }
    const auto c = static_cast<std::uint32_t>(code_point);
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | c >> 6);
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Surrogate values are written like any other, so lone surrogates survive a round trip.
        *out++ = static_cast<char>(0xE0 | c >> 12);
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | c >> 18);
        *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

const char* utf8_decode(const char* in, const char* end, std::int32_t& code_point) {
    if (in >= end) return in;
    const auto lead = static_cast<unsigned char>(*in);
    std::ptrdiff_t length;
    std::int32_t value;
    if (lead < 0x80) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A continuation byte or 0xF8-0xFF cannot lead a sequence.
        if (strict_text_decoding()) fail_utf8_lead_byte();
        return in;
    }
    if (end - in < length) return in;
    if (strict_text_decoding())
        check_utf8_continuations(reinterpret_cast<const std::uint8_t*>(in + 1), static_cast<std::size_t>(length - 1));
    // Lenient elsewhere: continuation bytes are not checked, only their low six bits are used.
    for (std::ptrdiff_t i = 1; i < length; ++i) value = value << 6 | (static_cast<unsigned char>(in[i]) & 0x3F);
    code_point = value;
    return in + length;
}

std::string to_utf8(std::u16string_view wide) {
    wide = wide.substr(0, std::min(wide.size(), wide.find(u'\0')));
    std::string result;
    result.reserve(wide.size());
    char sequence[4];
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::int32_t code_point = wide[i];
        if (is_high_surrogate(wide[i]) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            code_point = first_supplementary + ((wide[i] - high_surrogate_first) << 10) +
                         (wide[i + 1] - low_surrogate_first);
            ++i;
        }
        result.append(sequence, utf8_encode(code_point, sequence));
    }
    return result;
}

std::u16string utf8_to_wide(std::string_view text) {
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    std::u16string result;
    result.reserve(text.size());
    const char* in = text.data();
    const char* const end = in + text.size();
    while (in < end) {
        std::int32_t code_point = 0;
        const char* after = utf8_decode(in, end, code_point);
        if (after == in) throw_not_utf8();
        // A four-byte lead of 0xF5-0xF7 reaches past the last code point: 16-bit text cannot hold it.
        if (code_point >= code_point_limit) throw_not_utf8();
        if (code_point >= first_supplementary) {
            const std::int32_t offset = code_point - first_supplementary;
            result.push_back(static_cast<char16_t>(high_surrogate_first + (offset >> 10)));
            result.push_back(static_cast<char16_t>(low_surrogate_first + (offset & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code_point));
        }
        in = after;
    }
    return result;
}

std::string canonical_path(std::string_view path, bool trailing_separator, bool keep_leading_separator) {
    // Written through a pointer into room for the longest result: paths go through
    // here several times for every file a bundle walk finds.
    std::string result(path.size() + 1, '\0');
    char* const begin = result.data();
    char* out = begin;
    bool previous_was_separator = false;
    for (const char c : path) {
        if (is_separator(c)) {
            const bool at_start = out == begin;
            if (!previous_was_separator && (!at_start || keep_leading_separator)) *out++ = '\\';
            previous_was_separator = true;
        } else {
            *out++ = to_lower_ascii(c);
            previous_was_separator = false;
        }
    }
    result.resize(static_cast<std::size_t>(out - begin));
    if (result.empty()) return result;
    const bool ended_in_separator = is_separator(path.back());
    if (ended_in_separator && !trailing_separator) {
        // A kept leading separator alone is the root: dropping it would make the path relative.
        if (!(keep_leading_separator && result.size() == 1)) result.pop_back();
    } else if (!ended_in_separator && trailing_separator) {
        result.push_back('\\');
    }
    return result;
}

std::string join_path(std::string_view directory, std::string_view name) {
    std::string result(directory);
    if (!directory.empty() && !is_separator(directory.back())) result.push_back('\\');
    result.append(name);
    return result;
}

void split_string(std::vector<std::string>& out, std::string_view text, std::string_view separator,
                  bool keep_empty) {
    // An empty separator would be found at every position; the text is then one piece.
    std::size_t position = 0;
    for (;;) {
        const std::size_t found = separator.empty() ? std::string_view::npos : text.find(separator, position);
        const std::size_t piece_end = found == std::string_view::npos ? text.size() : found;
        const std::string_view piece = text.substr(position, piece_end - position);
        if (keep_empty || !piece.empty()) out.emplace_back(piece);
        if (found == std::string_view::npos) return;
        position = found + separator.size();
    }
}

bool wildcard_match(std::string_view name, std::string_view pattern) {
    if (pattern == "*" || pattern == "*.*") return true;
    if (pattern.find_first_of("*?") == std::string_view::npos) return name == pattern;
    return WildcardMatcher(name, pattern).run();
}

int match_patterns(std::string_view name, std::string_view patterns) {
    std::vector<std::string> pieces;
    split_string(pieces, patterns, ";", false);
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (wildcard_match(name, pieces[i])) return static_cast<int>(i + 1);
    return 0;
}

std::string format_hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string format_byte_size(std::int64_t value, std::int64_t smallest_unit, std::int64_t largest_unit) {
    // Unsigned magnitude: negating the most negative value would overflow.
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const ByteUnit* unit = choose_byte_unit(magnitude, smallest_unit, largest_unit);
    if (!unit) return {};

    // Shown in single precision, as the memory reports always were.
    const float quotient = static_cast<float>(magnitude) / static_cast<float>(unit->divisor);
    const bool whole = quotient > 100.0f;
    const int decimals = (unit->divisor == 1 || quotient >= 100.0f) ? 0 : quotient >= 10.0f ? 1 : 2;
    const int integer_digits = quotient >= 100.0f ? 3 : quotient >= 10.0f ? 2 : 1;

    char number[32];
    if (whole) {
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(magnitude / unit->divisor));
    } else {
        std::snprintf(number, sizeof number, "%.*f", decimals, static_cast<double>(quotient));
    }
    std::string result(static_cast<std::size_t>(3 - integer_digits), ' ');
    result += value < 0 ? '-' : ' ';
    result += number;
    result.append(static_cast<std::size_t>(4 - (decimals > 0 ? decimals + 1 : 0)), ' ');
    result += unit->name;
    return result;
}

std::string pad_right(std::string_view text, int width, char fill, bool truncate) {
    std::int64_t pad = 0;
    std::string result = padded_body(text, width, truncate, pad);
    result.append(static_cast<std::size_t>(pad), fill);
    return result;
}

std::string pad_left(std::string_view text, int width, char fill, bool truncate) {
    std::int64_t pad = 0;
    std::string body = padded_body(text, width, truncate, pad);
    return std::string(static_cast<std::size_t>(pad), fill) + body;
}

std::string last_error_text() {
    std::string text = sys::error_text(sys::last_error());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string escape_xml_attribute(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&quot;"; break;
            case '<': escaped += "&lt;"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

}  // namespace ost
