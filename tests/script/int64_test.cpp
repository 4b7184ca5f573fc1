/*
 * Tests the script int64 value class: arithmetic that wraps on overflow and truncates non-int64
 * operands, the messages of failing operations, conversions and the hi and lo members, ordering
 * against every class, exact comparison with floats, counted slot reuse in the shared class table,
 * and the script maker make_int64_value. Most tests are tables of cases run in a loop, with each
 * case's label or index streamed into failure output. The slot test measures the table's in_use
 * count relative to its starting value, because the table is shared by every int64 value in the
 * process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/int64_value.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_value.h"

namespace {

using namespace ost::script;
using ost::Symbol;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
// 2^53 is a power of two and so exact as a float, while 2^53 + 1 is not; the cases use this pair
// to tell exact int64 results from ones that went through a float.
constexpr std::int64_t two_to_53 = std::int64_t{1} << 53;
// The cases expect a NaN operand or source to become int64_min.
constexpr float nan_number = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

using Operation = std::function<ScriptValue(const ScriptValue&, const ScriptValue&)>;

// Each operation calls the method on its left operand, so the left value's class decides the
// result class, as the first test checks.
const Operation plus = [](const ScriptValue& a, const ScriptValue& b) { return a.add(b); };
const Operation minus = [](const ScriptValue& a, const ScriptValue& b) { return a.subtract(b); };
const Operation times = [](const ScriptValue& a, const ScriptValue& b) { return a.multiply(b); };
const Operation over = [](const ScriptValue& a, const ScriptValue& b) { return a.divide(b); };
const Operation remainder = [](const ScriptValue& a, const ScriptValue& b) { return a.modulo(b); };

// Uses the value's data word as the slot index in the shared ClassInt64 table and returns that
// slot's count, which should follow copies and destruction.
std::int32_t count_of(const ScriptValue& value) {
    return ClassInt64::instance().table().count_word(static_cast<std::int32_t>(value.data()));
}

// Worked examples: 3037000500 squared is 9223372037000250000, and less 2^64 that gives
// -9223372036709301616; (2^53 + 1) * 3 = 27021597764222979 stays exact; 100 over -7.9 truncates
// the divisor to -7 and the quotient -14.28 to -14; a float on the left rounds 2^53 + 1 down to
// 2^53, printed as 9.0071993e+15.
TEST(Int64Values, ArithmeticWrapsTruncatesAndLetsTheLeftOperandDecideTheClass) {
    // The label is streamed on failure; type and text are the expected type_name and to_string of
    // the result.
    struct Case {
        const char* what;
        ScriptValue left;
        Operation operation;
        ScriptValue right;
        const char* type;
        const char* text;
    };
    const Case cases[] = {
        {"max + 1 wraps", int64_value(int64_max), plus, int64_value(1), "<int64>", "-9223372036854775808"},
        {"min - 1 wraps", int64_value(int64_min), minus, int64_value(1), "<int64>", "9223372036854775807"},
        {"product wraps", int64_value(3037000500), times, int64_value(3037000500), "<int64>",
         "-9223372036709301616"},
        {"exact beyond float", int64_value(two_to_53 + 1), times, int64_value(3), "<int64>", "27021597764222979"},
        {"-7 / 2 toward zero", int64_value(-7), over, int64_value(2), "<int64>", "-3"},
        {"7 / -2 toward zero", int64_value(7), over, int64_value(-2), "<int64>", "-3"},
        {"min / 1", int64_value(int64_min), over, int64_value(1), "<int64>", "-9223372036854775808"},
        {"number truncated", int64_value(5), plus, number_value(2.9f), "<int64>", "7"},
        {"negative number truncated", int64_value(5), minus, number_value(-2.9f), "<int64>", "7"},
        {"divisor truncated", int64_value(100), over, number_value(-7.9f), "<int64>", "-14"},
        {"string operand", int64_value(10), plus, string_value("3"), "<int64>", "13"},
        {"boolean operand", int64_value(1), plus, boolean_value(true), "<int64>", "2"},
        {"NaN operand is the lowest value", int64_value(0), plus, number_value(nan_number), "<int64>",
         "-9223372036854775808"},
        {"number on the left stays a number", number_value(2.5f), plus, int64_value(2), "<number>", "4.5"},
        {"number on the left rounds the int64", number_value(0.0f), plus, int64_value(two_to_53 + 1), "<number>",
         "9.0071993e+15"},
    };
    for (const Case& c : cases) {
        const ScriptValue result = c.operation(c.left, c.right);
        EXPECT_EQ(result.type_name(), c.type) << c.what;
        EXPECT_EQ(result.to_string(), c.text) << c.what;
    }
}

// Each case's lambda must throw a QSError with exactly the listed message.
TEST(Int64Values, FailedOperationsRaiseTheirMessages) {
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    };
    // The lambdas capture these by reference, so they must outlive the case table, which they do.
    const ScriptValue one = int64_value(1);
    const ScriptValue lowest = int64_value(int64_min);
    // 0.5 truncates to a zero divisor, and int64_min / -1 would need +2^63, which no int64 holds,
    // so both are refused.
    const Case cases[] = {
        {"zero divisor", [&] { one.divide(int64_value(0)); }, "<int64> division by zero"},
        {"number divisor truncating to zero", [&] { one.divide(number_value(0.5f)); }, "<int64> division by zero"},
        {"lowest / -1", [&] { lowest.divide(int64_value(-1)); },
         "<int64> division overflow: -9223372036854775808 / -1"},
        {"lowest / number -1", [&] { lowest.divide(number_value(-1.0f)); },
         "<int64> division overflow: -9223372036854775808 / -1"},
        {"no modulo", [&] { remainder(one, int64_value(2)); }, "Operator <int64> % <int64> does not exist!"},
        {"no modulo with a number", [&] { remainder(one, number_value(2.0f)); },
         "Operator <int64> % <number> does not exist!"},
        {"not callable", [&] { one.call({}); }, "cant call this thing (type: <int64>)"},
        {"not a place", [&] { one.assign(int64_value(2)); }, "cant set this to a value (type: <int64>)"},
        {"no tag", [&] { one.set_tag(int64_value(2)); }, "<int64> cannot be tagged"},
        {"int64_of a number", [&] { int64_of(number_value(1.0f)); },
         "Value is not of type <int64>, it is of type <number>"},
        {"int64_of void", [&] { int64_of(void_value()); }, "Value is not of type <int64>, it is of type <void>"},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            // Reached only when the lambda returns instead of throwing.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const QSError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.what;
        }
    }
}

TEST(Int64Values, ConversionsAndMembers) {
    const ScriptValue beyond_float = int64_value(two_to_53 + 1);
    // The float conversion rounds 2^53 + 1 to 2^53, while to_string stays exact.
    EXPECT_EQ(beyond_float.to_number(), 9007199254740992.0f);
    EXPECT_EQ(beyond_float.to_string(), "9007199254740993");
    EXPECT_EQ(int64_value(0).to_string(), "0");
    EXPECT_EQ(int64_value(int64_min).to_string(), "-9223372036854775808");
    EXPECT_EQ(int64_value(123).to_id(), Symbol("123"));

    EXPECT_FALSE(int64_value(0).to_boolean());
    EXPECT_TRUE(int64_value(-1).is_true());
    EXPECT_TRUE(int64_value(std::int64_t{1} << 40).to_boolean());  // no bit in the lower half

    const Symbol hi("hi"), lo("lo");
    const ScriptValue minus_one = int64_value(-1);
    EXPECT_EQ(minus_one.member(hi, true).to_number(), -1.0f);
    // lo is read as the unsigned lower 32 bits, so all ones give 4294967295.
    EXPECT_EQ(minus_one.member(lo, true).to_number(), 4294967296.0f);  // 4294967295 as a float
    // The upper half holds -2 and the lower half holds 5, so hi and lo are expected to give -2 and
    // 5.
    const ScriptValue halves = int64_value((std::int64_t{-2} << 32) | 5);
    EXPECT_EQ(halves.member(hi, true).to_number(), -2.0f);
    EXPECT_EQ(halves.member(lo, true).to_number(), 5.0f);
    EXPECT_EQ(halves.member(hi, true).type_name(), "<number>");

    EXPECT_EQ(minus_one.member(Symbol("type_string"), true).to_string(), "<int64>");
    // With false a missing member gives void; with true it throws.
    EXPECT_TRUE(minus_one.member(Symbol("nothing"), false).is_void());
    // The inner catch checks the message and rethrows so that EXPECT_THROW can also check the
    // type.
    EXPECT_THROW(
        try { minus_one.member(Symbol("nothing"), true); } catch (const MemberNotFoundError& error) {
            EXPECT_STREQ(error.what(), "cant find member: nothing in type <int64>");
            throw;
        },
        MemberNotFoundError);
}

// The float comparisons must be exact: float 2^63 is one above int64_max, so int64_max is less;
// -2^63 equals int64_min, so that case is not less; a NaN makes every comparison false; void acts
// here like 0.
TEST(Int64Values, LessComparesNumericallyWithEveryClass) {
    struct Case {
        ScriptValue left;
        ScriptValue right;
        bool less;
    };
    const Case cases[] = {
        {int64_value(5), number_value(5.5f), true},
        {int64_value(5), number_value(5.0f), false},
        {int64_value(6), number_value(5.5f), false},
        {int64_value(-6), number_value(-5.5f), true},
        {int64_value(-5), number_value(-5.5f), false},
        {int64_value(-1), int64_value(1), true},
        {int64_value(int64_max), int64_value(int64_min), false},
        // Exact: the float 2^53 is neither above 2^53 + 1 nor rounded up to meet it.
        {int64_value(two_to_53 + 1), number_value(9007199254740992.0f), false},
        {int64_value(two_to_53 - 1), number_value(9007199254740992.0f), true},
        {int64_value(int64_max), number_value(9223372036854775808.0f), true},
        {int64_value(int64_max), number_value(infinity), true},
        {int64_value(int64_min), number_value(-9223372036854775808.0f), false},
        {int64_value(int64_min), number_value(-infinity), false},
        {int64_value(int64_min), number_value(nan_number), false},
        {int64_value(1), string_value("2"), true},
        {int64_value(0), void_value(), false},
        {int64_value(-1), void_value(), true},  // no ordering by class
    };
    // The cases carry no label, so the index identifies a failure.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].left.less(cases[i].right), cases[i].less) << "case " << i;
}

// compare_int64_with_number returns a std::partial_ordering; NaN gives unordered, and -0.0 counts
// as equal to 0.
TEST(Int64Values, ExactComparisonWithNumbersForMapKeys) {
    using std::partial_ordering;
    struct Case {
        std::int64_t integer;
        float number;
        partial_ordering order;
    };
    const Case cases[] = {
        {5, 5.0f, partial_ordering::equivalent},
        {5, 5.5f, partial_ordering::less},
        {-5, -5.5f, partial_ordering::greater},
        {0, -0.0f, partial_ordering::equivalent},
        {two_to_53, 9007199254740992.0f, partial_ordering::equivalent},
        {two_to_53 + 1, 9007199254740992.0f, partial_ordering::greater},
        {int64_min, -9223372036854775808.0f, partial_ordering::equivalent},
        {int64_max, 9223372036854775808.0f, partial_ordering::less},
        {int64_min, -infinity, partial_ordering::greater},
        {0, nan_number, partial_ordering::unordered},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compare_int64_with_number(c.integer, c.number), c.order) << c.integer << " vs " << c.number;
}

// A copy raises the slot count, and destruction lowers it; the last release frees the slot for the
// next int64_value.
TEST(Int64Values, SlotsAreCountedAndReused) {
    const auto& table = ClassInt64::instance().table();
    // Baseline for in_use, since other values may already hold slots in the shared table.
    const std::int32_t in_use = table.in_use();
    {
        ScriptValue a = int64_value(40);
        EXPECT_EQ(count_of(a), 1);
        {
            const ScriptValue copy = a;
            EXPECT_EQ(count_of(a), 2);
        }
        EXPECT_EQ(count_of(a), 1);
        // The operands come back as they were; only the result is new.
        const ScriptValue b = int64_value(2);
        // The add uses the operands without changing their counts and puts its result in a new
        // slot.
        const ScriptValue sum = a.add(b);
        EXPECT_EQ(int64_of(sum), 42);
        EXPECT_EQ(count_of(a), 1);
        EXPECT_EQ(count_of(b), 1);
        // a, b and sum each hold one slot.
        EXPECT_EQ(table.in_use(), in_use + 3);

        const std::uint32_t freed = a.data();
        // Dropping a's only reference frees its slot, so in_use falls by one.
        a = void_value();
        EXPECT_EQ(table.in_use(), in_use + 2);
        const ScriptValue reused = int64_value(-9);
        // The next int64 takes the freed slot, so the data word matches.
        EXPECT_EQ(reused.data(), freed);
        EXPECT_EQ(int64_of(reused), -9);  // the old integer is overwritten
    }
    // Leaving the scope releases the remaining three slots.
    EXPECT_EQ(table.in_use(), in_use);
}

// Numbers truncate toward zero, NaN gives int64_min, true gives 1, void gives 0, decimal strings
// may have one sign and leading zeros, and an int64 source stays exact.
TEST(Int64Values, MakerForScripts) {
    struct Case {
        ScriptValue source;
        std::int64_t integer;
    };
    const Case cases[] = {
        {number_value(3.9f), 3},
        {number_value(-3.9f), -3},
        {number_value(nan_number), int64_min},
        {boolean_value(true), 1},
        {void_value(), 0},
        {string_value("9223372036854775807"), int64_max},
        {string_value("-9223372036854775808"), int64_min},
        {string_value("+12"), 12},
        {string_value("007"), 7},
        {int64_value(two_to_53 + 1), two_to_53 + 1},
    };
    for (const Case& c : cases) {
        const ScriptValue made = make_int64_value(c.source);
        EXPECT_EQ(made.type_name(), "<int64>") << c.source.to_string();
        EXPECT_EQ(int64_of(made), c.integer) << c.source.to_string();
    }

    // Text with trailing characters, spaces, a lone or doubled sign, or a decimal point cannot be
    // converted; valid digits past the int64 range get a separate out-of-range message.
    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bad[] = {
        {"", "Cannot convert \"\" to <int64>"},
        {"12x", "Cannot convert \"12x\" to <int64>"},
        {" 1", "Cannot convert \" 1\" to <int64>"},
        {"+", "Cannot convert \"+\" to <int64>"},
        {"+-1", "Cannot convert \"+-1\" to <int64>"},
        {"1.5", "Cannot convert \"1.5\" to <int64>"},
        {"9223372036854775808", "\"9223372036854775808\" is out of the range of <int64>"},
        {"-9223372036854775809", "\"-9223372036854775809\" is out of the range of <int64>"},
    };
    for (const Bad& b : bad) {
        try {
            make_int64_value(string_value(b.text));
            // Reached only when the maker accepts the bad text.
            ADD_FAILURE() << b.text << ": no error";
        } catch (const QSError& error) {
            EXPECT_STREQ(error.what(), b.message);
        }
    }
}

}  // namespace
