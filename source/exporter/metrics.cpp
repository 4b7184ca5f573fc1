/*
 * Implements two metric kinds: a single-precision number and a set of 32-bit integers. Each is
 * built from a value or parsed from text, prints itself, and compares with another metric. Text is
 * read without regard to locale. FloatMetric takes the leading decimal number and rounds it to
 * float, mapping overflow to infinity; SetMetric reads blank-separated integers until the first
 * token that is not one. Comparisons first check that the other metric is of the same kind and
 * throw otherwise, and an operation a kind does not support always throws.
 */
#include "ostrelx/exporter/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "ostrelx/exporter/scene_values.h"

namespace st {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// Rounds to single precision as the hardware does, without the undefined cast of a
// double beyond the float range.
float to_single(double value) {
    constexpr double overflow_threshold = 0x1.ffffffp127;  // halfway past the largest float
    // Example: 1e39 is finite and past the threshold, so it becomes +infinity. Infinities and
    // not-a-number go to the cast unchanged.
    if (std::isfinite(value) && std::fabs(value) >= overflow_threshold)
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value < 0 ? -1 : 1));
    return static_cast<float>(value);
}

// The decimal number at the start of `text`: optional sign, digits with an optional
// point, an optional exponent. Neither "inf", "nan" nor hexadecimal forms count, and
// the reading does not depend on the process's locale. 0 when there is no number.
double leading_decimal(std::string_view text) {
    std::size_t at = skip_blanks(text, 0);
    bool negative = false;
    // The sign is consumed here, so from_chars, which accepts no plus sign, sees only the unsigned
    // number.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t start = at;
    const std::size_t integer_end = skip_digits(text, at);
    std::size_t end = integer_end;
    std::size_t fraction_end = integer_end;
    if (end < text.size() && text[end] == '.') fraction_end = skip_digits(text, end + 1);
    // At least one digit must appear before or after the point, so ".", "+" or "e5" alone read as
    // 0.
    const bool has_digits = integer_end > start || fraction_end > integer_end + 1;
    if (!has_digits) return 0.0;
    end = std::max(end, fraction_end);
    // An exponent counts only with at least one digit: "1e" and "1e+" read as 1, stopping before
    // the "e".
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        const std::size_t exponent_end = skip_digits(text, exponent);
        if (exponent_end > exponent) end = exponent_end;
    }

    // Example: "  -12.5e3kg" takes "12.5e3", parses 12500 and negates it to -12500.
    const std::string_view number = text.substr(start, end - start);
    double value = 0.0;
    const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as strtod gives. The
        // first significant digit's position tells which.
        const std::string_view integer = text.substr(start, integer_end - start);
        const std::size_t first_significant = integer.find_first_not_of('0');
        // magnitude is the count of integer digits from the first non-zero one, or -1 when the
        // integer part is all zeros or absent, and is then shifted by the exponent. Example:
        // "1e400" gives 1+400 > 0, so infinity; "0.1e-400" gives -1-400, so zero.
        long long magnitude = first_significant == std::string_view::npos
                                  ? -1
                                  : static_cast<long long>(integer.size() - first_significant);
        const std::size_t exponent_mark = number.find_first_of("eE");
        if (exponent_mark != std::string_view::npos) {
            std::string_view exponent = number.substr(exponent_mark + 1);
            const bool exponent_negative = !exponent.empty() && exponent.front() == '-';
            if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
            long long power = 0;
            const auto parsed = std::from_chars(exponent.data(), exponent.data() + exponent.size(), power);
            // An exponent too large for long long is taken as int's maximum, which is still large
            // enough to decide between infinity and zero.
            if (parsed.ec == std::errc::result_out_of_range) power = std::numeric_limits<int>::max();
            magnitude += exponent_negative ? -power : power;
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

// The kind is checked before the static cast, so a mismatched comparison throws instead of reading
// the wrong type.
const FloatMetric& as_float(const Metric& other) {
    if (other.kind() != MetricKind::float_metric)
        throw std::runtime_error("Attempt to compare float metric with something not a float metric");
    return static_cast<const FloatMetric&>(other);
}

const SetMetric& as_set(const Metric& other) {
    if (other.kind() != MetricKind::set_metric)
        throw std::runtime_error("Attempt to compare set metric with something not a set metric");
    return static_cast<const SetMetric&>(other);
}

}  // namespace

// Both constructors store the value rounded to single precision, so doubles that differ only
// beyond float precision compare equal.
FloatMetric::FloatMetric(double value) : value(to_single(value)) {}

FloatMetric::FloatMetric(std::string_view text) : value(to_single(leading_decimal(text))) {}

std::string FloatMetric::to_string() const {
    // A not-a-number computed at run time carries a sign that only says how it arose.
    if (std::isnan(value)) return "nan";
    return st::to_string(static_cast<double>(value));
}

// Exact comparison of the rounded values; not-a-number equals nothing, itself included.
bool FloatMetric::equals(const Metric& other) const { return value == as_float(other).value; }

bool FloatMetric::less_than(const Metric& other) const { return value < as_float(other).value; }

bool FloatMetric::intersects(const Metric&) const {
    throw std::runtime_error("Float metric does not support intersection operator");
}

// Example: " 3 +4 -2 x 7" inserts 3, 4 and -2 and stops at "x"; "12abc" inserts 12 and stops. A
// lone sign also ends the reading.
SetMetric::SetMetric(std::string_view text) {
    std::size_t at = 0;
    for (;;) {
        at = skip_blanks(text, at);
        std::size_t digits = at;
        if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
        const std::size_t end = skip_digits(text, digits);
        if (end == digits) return;
        // from_chars takes no plus sign; a number beyond 32 bits ends the reading.
        const std::size_t from = text[at] == '+' ? at + 1 : at;
        std::int32_t number = 0;
        if (std::from_chars(text.data() + from, text.data() + end, number).ec != std::errc()) return;
        values.insert(number);
        at = end;
    }
}

// Blank-separated, in the set's iteration order, with no trailing blank; an empty set prints as
// empty text.
std::string SetMetric::to_string() const {
    std::string text;
    for (const std::int32_t number : values) {
        if (!text.empty()) text += ' ';
        text += std::to_string(number);
    }
    return text;
}

bool SetMetric::equals(const Metric& other) const { return values == as_set(other).values; }

bool SetMetric::less_than(const Metric&) const {
    throw std::runtime_error("Set metric does not support less-than comparison");
}

// True when any number of the other set is also in this one. An empty other set matches any set,
// including an empty one.
bool SetMetric::intersects(const Metric& other) const {
    const SetMetric& set = as_set(other);
    if (set.values.empty()) return true;
    for (const std::int32_t number : set.values)
        if (values.contains(number)) return true;
    return false;
}

}  // namespace st
