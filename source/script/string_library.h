#pragma once

#include <string>
#include <string_view>

#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/symbol_table.h"

// The pieces of the string class that work on plain texts: the library methods,
// the number scan and the conversion to and from 16-bit characters.
namespace ost::script::string_library {

// A library method: the string's text (a copy the method may keep while it runs
// script code) and the call's arguments.
using Method = ScriptValue (*)(const std::string& text, const ScriptArguments& arguments);

// The library method of a name, or null when the name is not one.
Method find_method(Symbol name);

// Interns the method names, so that the ids exist before any script runs.
void intern_method_names();

// Reads a decimal number at the start of the text, after leading white space, like
// the C library's "%f" scan restricted to decimal forms (no hexadecimal, "inf" or
// "nan"); trailing bytes are ignored. False when no number starts there.
bool scan_number(std::string_view text, float& value);

// The text as 16-bit characters: one per code point, two (a surrogate pair) above
// U+FFFF. Raises QSError for bytes that are not UTF-8.
std::u16string to_characters(std::string_view text);
std::string from_characters(std::u16string_view characters);

// Characters of `text` from `start`, at most `count` of them (all when the count
// is negative). A start past the end, or a negative one, raises std::out_of_range.
std::string substring(const std::string& text, std::int32_t start, std::int32_t count);

}  // namespace ost::script::string_library
