/*
 * Turns the parser's intermediate instructions into text and into bytecode: each kind prints one
 * assembly-like line and emits its operation into a CodeBuffer with the source line from line_of.
 * Both print and generate resolve names through locate_name. It uses the levels and index that
 * find_local recorded to reach a local slot, and otherwise tries the nearest class scope and then
 * the outermost scope's globals. Locals of nested function and block scopes share one frame, so a
 * slot number is the name's index plus every declaration of the enclosing local scopes. Jumps name
 * instruction indices, which parser.position_of turns into code offsets.
 */
#include "ostrelx/script/intermediate.h"

#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "ostrelx/script/code_buffer.h"

namespace ost::script {
namespace {

using Scope = Parser::Scope;

// Only function and block scopes own frame slots; any other scope kind ends the walks below.
bool holds_locals(const Scope& scope) {
    return scope.kind == Parser::scope_function || scope.kind == Parser::scope_block;
}

// The declarations of the function and block scopes that enclose `scope`.
int enclosing_locals(const Scope& scope) {
    int count = 0;
    // Stops at the first scope that holds no locals, so a class or global scope cuts the count.
    for (const Scope* outer = scope.parent; outer != nullptr && holds_locals(*outer); outer = outer->parent)
        count += outer->size();
    return count;
}

std::string id_not_found(std::string_view name) { return "Id not found \"" + std::string(name) + "\""; }

// The comment of a name's assembly line: "\t;local[1]", or with `reference`
// "\t;&local[1]"; "\t;error: x not found" when there is no such name.
void print_location(std::ostream& out, const NameLocation& location, std::string_view name, bool reference) {
    const char* const amp = reference ? "&" : "";
    switch (location.where) {
        case NameLocation::local: out << "\t;" << amp << "local[" << location.index << "]"; break;
        case NameLocation::class_member: out << "\t;" << amp << "class[" << location.index << "]"; break;
        case NameLocation::global: out << "\t;" << amp << "global[" << location.index << "]"; break;
        case NameLocation::not_found: out << "\t;error: " << name << " not found"; break;
    }
}

}  // namespace

// levels counts the scopes climbed: a name declared in the parent block gives levels 1. A name
// outside every local scope gives a default LocalName.
LocalName find_local(const Scope& scope, std::string_view name) {
    int levels = 0;
    for (const Scope* s = &scope; s != nullptr && holds_locals(*s); s = s->parent, ++levels) {
        if (const int index = s->index_of(name); index >= 0) return {levels, index};
    }
    return {};
}

NameLocation locate_name(const Scope& scope, int levels, std::string_view name, int local_index) {
    // With a negative levels the local lookup is skipped entirely.
    if (levels >= 0) {
        const Scope* declaring = &scope;
        // A walk that runs out of parents before climbing levels scopes falls through to the class
        // and global lookups.
        for (int i = 0; i < levels && declaring != nullptr; ++i) declaring = declaring->parent;
        if (declaring != nullptr) {
            // Declarations are only ever appended, so the index found once stays the name's.
            const bool index_known = local_index >= 0 && local_index < declaring->size();
            const int index = index_known ? local_index : declaring->index_of(name);
            // Flattening into the frame: index 1 in a block directly inside a function of 2 names
            // is slot 3. Locals always report object_declaration, so they are always assignable.
            if (index >= 0) return {NameLocation::local, index + enclosing_locals(*declaring), Parser::object_declaration};
        }
    }
    // Only the nearest class counts; then the globals.
    const Scope* global = &scope;
    bool class_seen = false;
    // When the loop ends, global holds the outermost scope, whichever kind it is.
    for (const Scope* s = &scope; s != nullptr; s = s->parent) {
        if (s->kind == Parser::scope_class && !class_seen) {
            class_seen = true;
            const int index = s->index_of(name);
            // Class members keep their own index, with no enclosing locals added.
            if (index >= 0) return {NameLocation::class_member, index, s->kind_of(index)};
        }
        global = s;
    }
    const int index = global->index_of(name);
    if (index >= 0) return {NameLocation::global, index, global->kind_of(index)};
    return {};
}

// For a block of 1 name directly in a function of 2 names with no local scope above it, this gives
// 3; a class scope gives 0.
int local_count(const Scope& scope) { return holds_locals(scope) ? scope.size() + enclosing_locals(scope) : 0; }

// ---- ImInstruction ----

void Parser::ImInstruction::print(std::ostream& out) const { out << '\n'; }

void Parser::ImInstruction::print() const { print(std::cout); }

// Instructions that generate nothing keep this default.
void Parser::ImInstruction::generate(CodeBuffer&, const Parser&, int) {}

// ---- ImBinOp, ImUnOp ----

namespace {
constexpr const char* bin_op_names[] = {"add", "sub", "mul", "div", "mod", "lt", "le", "eq", "ge", "gt", "ne"};
constexpr int bin_op_count = 11;
}  // namespace

void Parser::ImBinOp::print(std::ostream& out) const {
    // An op outside the table prints only the newline, and generate below emits nothing for it.
    if (op >= 0 && op < bin_op_count) out << '\t' << bin_op_names[op];
    out << '\n';
}

void Parser::ImBinOp::generate(CodeBuffer& code, const Parser& parser, int index) {
    const int line = line_of(parser, index);
    // Cases follow bin_op_names order, from 0 for add to 10 for ne.
    switch (op) {
        case 0: code.emit_add(line); break;
        case 1: code.emit_sub(line); break;
        case 2: code.emit_mul(line); break;
        case 3: code.emit_div(line); break;
        case 4: code.emit_mod(line); break;
        case 5: code.emit_lt(line); break;
        case 6: code.emit_le(line); break;
        case 7: code.emit_eq(line); break;
        case 8: code.emit_ge(line); break;
        case 9: code.emit_gt(line); break;
        case 10: code.emit_ne(line); break;
        default: break;
    }
}

void Parser::ImUnOp::print(std::ostream& out) const {
    // Only op 0, negation, prints or generates anything.
    if (op == 0) out << "\tnegate";
    out << '\n';
}

void Parser::ImUnOp::generate(CodeBuffer& code, const Parser& parser, int index) {
    if (op == 0) code.emit_negate(line_of(parser, index));
}

// ---- ImCommand ----

namespace {
constexpr const char* command_texts[] = {"deref",  "pop",        "swap",        "param",       "assign",      "return",
                                         "push\tvoid", "push\tthis", "cnv_number", "cnv_string", "cnv_boolean"};
constexpr int command_count = 11;
}  // namespace

void Parser::ImCommand::print(std::ostream& out) const {
    if (code >= 0 && code < command_count) out << '\t' << command_texts[code];
    out << '\n';
}

void Parser::ImCommand::generate(CodeBuffer& buffer, const Parser& parser, int index) {
    const int line = line_of(parser, index);
    switch (code) {
        case command_deref: buffer.emit_deref(line); break;
        case command_pop: buffer.emit_pop(line); break;
        case command_swap: break;  // nothing: no instruction swaps
        case command_param: buffer.emit_param(line); break;
        case command_assign: buffer.emit_assign(line); break;
        case command_return: buffer.emit_return(line); break;
        case command_push_void: buffer.emit_push_void(line); break;
        case command_push_this: buffer.emit_push_this(line); break;
        case command_to_number: buffer.emit_cnv_number(line); break;
        case command_to_string: buffer.emit_cnv_string(line); break;
        case command_to_boolean: buffer.emit_cnv_boolean(line); break;
        default: break;
    }
}

// ---- Constants ----

void Parser::ImConstNumber::print(std::ostream& out) const {
    // The default float format of a fresh stream, whatever `out` was set to.
    std::ostringstream number;
    // The classic locale also keeps the decimal point a '.' with no digit grouping.
    number.imbue(std::locale::classic());
    number << value;
    out << "\tpush\t" << number.str() << '\n';
}

void Parser::ImConstNumber::generate(CodeBuffer& code, const Parser& parser, int index) {
    code.emit_push_number(value, line_of(parser, index));
}

void Parser::ImConstString::print(std::ostream& out) const { out << "\tpush\t\"" << text << "\"\n"; }

void Parser::ImConstString::generate(CodeBuffer& code, const Parser& parser, int index) {
    code.emit_push_string(text, line_of(parser, index));
}

void Parser::ImConstBoolean::print(std::ostream& out) const { out << "\tpush\t" << (value ? "true" : "false") << '\n'; }

void Parser::ImConstBoolean::generate(CodeBuffer& code, const Parser& parser, int index) {
    if (value) {
        code.emit_push_true(line_of(parser, index));
    } else {
        code.emit_push_false(line_of(parser, index));
    }
}

// ---- ImMember ----

void Parser::ImMember::print(std::ostream& out) const { out << "\tmember\t\"" << name << "\"\n"; }

void Parser::ImMember::generate(CodeBuffer& code, const Parser& parser, int index) {
    const int line = line_of(parser, index);
    // These three names become conversions, so a member really named number, string or boolean is
    // never looked up by this instruction.
    if (name == "number") {
        code.emit_cnv_number(line);
    } else if (name == "string") {
        code.emit_cnv_string(line);
    } else if (name == "boolean") {
        code.emit_cnv_boolean(line);
    } else {
        code.emit_member(name, line);
    }
}

// ---- ImIDRef, ImValue ----

void Parser::ImIDRef::print(std::ostream& out) const {
    out << "\tpush\t&" << name;
    // Unlike generate, print marks an unknown name in its comment instead of throwing.
    print_location(out, locate_name(*scope, levels, name, local_index), name, true);
    out << '\n';
}

// Only objects can be assigned: a function, class or import pushes its value.
void Parser::ImIDRef::generate(CodeBuffer& code, const Parser& parser, int index) {
    const int line = line_of(parser, index);
    const NameLocation location = locate_name(*scope, levels, name, local_index);
    // Only object declarations get a reference; other class members and globals push their current
    // value.
    const bool assignable = location.kind == object_declaration;
    switch (location.where) {
        case NameLocation::local: code.emit_push_local_reference(location.index, line); break;
        case NameLocation::class_member:
            if (assignable) {
                code.emit_push_member_reference(location.index, line);
            } else {
                code.emit_push_member(location.index, line);
            }
            break;
        case NameLocation::global:
            if (assignable) {
                code.emit_push_global_reference(location.index, line);
            } else {
                code.emit_push_global(location.index, line);
            }
            break;
        // An unknown name stops generation with a ParserError.
        case NameLocation::not_found: throw ParserError(id_not_found(name));
    }
}

void Parser::ImValue::print(std::ostream& out) const {
    out << "\tpush\t" << name;
    print_location(out, locate_name(*scope, levels, name, local_index), name, false);
    out << '\n';
}

void Parser::ImValue::generate(CodeBuffer& code, const Parser& parser, int index) {
    const int line = line_of(parser, index);
    const NameLocation location = locate_name(*scope, levels, name, local_index);
    // Reading a value needs no kind check: every found location pushes its value.
    switch (location.where) {
        case NameLocation::local: code.emit_push_local(location.index, line); break;
        case NameLocation::class_member: code.emit_push_member(location.index, line); break;
        case NameLocation::global: code.emit_push_global(location.index, line); break;
        case NameLocation::not_found: throw ParserError(id_not_found(name));
    }
}

// ---- Frame sizes ----

void Parser::ImResizeLocal::print(std::ostream& out) const { out << "\tresize_local\t" << local_count(*scope) << '\n'; }

// Only a scope that adds locals over its parent resizes. On a block's closing
// this is the scope returned to, so a block closing into a function without
// parameters leaves the frame as it is: compiled files have always been written
// this way.
void Parser::ImResizeLocal::generate(CodeBuffer& code, const Parser& parser, int index) {
    // The parent's locals are the ones that enclose this scope: one walk counts both.
    const int parent_count = scope->parent != nullptr ? local_count(*scope->parent) : 0;
    // A block with 1 declaration in a function of 2 gives 3 over a parent_count of 2 and emits
    // resize_local 3; an empty block gives 2, not more than 2, and emits nothing.
    const int count = holds_locals(*scope) ? scope->size() + parent_count : 0;
    if (count > parent_count) code.emit_resize_local(count, line_of(parser, index));
}

void Parser::ImResizeParameters::print(std::ostream& out) const {
    out << "\tresize_parameters\t" << function->parameters.size() << '\n';
}

void Parser::ImResizeParameters::generate(CodeBuffer& code, const Parser& parser, int index) {
    // Sized by the parameter list alone, with no enclosing locals added.
    code.emit_resize_local(static_cast<int>(function->parameters.size()), line_of(parser, index));
}

// ---- ImCall, ImGotoCond ----

void Parser::ImCall::print(std::ostream& out) const { out << "\tcall\t" << argument_count << '\n'; }

void Parser::ImCall::generate(CodeBuffer& code, const Parser& parser, int index) {
    code.emit_call(argument_count, line_of(parser, index));
}

void Parser::ImGotoCond::print(std::ostream& out) const {
    switch (kind) {
        // The printed target is an instruction index, not a code offset.
        case jump_always: out << "\tbra\t" << target; break;
        case jump_if_true: out << "\tbrif\t" << target; break;
        case jump_if_false: out << "\tbrifn\t" << target; break;
        default: break;
    }
    out << '\n';
}

namespace {
// The kinds that generate a jump; a jump of another kind generates nothing.
bool is_jump_kind(int kind) { return kind >= Parser::jump_always && kind <= Parser::jump_if_false; }
}  // namespace

// A jump to itself or backward is not forward; neither is a non-jump kind, whatever its target.
bool Parser::ImGotoCond::jumps_forward(int index) const { return target > index && is_jump_kind(kind); }

// A backward jump gets its offset at once; a forward one is written as all ones
// and filled in once its target is generated.
void Parser::ImGotoCond::generate(CodeBuffer& code, const Parser& parser, int index) {
    // A negative target or a kind outside the three jumps emits nothing.
    if (target < 0 || !is_jump_kind(kind)) return;
    // A target at or past the end of the instruction list throws logic_error rather than
    // ParserError.
    if (target >= parser.instruction_count())
        throw std::logic_error("Jump to instruction " + std::to_string(target) + " past the end of the code");
    // A negative position means the target has no code offset yet.
    const int destination = parser.position_of(target);
    const std::uint32_t offset =
        destination >= 0 ? static_cast<std::uint32_t>(destination) : CodeBuffer::unresolved_offset;
    const int line = line_of(parser, index);
    switch (kind) {
        case jump_always: code.emit_bra(offset, line); break;
        case jump_if_true: code.emit_brif(offset, line); break;
        // Only jump_if_false reaches the default, since the other kinds returned above.
        default: code.emit_brifn(offset, line); break;
    }
}

}  // namespace ost::script
