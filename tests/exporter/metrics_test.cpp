/*
 * Checks the two metric kinds the exporter compares: a float metric built from a number or read
 * from text, and a set metric of 32-bit integers read from text. Each test runs a table of cases
 * through one constructor or operation and compares the result with the expected one, using the
 * input text as the failure label where there is one. The last test checks what happens when kinds
 * are mixed or a kind is asked for an operation it lacks: a runtime_error is thrown, and its text
 * names the metric the method was called on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "ostrelx/exporter/metrics.h"

namespace {

// Parsing takes optional leading whitespace and a sign, then digits with an optional fraction and
// exponent, and stops at the first character that cannot extend the number. With no digits at all
// the value is 0. A result too large becomes a signed infinity, and one too small becomes 0, as
// the 1e39, -1e400 and 1e-400 cases show.
TEST(FloatMetric, ReadsTheLeadingDecimalNumberOfAText) {
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"65000", 65000.0f},
        {"2.9", 2.9f},
        {"0", 0.0f},
        {"  \t-1.5e2 rest", -150.0f},
        {"+.5", 0.5f},
        {"7.", 7.0f},
        {"3e", 3.0f},  // an exponent mark without digits is not part of the number
        {"1e+2x", 100.0f},
        {"x12", 0.0f},
        {"", 0.0f},
        {".", 0.0f},
        {"inf", 0.0f},  // only decimal forms are numbers
        {"0x10", 0.0f},
        {"1e400", std::numeric_limits<float>::infinity()},
        {"-1e400", -std::numeric_limits<float>::infinity()},
        {"1e-400", 0.0f},
        {"1e39", std::numeric_limits<float>::infinity()},  // beyond single precision
    };
    // EXPECT_EQ compares floats exactly, so the parsed value must be the very float nearest the
    // decimal text; "2.9" has to round to the same float as the literal 2.9f.
    for (const auto& c : cases) EXPECT_EQ(st::FloatMetric(std::string(c.text)).value, c.value) << c.text;
}

// Output follows printf %g: six significant digits, and exponent form once the exponent reaches
// six or falls below minus four (1234567 gives 1.23457e+06, 0.00001 gives 1e-05). NaN prints as
// nan whatever its sign bit.
TEST(FloatMetric, PrintsSixSignificantDigitsAndNonFiniteValues) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {65000, "65000"},
        {2.9, "2.9"},
        {0.5, "0.5"},
        {1234567, "1.23457e+06"},
        {0.00001, "1e-05"},
        {-2, "-2"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0), "nan"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(st::FloatMetric(c.value).to_string(), c.text);
}

// A metric built from the double 0.1 equals one read from "0.1", which holds when both sides are
// compared as floats. NaN is unequal to itself and not less than 1, as in IEEE comparison.
TEST(FloatMetric, ComparesAtSinglePrecision) {
    EXPECT_TRUE(st::FloatMetric(65000.0).equals(st::FloatMetric(std::string("65000"))));
    EXPECT_FALSE(st::FloatMetric(65000.0).less_than(st::FloatMetric(std::string("65000"))));
    EXPECT_TRUE(st::FloatMetric(0.1).equals(st::FloatMetric(std::string("0.1"))));
    EXPECT_TRUE(st::FloatMetric(64999.0).less_than(st::FloatMetric(65000.0)));
    const st::FloatMetric nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(nan.equals(nan));
    EXPECT_FALSE(nan.less_than(st::FloatMetric(1.0)));
}

// Reading keeps every integer before the first token that is not a whole 32-bit integer. "4x 5"
// stops at the x, and 99999999999 is too large, so only the 1 before it stays. Repeats collapse
// because the values are a std::set.
TEST(SetMetric, ReadsIntegersUpToTheFirstThingThatIsNotOne) {
    const struct {
        const char* text;
        std::set<std::int32_t> values;
    } cases[] = {
        {"6 7 8 30", {6, 7, 8, 30}},
        {"3 3 1", {1, 3}},
        {"4 x 5", {4}},
        {"4x 5", {4}},
        {" \t-2\n0 +1 ", {-2, 0, 1}},
        {"", {}},
        {"- 3", {}},
        {"1 99999999999 2", {1}},  // beyond 32 bits ends the reading
    };
    for (const auto& c : cases) EXPECT_EQ(st::SetMetric(std::string(c.text)).values, c.values) << c.text;
    // to_string lists the values in ascending order with single spaces, so "1 -2 0" prints as "-2
    // 0 1". An empty set prints as the empty string.
    EXPECT_EQ(st::SetMetric(std::string("1 -2 0")).to_string(), "-2 0 1");
    EXPECT_EQ(st::SetMetric().to_string(), "");
}

// intersects depends on which side is empty: six_to_eight.intersects(empty) is true, while
// empty.intersects({6}) is false.
TEST(SetMetric, EqualityAndIntersection) {
    const st::SetMetric empty(std::string(""));
    const st::SetMetric six_to_eight(std::string("6 7 8"));
    EXPECT_TRUE(st::SetMetric(std::string("1 2")).equals(st::SetMetric(std::string("2 1 2"))));
    EXPECT_FALSE(six_to_eight.equals(empty));
    EXPECT_TRUE(six_to_eight.intersects(empty));
    EXPECT_FALSE(empty.intersects(st::SetMetric(std::string("6"))));
    EXPECT_TRUE(six_to_eight.intersects(st::SetMetric(std::string("1 8 30"))));
    EXPECT_FALSE(six_to_eight.intersects(st::SetMetric(std::string("1 2 5"))));
}

// The message follows the receiver. A float metric given a set reports a float comparison. A set
// metric given a float reports a set comparison, even for intersects. An operation the receiver's
// kind does not support has its own message even when both sides match.
TEST(Metric, OperationsOfTheWrongKindThrowNamingTheAskingSide) {
    const st::FloatMetric number(1.0);
    const st::SetMetric set(std::string("1"));
    const struct {
        std::function<void()> operation;
        const char* message;
    } cases[] = {
        {[&] { number.equals(set); }, "Attempt to compare float metric with something not a float metric"},
        {[&] { number.less_than(set); }, "Attempt to compare float metric with something not a float metric"},
        {[&] { number.intersects(number); }, "Float metric does not support intersection operator"},
        {[&] { set.equals(number); }, "Attempt to compare set metric with something not a set metric"},
        {[&] { set.intersects(number); }, "Attempt to compare set metric with something not a set metric"},
        {[&] { set.less_than(set); }, "Set metric does not support less-than comparison"},
    };
    // ADD_FAILURE records a failure without leaving the loop, so a case that does not throw is
    // reported and the remaining cases still run.
    for (const auto& c : cases) {
        try {
            c.operation();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
