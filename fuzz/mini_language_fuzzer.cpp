// Expressions of the XML macros' mini-language: compiled, then evaluated as a
// scalar and as a vector.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ostrelx/utility/mini_language.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ost::MiniLanguage language;
    const std::string text(fuzz::as_text(fuzz::input(data, size)));
    ost::MiniProgram program;
    language.compile(text, program);
    language.evaluate(program);
    language.evaluate_vector(program);
    return 0;
}
