/*
 * Builds the text "file:line expression message" from an assertion's parts and throws it as an
 * ErrorWithCStack, so a failed check never returns.
 */
#include "assertion.h"

#include <string>

#include "ostrelx/utility/errors.h"

namespace ost::detail {

void assertion_failed(const char* file, int line, std::string_view expression, std::string_view message) {
    std::string text = file;
    text += ':';
    text += std::to_string(line);
    text += ' ';
    text += expression;
    text += ' ';
    text += message;
    throw ErrorWithCStack(text);
}

}  // namespace ost::detail
