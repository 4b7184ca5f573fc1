#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the engine library and the tools: UTF-8 and 16-bit text,
// the canonical engine path, joining, splitting, wildcard matching, and the
// formatting used in error messages, memory reports and listings. Texts are byte
// strings unless a 16-bit string is named.
namespace ost {

// The heap block that a string's characters take: none while they fit in the string
// itself. What a bound on memory counts for a text it keeps.
std::size_t heap_bytes(const std::string& text);

// Writes the UTF-8 form of one code point at `out` (room for 4 bytes) and returns
// the position after it; a code point of 0x110000 or more, or a negative one,
// writes nothing (in the quiltmake flavour it fails the engine assertion
// "Undefined character"). Surrogate values are written like any other value.
char* utf8_encode(std::int32_t code_point, char* out);

// Reads one UTF-8 sequence at `in`, never past `end`, stores its code point and
// returns the position after it. A byte that cannot lead a sequence, or a sequence
// cut short by `end`, consumes nothing and leaves `code_point` alone. Continuation
// bytes are not checked: only their low six bits are used. The quiltmake flavour
// checks them and the lead byte (ostrelx/utility/utf8_checks.h).
const char* utf8_decode(const char* in, const char* end, std::int32_t& code_point);

// UTF-8 of 16-bit text, up to its first zero unit; surrogate pairs become one
// four-byte sequence; a lone surrogate is written as its own three-byte value.
std::string to_utf8(std::u16string_view wide);

// 16-bit text of UTF-8, up to its first zero byte; code points above 0xFFFF become
// surrogate pairs. Raises ErrorWithCStack "Archive not utf-8 encoded" on a bad lead
// byte, a sequence cut short, or a value past 0x10FFFF.
std::u16string utf8_to_wide(std::string_view text);

// The canonical engine path: ASCII letters lowered, '/' turned into '\', runs of
// separators collapsed, no leading separator unless asked to keep one. A path that
// ends in a separator loses it unless `trailing_separator`, which otherwise adds
// one; an empty result stays empty. A kept leading separator alone (the root)
// stays even without `trailing_separator`.
std::string canonical_path(std::string_view path, bool trailing_separator, bool keep_leading_separator);

std::string join_path(std::string_view directory, std::string_view name);

// Appends the pieces of `text` between occurrences of `separator` to `out`; empty
// pieces only with `keep_empty` (then an empty text gives one empty piece). An
// empty separator leaves the text in one piece.
void split_string(std::vector<std::string>& out, std::string_view text, std::string_view separator,
                  bool keep_empty);

// Case-sensitive wildcard match with '*' and '?'; "*" and "*.*" match every name,
// even one without a dot.
bool wildcard_match(std::string_view name, std::string_view pattern);

// The 1-based number of the first ';'-separated piece of `patterns` that matches
// `name`, or 0 when none does. Empty pieces are dropped and not counted.
int match_patterns(std::string_view name, std::string_view patterns);

// "0x" and the lowercase hexadecimal digits of the value, without leading zeros.
std::string format_hex(std::uint32_t value);

// A byte count with its unit in a 10-character column ("   1.54 KB"); longer when
// rounding adds a digit ("  100.0  KB") or the count is past 999 GB. Empty when the
// unit bounds leave no unit.
std::string format_byte_size(std::int64_t value, std::int64_t smallest_unit = 1,
                             std::int64_t largest_unit = 1000000000);

// The text filled to `width` with `fill`, after it (pad_right) or before it
// (pad_left). A longer text is returned whole, or with `truncate` cut to the width
// and ended with "..." (only dots below width 4; empty below width 1).
std::string pad_right(std::string_view text, int width, char fill, bool truncate);
std::string pad_left(std::string_view text, int width, char fill, bool truncate);

// The text with '&', '"' and '<' written as XML entities, for an attribute value
// between double quotes (the file logs' paths).
std::string escape_xml_attribute(std::string_view text);

// The system's message for the calling thread's last error (ost::sys::last_error),
// without a trailing line break; empty when the system has none.
std::string last_error_text();

}  // namespace ost
