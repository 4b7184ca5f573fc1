// Code generation: the declaration header, then the bytes of every intermediate
// instruction in list order.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/intermediate.h"
#include "ostrelx/script/parser.h"

namespace ost::script {
namespace {

// Header instructions carry line 0.
constexpr int header_line = 0;

}  // namespace

// The header declares the global scope's names in index order, which is the order
// of the global slots at run time; a class declares its scope's names the same
// way between its begin and end. A function's entry is the position of its first
// instruction, not generated yet: the operand is written as all ones and filled
// in when that instruction is generated. Functions and methods take their records
// in source order, which is the order in which this walk meets them.
void Parser::generate_header(CodeBuffer& code) {
    std::size_t next_import = 0;
    std::size_t next_class = 0;
    std::size_t next_function = 0;

    const auto declare_function_entry = [&](std::string_view name) {
        const Function& function = *functions_.at(next_function++);
        fill_in_position(static_cast<std::uint32_t>(code.size()), function.first_instruction);
        code.emit_declare_function(CodeBuffer::unresolved_offset, name, header_line);
    };

    const Scope& global = global_scope();
    for (int index = 0; index < global.size(); ++index) {
        const std::string_view name = global.name(index);
        switch (global.kind_of(index)) {
            case import_declaration: code.emit_declare_import(imports_.at(next_import++), header_line); break;
            case function_declaration: declare_function_entry(name); break;
            case class_declaration: {
                const Scope& members = *classes_.at(next_class++)->scope;
                code.emit_begin_class(name, header_line);
                for (int member = 0; member < members.size(); ++member) {
                    if (members.kind_of(member) == function_declaration) {
                        declare_function_entry(members.name(member));
                    } else {
                        code.emit_declare_variable(members.name(member), header_line);
                    }
                }
                code.emit_end_class(header_line);
                break;
            }
            default: code.emit_declare_variable(name, header_line); break;
        }
    }
    code.emit_return(header_line);
}

void Parser::fill_in_position(std::uint32_t offset, int target) {
    // A function record names an instruction that must exist, as a jump target does.
    if (target < 0 || target >= instruction_count())
        throw std::out_of_range("Instruction " + std::to_string(target) + " does not exist");
    pending_positions_.push_back({offset, target});
}

// Every instruction has been generated, so every waiting operand gets its
// position.
void Parser::write_pending_positions(CodeBuffer& code) {
    const auto position = [this](int index) { return static_cast<std::uint32_t>(position_of(index)); };
    for (const PendingPosition& pending : pending_positions_) code.write_u32_at(pending.offset + 1, position(pending.target));
    pending_positions_.clear();
}

// Generation stops at the first error, which is added to the errors without the
// repeat check of `report`.
bool Parser::generate(CodeBuffer& code) {
    std::string error;
    int index = 0;
    try {
        // The header holds an instruction per global name and class member, and a return.
        std::size_t header_instructions = static_cast<std::size_t>(global_scope().size()) + 1;
        for (const auto& record : classes_) header_instructions += static_cast<std::size_t>(record->scope->size()) + 1;
        code.reserve_for(header_instructions + instructions_.size());
        generate_header(code);
        positions_.assign(instructions_.size(), -1);
        // Forward jumps wait for their targets too: jumps are about one instruction in ten.
        pending_positions_.reserve(pending_positions_.size() + instructions_.size() / 10);
        for (; index < instruction_count(); ++index) {
            // Kept before the instruction generates, so that a jump to itself
            // finds it.
            const auto offset = static_cast<std::uint32_t>(code.size());
            positions_[static_cast<std::size_t>(index)] = static_cast<int>(offset);
            with_made_arguments(index, [&](auto made_class, const auto&... arguments) {
                using Made = typename decltype(made_class)::type;
                Made made(arguments...);
                made.generate(code, *this, index);
                // A forward jump's operand, one byte past its opcode, waits as a
                // function entry's does.
                if constexpr (std::is_same_v<Made, ImGotoCond>) {
                    if (made.jumps_forward(index)) pending_positions_.push_back({offset, made.target});
                }
            });
        }
        write_pending_positions(code);
        return true;
    } catch (const GeneratorError& failure) {
        error = file_name() + ": " + failure.what();
    } catch (const ParserError& failure) {
        const int line = instruction_line(index);
        error = file_name();
        if (line >= 0) error += "(" + std::to_string(line) + ")";
        error += std::string(": ") + failure.what();
    }
    if (!errors_.empty()) errors_ += '\n';
    errors_ += error;
    ++error_count_;
    return false;
}

}  // namespace ost::script
