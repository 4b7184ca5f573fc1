#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the engine library and the tools: UTF-8 and 16-bit text,
// the canonical engine path, joining, splitting, wildcard matching, and the
// formatting used in error messages, memory reports and listings. Texts are byte
// strings unless a 16-bit string is named.
namespace ost {

// Writes the UTF-8 form of one code point at `out` (room for 4 bytes) and returns
// the position after it; a code point of 0x110000 or more writes nothing.
char* utf8_encode(std::int32_t code_point, char* out);

// Reads one UTF-8 sequence at `in`, never past `end`, stores its code point and
// returns the position after it. A byte that cannot lead a sequence, or a sequence
// cut short by `end`, consumes nothing and leaves `code_point` alone.
const char* utf8_decode(const char* in, const char* end, std::int32_t& code_point);

// UTF-8 of 16-bit text, up to its first zero unit; surrogate pairs become one
// four-byte sequence.
std::string to_utf8(std::u16string_view wide);

// 16-bit text of UTF-8, up to its first zero byte; code points above 0xFFFF become
// surrogate pairs. Raises ErrorWithCStack "Archive not utf-8 encoded" on a bad lead
// byte or a sequence cut short.
std::u16string utf8_to_wide(std::string_view text);

// The canonical engine path: ASCII letters lowered, '/' turned into '\', runs of
// separators collapsed, no leading separator unless asked to keep one.
std::string canonical_path(std::string_view path, bool trailing_separator, bool keep_leading_separator);

std::string join_path(std::string_view directory, std::string_view name);

// Appends the pieces of `text` between occurrences of `separator` to `out`.
void split_string(std::vector<std::string>& out, std::string_view text, std::string_view separator,
                  bool keep_empty);

// Case-sensitive wildcard match with '*' and '?'; "*" and "*.*" match every name.
bool wildcard_match(std::string_view name, std::string_view pattern);

// The 1-based number of the first ';'-separated piece of `patterns` that matches
// `name`, or 0 when none does.
int match_patterns(std::string_view name, std::string_view patterns);

// "0x" and the lowercase hexadecimal digits of the value, without leading zeros.
std::string format_hex(std::uint32_t value);

// A byte count with its unit in a 10-character column ("   1.54 KB").
std::string format_byte_size(std::int64_t value, std::int64_t smallest_unit = 1,
                             std::int64_t largest_unit = 1000000000);

std::string pad_right(std::string_view text, int width, char fill, bool truncate);
std::string pad_left(std::string_view text, int width, char fill, bool truncate);

// The system's message for the calling thread's last error.
std::string last_error_text();

}  // namespace ost
