#pragma once

#include <cstdint>
#include <limits>

// Float-to-integer truncation with the results the engine's scripts have always
// seen: toward zero, and the lowest value of the target type for NaN and for
// anything outside its range (what the x86 conversion instructions give). A plain
// static_cast is undefined for those inputs.
namespace ost::script {

constexpr std::int32_t truncate_to_int32(float value) {
    // Both bounds are powers of two, exact as floats; NaN fails both tests.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

constexpr std::int64_t truncate_to_int64(float value) {
    if (!(value >= -9223372036854775808.0f && value < 9223372036854775808.0f))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace ost::script
