/*
 * Formats a float with %g, which gives six significant digits, and pads the exponent to at least
 * three digits. For example, 1e-05 becomes 1e-005, while 0.5 is returned unchanged.
 */
#include "ostrelx/atlas/float_format.h"

#include <cstdio>

std::string format_float6(float value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(value));
    std::string text(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t exponent = text.find_first_of("eE");
    if (exponent == std::string::npos || exponent + 1 >= text.size()) return text;
    // The character after the e or E is the exponent's sign, so the digits start two places past
    // it.
    const std::size_t digits = exponent + 2;  // past the sign
    const std::size_t digit_count = text.size() - digits;
    if (digit_count < 3) text.insert(digits, 3 - digit_count, '0');
    return text;
}
