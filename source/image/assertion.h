#pragma once

#include <string_view>

namespace ost::detail {

// Raises the engine's assertion error: ErrorWithCStack with the source path, ":",
// the line, a blank, the expression text, a blank and the message.
[[noreturn]] void assertion_failed(const char* file, int line, std::string_view expression, std::string_view message);

}  // namespace ost::detail

#define OST_IMAGE_CHECK(expression, message) \
    ((expression) ? void() : ::ost::detail::assertion_failed(__FILE__, __LINE__, #expression, (message)))
