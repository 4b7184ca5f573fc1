#pragma once

#include <cstdint>
#include <string>

namespace ost {

// "0x" and the lowercase hexadecimal digits of the value, without leading zeros.
std::string format_hex(std::uint32_t value);

}  // namespace ost
