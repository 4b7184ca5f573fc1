// Compiled scripts (.qxe): the checking loader, then, for code it accepts, a run.
// The program is set up (its declaration header runs) and each global function is
// called once without arguments. Functions run only when no jump leads backwards,
// so every run ends: without loops a run is bounded by the code's size and the
// interpreter's nesting limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/compiled_script.h"
#include "script_host/script_host.h"

namespace {

using ost::script::Opcode;

std::uint32_t u32_at(std::span<const std::uint8_t> code, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(code[offset + i]) << (8 * i);
    return value;
}

// The bytes a name operand at `offset` takes: the name, its zero byte, and padding
// to five bytes.
std::size_t name_operand_size(std::span<const std::uint8_t> code, std::size_t offset)
{
    std::size_t length = 0;
    while (code[offset + length] != 0) ++length;
    return std::max<std::size_t>(length + 1, 5);
}

// The names of the global functions that the declaration header declares; the
// code has passed the loader's check, so the header is well formed.
std::vector<std::string> global_functions(std::span<const std::uint8_t> code)
{
    std::vector<std::string> names;
    bool in_class = false;
    std::size_t offset = 0;
    for (;;) {
        const auto opcode = static_cast<Opcode>(code[offset]);
        std::size_t name = offset + 1;
        switch (opcode) {
        case Opcode::return_:
            return names;
        case Opcode::end_class:
            in_class = false;
            ++offset;
            continue;
        case Opcode::begin_class:
            in_class = true;
            break;
        case Opcode::declare_function:
            name += 4;
            if (!in_class) names.emplace_back(reinterpret_cast<const char*>(&code[name]));
            break;
        default:
            break;
        }
        offset = name + name_operand_size(code, name);
    }
}

// Whether some jump in the bodies leads back to or before itself.
bool has_backward_jump(std::span<const std::uint8_t> code, const std::vector<bool>& instruction_starts)
{
    for (std::size_t offset = 0; offset < code.size(); ++offset) {
        if (!instruction_starts[offset]) continue;
        const auto opcode = static_cast<Opcode>(code[offset]);
        if ((opcode == Opcode::bra || opcode == Opcode::brif || opcode == Opcode::brifn) &&
            u32_at(code, offset + 1) <= offset) {
            return true;
        }
    }
    return false;
}

void run(std::uint8_t* code, std::uint32_t code_size, const ost::script::LineTable* lines)
{
    const std::span<const std::uint8_t> bytes(code, code_size);
    std::vector<bool> instruction_starts;
    // The loader has checked the code; ask again for where instructions start
    // before the interpreter rewrites name operands in place.
    if (!ost::script::verify_compiled_code(bytes, &instruction_starts)) fuzz::fail("accepted code fails the check");
    const bool bounded = !has_backward_jump(bytes, instruction_starts);
    const std::vector<std::string> functions = global_functions(bytes);

    script_host::ScriptHost host([](const std::string&) {});
    try {
        ost::script::ScriptVM& program = host.load_program(code, code_size, "input.qxe", lines);
        if (!bounded) return;
        for (const std::string& name : functions) {
            try {
                script_host::ScriptHost::call(program, name);
            } catch (const std::exception&) {
                // A script error ends this call; the next function runs on. Besides
                // the language's own errors, scripts raise the standard library's
                // (a substring that starts past the text, a negative resize).
            }
        }
    } catch (const std::exception&) {
        // The declaration header failed: the program is not set up.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ost::Archive archive = fuzz::archive_over(fuzz::input(data, size), "input.qxe");
    std::optional<ost::script::LoadedCode> loaded = ost::script::read_compiled_script(archive);
    if (!loaded) return 0;
    run(loaded->code.get(), loaded->code_size, loaded->line_table.get());
    return 0;
}
