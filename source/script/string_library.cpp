/*
 * Implements the script string methods that work on plain byte texts, together with the number
 * scan and the UTF-8 to 16-bit character conversions that the string class relies on. Each method
 * takes the string's text and the call's arguments and builds a new ScriptValue, leaving the given
 * text unchanged. The methods are listed by name in a table. The first use, or
 * intern_method_names, turns those names into Symbols once, and find_method searches that interned
 * copy. Positions in substring and index count 16-bit units from to_characters, while contains,
 * beginswith, endswith and replace compare raw bytes.
 */
#include "string_library.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/number_conversion.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/utility/strings.h"

namespace ost::script::string_library {
namespace {

// ---- helpers ----

[[noreturn]] void throw_format_error() { throw QSError("String formatting error."); }

// Methods that read arguments check that the script passed them.
void require_arguments(const ScriptArguments& arguments, std::size_t count, const char* method) {
    // Extra arguments are accepted. Only too few raise QSError, for example "contains requires 1
    // argument".
    if (arguments.size() >= count)
        return;
    throw QSError(std::string(method) + " requires " + std::to_string(count) +
                  (count == 1 ? " argument" : " arguments"));
}

std::int32_t int_argument(const ScriptValue& argument) { return truncate_to_int32(argument.to_number()); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// These are the bytes C's isspace accepts in the C locale: space and the codes 9 through 13 (tab,
// newline, vertical tab, form feed, carriage return).
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The C locale, whatever the process has set: numbers always read with '.'.
locale_t c_locale() {
    // The locale is made on the first call and kept for the life of the process. strtof_l in
    // scan_number reads with it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// ---- formatting ----

// Precision of "%f" beyond which a float's decimal expansion only has zeros: a
// float converted to double has at most 149 binary fraction digits.
constexpr std::int32_t exact_fraction_digits = 160;

// x with `precision` decimals in fixed notation, as printf's "%.*f" writes it.
std::string fixed_text(float x, std::int32_t precision) {
    // Example: precision 200 prints 160 decimals through snprintf, and the append below then adds
    // 40 zeros.
    const int digits = std::min(precision, exact_fraction_digits);
    const double value = static_cast<double>(x);
    // The first call with a null buffer only measures the text. The second call's size counts the
    // terminating null, which std::string keeps past its size.
    const int length = std::snprintf(nullptr, 0, "%.*f", digits, value);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", digits, value);
    // Past the exact digits only zeros follow ("inf" and "nan" have no decimals).
    if (precision > digits && text.find('.') != std::string::npos)
        text.append(static_cast<std::size_t>(precision - digits), '0');
    return text;
}

// w * 10 + digit, held at the largest int instead of overflowing.
std::int32_t append_digit(std::int32_t value, char digit) {
    const std::int32_t d = digit - '0';
    // The limit is tested before multiplying. With d = 7, any value above (2147483647 - 7) / 10 =
    // 214748364 would overflow, so a width such as "99999999999" ends at the largest int.
    if (value > (std::numeric_limits<std::int32_t>::max() - d) / 10) return std::numeric_limits<std::int32_t>::max();
    return value * 10 + d;
}

// Writes a field padded with spaces to `width`, after the text when left-aligned.
void write_field(std::string& out, const std::string& field, std::int32_t width, bool left_aligned) {
    // A width of zero or below, or a field already at least that wide, gets no padding. Width 5
    // with field "42" gives three spaces.
    const std::size_t padding =
        width > 0 && static_cast<std::size_t>(width) > field.size() ? static_cast<std::size_t>(width) - field.size() : 0;
    if (!left_aligned) out.append(padding, ' ');
    out += field;
    if (left_aligned) out.append(padding, ' ');
}

bool is_conversion(char c) { return c == 'f' || c == 'd' || c == 's' || c == 'i'; }

// The text as a format: %[-][width][.precision] and one of f, d, i, s; "%%" is a
// percent sign. Left alignment, once asked for, stays for the later fields of the
// same call.
ScriptValue format_text(const std::string& text, const ScriptArguments& arguments) {
    // The state records what the last characters opened: a percent, width digits or precision
    // digits. A conversion letter in any state but copying ends the field.
    enum class State { copying, after_percent, width, precision };
    std::string out;
    State state = State::copying;
    std::int32_t width = 0;
    std::int32_t precision = 0;
    // The stream's alignment in effect: once a field was left-aligned, the later
    // fields of the same call are too.
    bool left_aligned = false;
    // Arguments are used in order, one per conversion; "%%" uses none.
    std::size_t next_argument = 0;
    for (const char c : text) {
        // A null byte ends the format as in a C string, and the rest of the text is dropped. A
        // format that ends right after a percent or its digits just stops, without an error.
        if (c == '\0') break;
        // This test runs before the switch, so "%d", "%5d" and "%5.2f" all end here as soon as the
        // letter comes. A letter right after "%." uses precision 0.
        if (state != State::copying && is_conversion(c)) {
            if (next_argument >= arguments.size()) throw_format_error();
            const ScriptValue& argument = arguments[next_argument++];
            std::string field;
            // s writes the value's text, f the fixed decimals, and d and i alike the value cut to
            // a 32-bit int.
            if (c == 's')
                field = argument.to_string();
            else if (c == 'f')
                field = fixed_text(argument.to_number(), precision);
            else
                field = std::to_string(int_argument(argument));
            write_field(out, field, width, left_aligned);
            // Width and precision reset for each field, but left_aligned does not. So "%-5d|%3d"
            // with 7 and 8 gives "7    |8  ".
            width = 0;
            precision = 0;
            state = State::copying;
            continue;
        }
        switch (state) {
        case State::copying:
            if (c == '%')
                state = State::after_percent;
            else
                out += c;
            break;
        case State::after_percent:
            if (c == '-') {
                left_aligned = true;
                state = State::width;
            } else if (is_digit(c)) {
                // Only the first width digit is read here; the later ones arrive in the width
                // state.
                width = c - '0';
                state = State::width;
            } else if (c == '.') {
                state = State::precision;
            } else if (c == '%') {
                out += '%';
                state = State::copying;
            } else {
                // Any other character after a percent, such as the x of "%x", raises the
                // formatting error.
                throw_format_error();
            }
            break;
        case State::width:
            if (is_digit(c))
                width = append_digit(width, c);
            else if (c == '.')
                state = State::precision;
            else
                throw_format_error();
            break;
        case State::precision:
            // After the point only digits may come before the conversion letter, so "%.2-f" raises
            // the formatting error.
            if (!is_digit(c)) throw_format_error();
            precision = append_digit(precision, c);
            break;
        }
    }
    return string_value(out);
}

// ---- counters ----

// The successor of the text as a counter: digits, lower-case and upper-case letters
// count up with carry; any other byte stops the carry and a new digit is appended.
ScriptValue next_counter(const std::string& text, const ScriptArguments&) {
    // An empty counter starts at "0".
    if (text.empty()) return string_value("0");
    std::string result = text;
    // The loop walks back from the last byte. A top digit or letter wraps to its lowest and
    // carries left; a lower one steps up and ends the call. "a9" becomes "b0", and "Az9" becomes
    // "Ba0".
    for (std::size_t i = result.size(); i-- > 0;) {
        char& c = result[i];
        if (c == '9') {
            c = '0';
        } else if (c == 'z') {
            c = 'a';
        } else if (c == 'Z') {
            c = 'A';
        } else if ((c >= '0' && c < '9') || (c >= 'a' && c < 'z') || (c >= 'A' && c < 'Z')) {
            ++c;
            return string_value(result);
        } else {
            break;
        }
    }
    // This is reached when every byte wrapped or a non-counting byte stopped the carry. The
    // appended byte follows the kind of the current last byte: "zz" gives "aaa", "99" gives "000",
    // "ab-" gives "ab-0".
    const char last = result.back();
    result += last == 'a' ? 'a' : last == 'A' ? 'A' : '0';
    return string_value(result);
}

// ---- search and replace ----

ScriptValue substring_method(const std::string& text, const ScriptArguments& arguments) {
    if (arguments.size() != 1 && arguments.size() != 2) throw QSError("substring requires 1 or two arguments");
    const std::int32_t length = static_cast<std::int32_t>(to_characters(text).size());
    // The start is clamped to the length in 16-bit characters, so a start past the end gives an
    // empty text. A negative start is passed on, and substring raises std::out_of_range for it.
    // Without a second argument the count is -1, meaning through the end.
    const std::int32_t start = std::min(int_argument(arguments[0]), length);
    const std::int32_t count = arguments.size() == 2 ? int_argument(arguments[1]) : -1;
    return string_value(substring(text, start, count));
}

ScriptValue contains_text(const std::string& text, const ScriptArguments& arguments) {
    require_arguments(arguments, 1, "contains");
    return boolean_value(text.find(arguments[0].to_string()) != std::string::npos);
}

ScriptValue find_index(const std::string& text, const ScriptArguments& arguments) {
    require_arguments(arguments, 1, "index");
    // Both texts become 16-bit characters, so the result is a character position rather than a
    // byte offset. A text not found gives -1.
    const std::size_t position = to_characters(text).find(to_characters(arguments[0].to_string()));
    return number_value(position == std::u16string::npos ? -1.0f : static_cast<float>(position));
}

ScriptValue begins_with(const std::string& text, const ScriptArguments& arguments) {
    require_arguments(arguments, 1, "beginswith");
    return boolean_value(text.starts_with(arguments[0].to_string()));
}

ScriptValue ends_with(const std::string& text, const ScriptArguments& arguments) {
    require_arguments(arguments, 1, "endswith");
    return boolean_value(text.ends_with(arguments[0].to_string()));
}

ScriptValue strip_blanks(const std::string& text, const ScriptArguments&) {
    // Only space, tab, carriage return and newline are stripped, not vertical tab or form feed. An
    // all-blank text gives an empty string.
    static constexpr const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return string_value(std::string());
    const std::size_t last = text.find_last_not_of(blanks);
    return string_value(text.substr(first, last - first + 1));
}

// Replaces every prefix*suffix match. The replacement is a string's text, or else
// a callable that gets the middle part and returns the text to put in.
ScriptValue replace_matches(const std::string& text, const ScriptArguments& arguments) {
    require_arguments(arguments, 2, "replace");
    // Both are copied before any callback runs: a callback runs script code, which
    // refills the argument list that this call was handed.
    const std::string pattern = arguments[0].to_string();
    const ScriptValue replacement = arguments[1];

    // Pattern "<*>" on "a<b>c<d" replaces "<b>" and keeps the unclosed "<d". With no star the
    // suffix is empty, so each occurrence of the whole pattern is replaced, and a callback gets an
    // empty middle.
    const std::size_t star = pattern.find('*');
    const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
    const std::string suffix = star == std::string::npos ? std::string() : pattern.substr(star + 1);
    if (prefix.empty() && suffix.empty()) throw QSError("Empty pattern");

    // Only a value whose type is the string class itself counts as fixed text. Any other value is
    // called once per match.
    const bool fixed = &replacement.type() == &ClassString::instance();
    const std::string fixed_replacement = fixed ? replacement.to_string() : std::string();
    // One argument list is reused for every callback and emptied after each one.
    ScriptArguments callback_arguments;

    std::string out;
    std::size_t last = 0;
    for (;;) {
        const std::size_t match = text.find(prefix, last);
        // When no prefix is left, the rest of the text is copied unchanged.
        if (match == std::string::npos) {
            out.append(text, last);
            break;
        }
        out.append(text, last, match - last);
        const std::size_t middle = match + prefix.size();
        const std::size_t end = text.find(suffix, middle);
        // A prefix with no suffix after it is not a match. It and everything after it are kept as
        // they are, and the search ends.
        if (end == std::string::npos) {
            out.append(text, match);
            break;
        }
        if (fixed) {
            out += fixed_replacement;
        } else {
            callback_arguments.push_back(string_value(text.substr(middle, end - middle)));
            out += replacement.call(callback_arguments).to_string();
            callback_arguments.clear();
        }
        // Each match ends past `last`: the prefix and suffix are not both empty.
        last = end + suffix.size();
    }
    return string_value(out);
}

// ---- byte transforms ----

ScriptValue xor_with_key(const std::string& text, const ScriptArguments& arguments) {
    require_arguments(arguments, 1, "xor");
    const std::string key = arguments[0].to_string();
    // The key repeats over the text, so byte i is combined with key byte i modulo the key length.
    // An empty key is refused because that modulo would divide by zero.
    if (key.empty()) throw QSError("xor requires a key that is not empty");
    std::string result = text;
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char>(result[i] ^ key[i % key.size()]);
    return string_value(result);
}

// Four distinct blank characters: a whiteout text looks empty.
constexpr std::array<char, 5> whiteout_alphabet = {' ', '\t', '\r', '\n', '\0'};

// Each byte becomes four characters of two bits each, lowest pair first. Byte 65 (bits 01 00 00
// 01) gives tab, space, space, tab. Only the first four alphabet entries can be picked.
ScriptValue whiteout(const std::string& text, const ScriptArguments&) {
    std::string result;
    result.reserve(text.size() * 4);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        for (int shift = 0; shift < 8; shift += 2) result += whiteout_alphabet[(b >> shift) & 3];
    }
    return string_value(result);
}

// The inverse of whiteout. Characters outside the alphabet, and the characters a
// short final group lacks, count as 0.
ScriptValue whitein(const std::string& text, const ScriptArguments&) {
    // Only the first four alphabet entries are mapped. Every other byte, including a null, reads
    // as 0, the same as a space.
    std::array<unsigned char, 256> value_of{};
    for (unsigned char i = 0; i < 4; ++i) value_of[static_cast<unsigned char>(whiteout_alphabet[i])] = i;
    std::string result;
    for (std::size_t group = 0; group < text.size(); group += 4) {
        unsigned byte = 0;
        // The group is read from its fourth character back to its first, so the first character
        // ends as the lowest two bits, undoing whiteout's order. A final group of one to three
        // characters still yields one byte.
        for (std::size_t i = 4; i-- > 0;) {
            const std::size_t at = group + i;
            const unsigned digit = at < text.size() ? value_of[static_cast<unsigned char>(text[at])] : 0;
            byte = byte * 4 + digit;
        }
        result += static_cast<char>(byte & 0xFF);
    }
    return string_value(result);
}

// Only ASCII letters change here and in lower_case. Every other byte, including the bytes of
// multibyte UTF-8, stays as it is.
ScriptValue upper_case(const std::string& text, const ScriptArguments&) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return string_value(result);
}

ScriptValue lower_case(const std::string& text, const ScriptArguments&) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return string_value(result);
}

ScriptValue to_hex(const std::string& text, const ScriptArguments&) {
    // Each byte gives two lower-case digits, high half first.
    static constexpr const char* digits = "0123456789abcdef";
    std::string result;
    result.reserve(text.size() * 2);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        result += digits[b >> 4];
        result += digits[b & 0xF];
    }
    return string_value(result);
}

// Either case is accepted, and any other character counts as 0 rather than raising an error.
unsigned hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

ScriptValue from_hex(const std::string& text, const ScriptArguments&) {
    std::string result;
    // Pairs are read high digit first. An odd final digit becomes the high half with a zero low
    // half, so "abc" gives the bytes 0xab and 0xc0.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const unsigned low = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : 0;
        result += static_cast<char>(hex_digit_value(text[i]) * 16 + low);
    }
    return string_value(result);
}

// ---- the method table ----

struct NamedMethod {
    const char* name;
    Method method;
};

constexpr std::array<NamedMethod, 16> library = {{
    {"substring", substring_method},
    {"contains", contains_text},
    {"index", find_index},
    {"beginswith", begins_with},
    {"endswith", ends_with},
    {"strip", strip_blanks},
    {"format", format_text},
    {"next", next_counter},
    {"replace", replace_matches},
    {"xor", xor_with_key},
    {"whiteout", whiteout},
    {"whitein", whitein},
    {"toupper", upper_case},
    {"tolower", lower_case},
    {"tohex", to_hex},
    {"fromhex", from_hex},
}};

struct InternedMethod {
    Symbol name;
    Method method;
};

const std::array<InternedMethod, library.size()>& interned_library() {
    // The interned table is built once, on the first call, by turning each library name into a
    // Symbol.
    static const std::array<InternedMethod, library.size()> methods = [] {
        std::array<InternedMethod, library.size()> interned{};
        for (std::size_t i = 0; i < library.size(); ++i) interned[i] = {Symbol(library[i].name), library[i].method};
        return interned;
    }();
    return methods;
}

}  // namespace

// A linear search runs over the sixteen interned names. A name that is not a library method gives
// nullptr, which callers have to test.
Method find_method(Symbol name) {
    for (const InternedMethod& entry : interned_library())
        if (entry.name == name) return entry.method;
    return nullptr;
}

// Calling the accessor is enough, since it builds the interned table when it does not exist yet.
void intern_method_names() { interned_library(); }

// The longest decimal prefix is found first, and only that span is handed to strtof_l, so bytes
// after the number never reach the C scan. "  -1.5e+x" reads "-1.5" because no digit follows the
// exponent sign. "+." has no digits, so the function returns false and leaves value untouched.
bool scan_number(std::string_view text, float& value) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && is_digit(text[i]); ++i) ++digits;
    if (digits == 0) return false;
    // An exponent counts only when a digit follows its letter and sign.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    // Out-of-range numbers become infinity or (nearly) zero, as the C library's scan gives.
    const std::string number(text.substr(start, i - start));
    value = strtof_l(number.c_str(), nullptr, c_locale());
    return true;
}

std::u16string to_characters(std::string_view text) {
    constexpr std::int32_t last_code_point = 0x10FFFF;
    constexpr std::int32_t first_supplementary = 0x10000;
    std::u16string characters;
    // The reserve is never too small, because each code point takes at least as many bytes as
    // 16-bit units, and four bytes for a surrogate pair.
    characters.reserve(text.size());
    const char* in = text.data();
    const char* const end = in + text.size();
    while (in < end) {
        std::int32_t code_point = 0;
        const char* const after = ost::utf8_decode(in, end, code_point);
        // If utf8_decode cannot advance, or gives a value above U+10FFFF, the whole text is
        // refused with QSError.
        if (after == in || code_point > last_code_point) throw QSError("Text is not utf-8 encoded");
        // U+1F600 is 0xF600 past U+10000, which gives the pair 0xD83D, 0xDE00. Code points below
        // U+10000 take one unit.
        if (code_point >= first_supplementary) {
            const std::int32_t offset = code_point - first_supplementary;
            characters += static_cast<char16_t>(0xD800 + (offset >> 10));
            characters += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
        } else {
            characters += static_cast<char16_t>(code_point);
        }
        in = after;
    }
    return characters;
}

std::string from_characters(std::u16string_view characters) {
    std::string text;
    text.reserve(characters.size());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        std::int32_t code_point = characters[i];
        // Only a high surrogate directly followed by a low one is joined. A lone surrogate goes to
        // utf8_encode as its own value.
        const bool high = code_point >= 0xD800 && code_point <= 0xDBFF;
        if (high && i + 1 < characters.size() && characters[i + 1] >= 0xDC00 && characters[i + 1] <= 0xDFFF) {
            // The pair 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (characters[i + 1] - 0xDC00);
            ++i;
        }
        char sequence[4];
        // utf8_encode's result is used as the number of bytes it wrote into the four-byte buffer.
        text.append(sequence, ost::utf8_encode(code_point, sequence));
    }
    return text;
}

// Start and count are in 16-bit units, so a surrogate pair counts as two characters, and a cut
// between its halves leaves a lone surrogate on each side.
std::string substring(const std::string& text, std::int32_t start, std::int32_t count) {
    const std::u16string characters = to_characters(text);
    // A negative start becomes a huge position, which substr rejects like one past the end.
    const auto position = static_cast<std::size_t>(static_cast<std::int64_t>(start));
    // A count of -1, which substring_method passes when given one argument, means through the end.
    const std::size_t length = count < 0 ? std::u16string::npos : static_cast<std::size_t>(count);
    return from_characters(characters.substr(position, length));
}

}  // namespace ost::script::string_library
