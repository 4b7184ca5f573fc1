// The compact form in which the parser keeps its instructions, and the
// instructions made whole from it. Names are kept as numbers of the parser's
// texts, scopes and functions as their places in the parser's lists.

#include <bit>
#include <cstdint>
#include <limits>

#include "ostrelx/script/intermediate.h"
#include "ostrelx/script/parser.h"

namespace ost::script {


Parser::StoredInstruction Parser::store(const ImBinOp& instruction) {
    // The operator is one of the eleven of ImBinOp.
    return {.first = instruction.left_type, .second = instruction.right_type,
            .third = static_cast<std::int16_t>(instruction.op), .kind = StoredKind::bin_op};
}

Parser::StoredInstruction Parser::store(const ImUnOp& instruction) {
    return {.first = instruction.operand_type, .third = static_cast<std::int16_t>(instruction.op),
            .kind = StoredKind::un_op};
}

Parser::StoredInstruction Parser::store(const ImCommand& instruction) { return {.first = instruction.code, .kind = StoredKind::command}; }

Parser::StoredInstruction Parser::store(const ImConstNumber& instruction) {
    return {.first = std::bit_cast<std::int32_t>(instruction.value), .kind = StoredKind::const_number};
}

Parser::StoredInstruction Parser::store(const ImConstString& instruction) {
    return {.first = static_cast<std::int32_t>(text_id(instruction.text)), .kind = StoredKind::const_string};
}

Parser::StoredInstruction Parser::store(const ImConstBoolean& instruction) {
    return {.first = instruction.value ? 1 : 0, .kind = StoredKind::const_boolean};
}

Parser::StoredInstruction Parser::store(const ImMember& instruction) {
    return {.first = static_cast<std::int32_t>(text_id(instruction.name)), .kind = StoredKind::member};
}

// A local name is kept with the scope that declares it, so the levels between
// need no room; any other name with the scope it was used in, where the search
// for a class member or a global starts.
// A local's index in its scope is kept when it fits; otherwise generation
// searches for it again.
Parser::StoredInstruction Parser::store_name(StoredKind kind, std::string_view name, const Scope& scope, int levels,
                                             int local_index) {
    const Scope* kept = &scope;
    for (int level = 0; level < levels; ++level) kept = kept->parent;
    const bool index_fits = levels >= 0 && local_index >= 0 && local_index <= std::numeric_limits<std::int16_t>::max();
    return {.first = static_cast<std::int32_t>(text_id(name)), .second = kept->index,
            .third = static_cast<std::int16_t>(index_fits ? local_index : -1), .kind = kind, .local = levels >= 0};
}

Parser::StoredInstruction Parser::store(const ImIDRef& instruction) {
    return store_name(StoredKind::id_ref, instruction.name, *instruction.scope, instruction.levels,
                      instruction.local_index);
}

Parser::StoredInstruction Parser::store(const ImValue& instruction) {
    return store_name(StoredKind::value, instruction.name, *instruction.scope, instruction.levels,
                      instruction.local_index);
}

Parser::StoredInstruction Parser::store(const ImResizeLocal& instruction) {
    return {.first = instruction.scope->index, .kind = StoredKind::resize_local};
}

Parser::StoredInstruction Parser::store(const ImResizeParameters& instruction) {
    return {.first = function_index(*instruction.function), .kind = StoredKind::resize_parameters};
}

// The function is the one declared last whenever its first instruction is made.
int Parser::function_index(const Function& function) const {
    for (auto record = functions_.rbegin(); record != functions_.rend(); ++record) {
        if (record->get() == &function) return static_cast<int>(functions_.rend() - record) - 1;
    }
    throw std::logic_error("Function " + function.name + " is not one of the parser's");
}

Parser::StoredInstruction Parser::store(const ImCall& instruction) { return {.first = instruction.argument_count, .kind = StoredKind::call}; }

Parser::StoredInstruction Parser::store(const ImGotoCond& instruction) {
    return {.first = instruction.target, .second = instruction.kind, .kind = StoredKind::goto_cond};
}

Parser::MadeInstruction::MadeInstruction(const Parser& parser, int index) {
    parser.with_made_arguments(index, [this](auto made_class, const auto&... arguments) {
        instruction_ = &made_.emplace<typename decltype(made_class)::type>(arguments...);
    });
}

}  // namespace ost::script
