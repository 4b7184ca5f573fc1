/*
 * Gives scripts 64-bit integers: each value is a slot in ClassInt64's table, the value's data is
 * the slot index, and retain and release forward to that table's counts. Arithmetic takes the
 * other operand exactly when it is an int64 and truncated toward zero otherwise. It wraps in two's
 * complement, except for division, which throws on zero and on the one overflowing quotient.
 * compare_int64_with_number orders an integer against a float without a lossy conversion of the
 * integer. make_int64_value builds a value from a string, a number or another int64.
 */
#include "ostrelx/script/int64_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/number_conversion.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"

namespace ost::script {
namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

std::int32_t index_of(std::uint32_t data) { return static_cast<std::int32_t>(data); }

Symbol hi_name() {
    static const Symbol id("hi");
    return id;
}

Symbol lo_name() {
    static const Symbol id("lo");
    return id;
}

// Interns both member names during static initialisation instead of on the first member lookup.
[[maybe_unused]] const bool names_interned = (hi_name(), lo_name(), true);

// The other operand of arithmetic as an integer: exact for an int64, otherwise its
// number truncated toward zero.
std::int64_t operand_of(const ScriptValue& other) {
    if (is_int64(other)) return int64_of(other);
    return truncate_to_int64(other.to_number());
}

// Two's-complement wrapping, done on unsigned integers where overflow is defined.
std::int64_t wrap(std::uint64_t bits) { return static_cast<std::int64_t>(bits); }
std::uint64_t bits_of(std::int64_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

ClassInt64& ClassInt64::instance() {
    // Allocated and never deleted, so the table outlives static destruction.
    static ClassInt64& instance = *new ClassInt64;
    return instance;
}

std::int64_t ClassInt64::integer_of(std::uint32_t data) const { return table_[index_of(data)]; }

void ClassInt64::retain(std::uint32_t data) { table_.retain(index_of(data)); }

void ClassInt64::release(std::uint32_t data) { table_.release(index_of(data)); }

// Rounds to the nearest float: 16777217 becomes 16777216.
float ClassInt64::to_number(std::uint32_t data) { return static_cast<float>(integer_of(data)); }

std::string ClassInt64::to_string(std::uint32_t data) { return std::to_string(integer_of(data)); }

bool ClassInt64::to_boolean(std::uint32_t data) { return integer_of(data) != 0; }

ScriptValue ClassInt64::get_member(std::uint32_t data, Symbol id, bool throw_if_missing) {
    const std::int64_t x = integer_of(data);
    // hi is the upper word as signed and lo the lower word as unsigned, both as floats: for -1, hi
    // is -1 and lo is 4294967295, which the float rounds to 4294967296.
    if (id == hi_name()) return number_value(static_cast<float>(static_cast<std::int32_t>(x >> 32)));
    if (id == lo_name()) return number_value(static_cast<float>(static_cast<std::uint32_t>(x)));
    return ScriptClass::get_member(data, id, throw_if_missing);
}

ScriptValue ClassInt64::add(std::uint32_t data, ScriptValue other) {
    const std::int64_t y = operand_of(other);
    // Adding on unsigned bits wraps: the largest int64 plus 1 gives the lowest.
    return int64_value(wrap(bits_of(integer_of(data)) + bits_of(y)));
}

ScriptValue ClassInt64::subtract(std::uint32_t data, ScriptValue other) {
    const std::int64_t y = operand_of(other);
    return int64_value(wrap(bits_of(integer_of(data)) - bits_of(y)));
}

ScriptValue ClassInt64::multiply(std::uint32_t data, ScriptValue other) {
    const std::int64_t y = operand_of(other);
    return int64_value(wrap(bits_of(integer_of(data)) * bits_of(y)));
}

ScriptValue ClassInt64::divide(std::uint32_t data, ScriptValue other) {
    const std::int64_t y = operand_of(other);
    const std::int64_t x = integer_of(data);
    // Both would stop the program with an arithmetic trap.
    if (y == 0) throw QSError("<int64> division by zero");
    // The lowest int64 divided by -1 would be 2^63, one past the largest.
    if (x == lowest && y == -1) throw QSError("<int64> division overflow: " + std::to_string(x) + " / -1");
    return int64_value(x / y);
}

bool ClassInt64::less(std::uint32_t data, ScriptValue other) {
    const std::int64_t x = integer_of(data);
    if (is_int64(other)) return x < int64_of(other);
    // A NaN gives unordered, which is not less, so less is false in both directions.
    return compare_int64_with_number(x, other.to_number()) == std::partial_ordering::less;
}

std::string ClassInt64::type_name(std::uint32_t) { return "<int64>"; }

ScriptValue int64_value(std::int64_t value) {
    ClassInt64& integers = ClassInt64::instance();
    // Takes a free slot and stores the integer; the returned value refers to the slot by its
    // index.
    const std::int32_t index = integers.table_.allocate();
    integers.table_[index] = value;
    return ScriptValue(integers, static_cast<std::uint32_t>(index));
}

bool is_int64(const ScriptValue& value) { return &value.type() == &ClassInt64::instance(); }

std::int64_t int64_of(const ScriptValue& value) {
    if (!is_int64(value)) throw QSError("Value is not of type <int64>, it is of type " + value.type_name());
    return ClassInt64::instance().integer_of(value.data());
}

std::partial_ordering compare_int64_with_number(std::int64_t integer, float number) {
    if (std::isnan(number)) return std::partial_ordering::unordered;
    // Both bounds are powers of two and exact as floats; every float inside them
    // truncates to an integer that fits.
    if (number >= 9223372036854775808.0f) return std::partial_ordering::less;
    if (number < -9223372036854775808.0f) return std::partial_ordering::greater;
    // Truncation toward zero: 3.5 gives 3 and -3.5 gives -3.
    const std::int64_t whole = static_cast<std::int64_t>(number);
    if (integer != whole) return integer < whole ? std::partial_ordering::less : std::partial_ordering::greater;
    // The integer is the number's whole part, which is exact as a float: what is left
    // is the number's fraction.
    const float whole_as_float = static_cast<float>(whole);
    // For integer 3 and number 3.5 the whole parts match and 3.5 > 3.0, so the integer is less;
    // for -3 and -3.5 the number is below -3.0, so the integer is greater.
    if (number > whole_as_float) return std::partial_ordering::less;
    if (number < whole_as_float) return std::partial_ordering::greater;
    return std::partial_ordering::equivalent;
}

ScriptValue make_int64_value(const ScriptValue& source) {
    if (is_int64(source)) return source;
    // Any class but string converts through its number, truncated toward zero.
    if (&source.type() != &ClassString::instance()) return int64_value(truncate_to_int64(source.to_number()));

    const std::string text = source.to_string();
    // from_chars takes a '-' but not a '+'.
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    // A leading '+' is skipped only when more follows and it is not a '-': "+42" parses as 42,
    // while "+" and "+-5" keep the '+' and fail.
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-') ++first;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range)
        throw QSError("\"" + text + "\" is out of the range of <int64>");
    // An empty string or trailing characters, as in "12abc", fail here.
    if (error != std::errc() || end != last) throw QSError("Cannot convert \"" + text + "\" to <int64>");
    return int64_value(value);
}

}  // namespace ost::script
