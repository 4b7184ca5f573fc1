// Script source: the scanner, the parser and code generation. Whatever the compiler
// accepts must pass the compiled-file loader's check, and its compiled file, with
// and without the debug block, must load.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/compiled_script.h"
#include "ostrelx/script/parser.h"
#include "ostrelx/script/scanner.h"
#include "ostrelx/script/script_errors.h"

namespace {

void check_compiled_file(const ost::script::CodeBuffer& code, bool with_debug_block)
{
    auto store = std::make_unique<ost::MemoryDataStore>();
    const ost::MemoryDataStore& written = *store;
    ost::Archive output("input.qxe", std::move(store), 0, 0, true);
    ost::script::write_compiled_script(output, code.code(), code.lines(), with_debug_block, "input.qsf");
    const std::string& bytes = written.bytes();
    ost::Archive input =
        fuzz::archive_over({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "input.qxe");
    if (!ost::script::read_compiled_script(input)) fuzz::fail("the loader refuses a compiled file the compiler wrote");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ost::Archive source = fuzz::archive_over(fuzz::input(data, size), "input.qsf");
    ost::script::ArchiveScanner scanner(source);
    ost::script::Parser parser(scanner);
    ost::script::CodeBuffer code;
    try {
        if (!parser.parse() || !parser.generate(code)) return 0;
    } catch (const ost::script::QSBaseError&) {
        // The language's own errors (a name or an operand beyond its limit) refuse
        // the source.
        return 0;
    }
    if (!ost::script::verify_compiled_code(code.code())) fuzz::fail("the loader's check refuses compiled code");
    check_compiled_file(code, true);
    check_compiled_file(code, false);
    return 0;
}
