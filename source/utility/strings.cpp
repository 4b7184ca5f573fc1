#include "ostrelx/utility/strings.h"

#include <cstdio>

namespace ost {

std::string format_hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace ost
