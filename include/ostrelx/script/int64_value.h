#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "ostrelx/script/counted_table.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/symbol_table.h"

// Exact signed 64-bit integers for scripts, next to the single-precision numbers.
// A 64-bit value does not fit the data word, so the class keeps the integers in a
// counted table and the data word is the index of the value's slot.
namespace ost::script {

// "<int64>". Arithmetic wraps modulo 2^64. The left operand decides the class of a
// result: an int64 plus a number is an int64 (the number is truncated toward zero
// first), a number plus an int64 is a number.
class ClassInt64 final : public ScriptClass {
public:
    // Created on first use and never destroyed: values released while the program
    // shuts down still find their table.
    static ClassInt64& instance();

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    // The nearest float: 2^53 + 1 gives 2^53.
    float to_number(std::uint32_t data) override;
    // Exact decimal digits, '-' for negative values.
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    // "hi": the upper 32 bits as a signed number; "lo": the lower 32 bits as an
    // unsigned number.
    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override;
    ScriptValue add(std::uint32_t data, ScriptValue other) override;
    ScriptValue subtract(std::uint32_t data, ScriptValue other) override;
    ScriptValue multiply(std::uint32_t data, ScriptValue other) override;
    // Truncates toward zero. A zero divisor, and the one quotient that does not fit
    // (the lowest value divided by -1), raise QSError instead of trapping.
    ScriptValue divide(std::uint32_t data, ScriptValue other) override;
    // Numeric against every class: exact against another int64, against anything
    // else exact against its to_number (never below NaN).
    bool less(std::uint32_t data, ScriptValue other) override;
    std::string type_name(std::uint32_t data) override;

    std::int64_t integer_of(std::uint32_t data) const;
    const CountedTable<std::int64_t>& table() const { return table_; }

private:
    friend ScriptValue int64_value(std::int64_t value);

    ClassInt64() = default;

    CountedTable<std::int64_t> table_;
};

// A new int64 value holding `value`, count 1.
ScriptValue int64_value(std::int64_t value);

// The integer of an int64 value. Any other value raises QSError "Value is not of
// type <int64>, it is of type " and its type name.
std::int64_t int64_of(const ScriptValue& value);

bool is_int64(const ScriptValue& value);

// Exact comparison of an integer with a float, with no rounding of either side:
// 2^53 + 1 is greater than the float 2^53. Unordered when `number` is NaN. Maps
// that key values of both classes order them with this, in both directions.
std::partial_ordering compare_int64_with_number(std::int64_t integer, float number);

// The maker that a host offers scripts, since no operation of the language makes a
// first int64: from an int64 (a copy), from a string of decimal digits with an
// optional sign (exact, for values a float cannot hold), or from any other value's
// number truncated toward zero. A string that is not such a number, or that is out
// of the 64-bit range, raises QSError.
ScriptValue make_int64_value(const ScriptValue& source);

}  // namespace ost::script
