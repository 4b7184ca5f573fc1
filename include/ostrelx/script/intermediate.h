#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrelx/script/parser.h"

// The intermediate instructions that the parser appends while it parses. Each
// knows its operands in source terms (names, scopes, instruction indices), prints
// itself as one line of assembly text, and generates its bytes once the whole
// source is known: names are resolved and jump targets become code offsets only
// then, in instruction order.
namespace ost::script {

class Parser::ImInstruction {
public:
    ImInstruction() = default;
    ImInstruction(const ImInstruction&) = delete;
    ImInstruction& operator=(const ImInstruction&) = delete;
    virtual ~ImInstruction() = default;

    virtual ImBinOp* as_bin_op() { return nullptr; }
    virtual ImUnOp* as_un_op() { return nullptr; }
    virtual ImCommand* as_command() { return nullptr; }
    virtual ImConstNumber* as_const_number() { return nullptr; }
    virtual ImConstString* as_const_string() { return nullptr; }
    virtual ImConstBoolean* as_const_boolean() { return nullptr; }
    virtual ImIDRef* as_id_ref() { return nullptr; }
    virtual ImValue* as_value() { return nullptr; }
    virtual ImMember* as_member() { return nullptr; }
    virtual ImCall* as_call() { return nullptr; }
    virtual ImGotoCond* as_goto_cond() { return nullptr; }
    virtual ImResizeLocal* as_resize_local() { return nullptr; }

    // Writes the instruction's assembly line (an empty one for the base).
    virtual void print(std::ostream& out) const;
    // The same on standard output.
    void print() const;

    // Appends the instruction's bytes (none for the base); `index` is its place in
    // the parser's instruction list, which gives its source line. The parser keeps
    // where each instruction begins, and writes an operand that waits for a later
    // instruction's position once every instruction is generated.
    virtual void generate(CodeBuffer& code, const Parser& parser, int index);

protected:
    static int line_of(const Parser& parser, int index) { return parser.instruction_line(index); }
};

// Arithmetic (op 0 to 4: add, sub, mul, div, mod) and comparisons (5 to 10: lt,
// le, eq, ge, gt, ne). The operand types are kept but do not change the code.
class Parser::ImBinOp : public ImInstruction {
public:
    ImBinOp(int left_type, int right_type, int op) : left_type(left_type), right_type(right_type), op(op) {}
    ImBinOp* as_bin_op() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    int left_type;
    int right_type;
    int op;
};

// Unary minus (op 0).
class Parser::ImUnOp : public ImInstruction {
public:
    ImUnOp(int operand_type, int op) : operand_type(operand_type), op(op) {}
    ImUnOp* as_un_op() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    int operand_type;
    int op;
};

// A command without operands (Parser::CommandCode).
class Parser::ImCommand : public ImInstruction {
public:
    explicit ImCommand(int code) : code(code) {}
    ImCommand* as_command() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    int code;
};

class Parser::ImConstNumber : public ImInstruction {
public:
    explicit ImConstNumber(float value) : value(value) {}
    ImConstNumber* as_const_number() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    float value;
};

// The text is not copied: it must outlive the instruction. The parser keeps its
// instructions with their texts and names as numbers of its own texts, and makes
// them whole with those. The same holds for the names below.
class Parser::ImConstString : public ImInstruction {
public:
    explicit ImConstString(std::string_view text) : text(text) {}
    ImConstString* as_const_string() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    std::string_view text;
};

class Parser::ImConstBoolean : public ImInstruction {
public:
    explicit ImConstBoolean(bool value) : value(value) {}
    ImConstBoolean* as_const_boolean() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    bool value;
};

// A member of the value on the stack; "number", "string" and "boolean" are the
// conversions.
class Parser::ImMember : public ImInstruction {
public:
    explicit ImMember(std::string_view name) : name(name) {}
    ImMember* as_member() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    std::string_view name;
};

// Where a name lives: a local found through the function and block scopes
// (outward from the scope an instruction was made in, as far as it had been
// declared then), else a member of the enclosing class, else a global. Class
// members and globals are looked up at generation, so they may be declared later
// in the source than their use.
struct NameLocation {
    enum Where { local, class_member, global, not_found };
    Where where = not_found;
    // The local slot, the member index or the global index.
    int index = -1;
    // The declaration kind, for class members and globals.
    int kind = 0;
};

// The first scope outward from `scope` that declares `name`, walking only through
// function and block scopes: how many scopes out it lies and the name's index among
// its declarations; both -1 when none does.
struct LocalName {
    int levels = -1;
    int index = -1;
};
LocalName find_local(const Parser::Scope& scope, std::string_view name);
// A local is looked for `levels` scopes out (none when negative); `local_index`,
// when not negative, is its index there as find_local gave it, which spares the
// search.
NameLocation locate_name(const Parser::Scope& scope, int levels, std::string_view name, int local_index = -1);
// The locals in scope: the scope's declarations and those of the enclosing
// function and block scopes (0 for a scope of another kind).
int local_count(const Parser::Scope& scope);

// A reference to a named variable: what an assignment goes to.
class Parser::ImIDRef : public ImInstruction {
public:
    ImIDRef(std::string_view name, const Scope& scope) : ImIDRef(name, scope, find_local(scope, name)) {}
    // With the levels found before: -1 for no local.
    ImIDRef(std::string_view name, const Scope& scope, int levels, int local_index = -1)
        : levels(levels), local_index(local_index), name(name), scope(&scope) {}
    ImIDRef(std::string_view name, const Scope& scope, LocalName local)
        : ImIDRef(name, scope, local.levels, local.index) {}
    ImIDRef* as_id_ref() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    int levels;
    // The name's index in the scope that declares it, -1 when not known.
    int local_index;
    std::string_view name;
    const Scope* scope;
};

// The value of a named variable.
class Parser::ImValue : public ImInstruction {
public:
    ImValue(std::string_view name, const Scope& scope) : ImValue(name, scope, find_local(scope, name)) {}
    // With the levels found before: -1 for no local.
    ImValue(std::string_view name, const Scope& scope, int levels, int local_index = -1)
        : levels(levels), local_index(local_index), name(name), scope(&scope) {}
    ImValue(std::string_view name, const Scope& scope, LocalName local)
        : ImValue(name, scope, local.levels, local.index) {}
    ImValue* as_value() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    int levels;
    // The name's index in the scope that declares it, -1 when not known.
    int local_index;
    std::string_view name;
    const Scope* scope;
};

// Sizes the frame to the locals of a scope; generates nothing when the scope adds
// no locals over its parent.
class Parser::ImResizeLocal : public ImInstruction {
public:
    explicit ImResizeLocal(const Scope& scope) : scope(&scope) {}
    ImResizeLocal* as_resize_local() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    const Scope* scope;
};

// A function's first instruction: sizes the frame to its parameters.
class Parser::ImResizeParameters : public ImInstruction {
public:
    explicit ImResizeParameters(const Function& function) : function(&function) {}
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    const Function* function;
};

class Parser::ImCall : public ImInstruction {
public:
    explicit ImCall(int argument_count) : argument_count(argument_count) {}
    ImCall* as_call() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;

    int argument_count;
};

// A jump to the instruction at index `target` (-1 while unresolved), by kind
// (Parser::JumpKind). A forward jump is generated with an all-ones offset, which
// the parser replaces once its target is generated.
class Parser::ImGotoCond : public ImInstruction {
public:
    ImGotoCond(int target, int kind) : target(target), kind(kind) {}
    ImGotoCond* as_goto_cond() override { return this; }
    void print(std::ostream& out) const override;
    void generate(CodeBuffer& code, const Parser& parser, int index) override;
    // Whether the jump was generated ahead of its target.
    bool jumps_forward(int index) const;

    int target;
    int kind;
};

// The instruction at an index of the parser's list, made from the form the list
// keeps it in; it lives as long as this object.
class Parser::MadeInstruction {
public:
    MadeInstruction(const Parser& parser, int index);
    MadeInstruction(const MadeInstruction&) = delete;
    MadeInstruction& operator=(const MadeInstruction&) = delete;

    ImInstruction& operator*() const { return *instruction_; }
    ImInstruction* operator->() const { return instruction_; }

private:
    std::variant<std::monostate, ImBinOp, ImUnOp, ImCommand, ImConstNumber, ImConstString, ImConstBoolean, ImMember,
                 ImIDRef, ImValue, ImResizeLocal, ImResizeParameters, ImCall, ImGotoCond>
        made_;
    ImInstruction* instruction_ = nullptr;
};

// The parser's instruction list in order, each instruction made as it is reached.
class Parser::InstructionRange {
public:
    class Iterator {
    public:
        Iterator(const Parser& parser, int index) : parser_(&parser), index_(index) {}
        MadeInstruction operator*() const { return MadeInstruction(*parser_, index_); }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

    private:
        const Parser* parser_;
        int index_;
    };

    explicit InstructionRange(const Parser& parser) : parser_(&parser) {}
    Iterator begin() const { return {*parser_, 0}; }
    Iterator end() const { return {*parser_, parser_->instruction_count()}; }
    std::size_t size() const { return static_cast<std::size_t>(parser_->instruction_count()); }
    bool empty() const { return size() == 0; }

private:
    const Parser* parser_;
};

inline Parser::InstructionRange Parser::instructions() const { return InstructionRange(*this); }

// One switch serves every use of a stored instruction: MadeInstruction keeps the
// instruction it makes, generation makes it where it is used, so the call of its
// `generate` needs neither the variant nor a virtual dispatch.
template <class Make>
void Parser::with_made_arguments(int index, Make&& make) const {
    const StoredInstruction& stored = this->stored(index);
    const auto text = [this](std::int32_t id) { return texts_.text(static_cast<std::uint32_t>(id)); };
    const auto scope = [this](std::int32_t place) -> const Scope& {
        return *scope_places_[static_cast<std::size_t>(place)];
    };
    const int levels = stored.local ? 0 : -1;
    const int first = stored.first;
    const int second = stored.second;
    const int third = stored.third;
    switch (stored.kind) {
        case StoredKind::bin_op: make(std::type_identity<ImBinOp>{}, first, second, third); return;
        case StoredKind::un_op: make(std::type_identity<ImUnOp>{}, first, third); return;
        case StoredKind::command: make(std::type_identity<ImCommand>{}, first); return;
        case StoredKind::const_number: make(std::type_identity<ImConstNumber>{}, std::bit_cast<float>(first)); return;
        case StoredKind::const_string: make(std::type_identity<ImConstString>{}, text(first)); return;
        case StoredKind::const_boolean: make(std::type_identity<ImConstBoolean>{}, first != 0); return;
        case StoredKind::member: make(std::type_identity<ImMember>{}, text(first)); return;
        // A local's index in its scope is kept in `third`, -1 when it is not known.
        case StoredKind::id_ref:
            make(std::type_identity<ImIDRef>{}, text(first), scope(second), levels, third);
            return;
        case StoredKind::value:
            make(std::type_identity<ImValue>{}, text(first), scope(second), levels, third);
            return;
        case StoredKind::resize_local: make(std::type_identity<ImResizeLocal>{}, scope(first)); return;
        case StoredKind::resize_parameters:
            make(std::type_identity<ImResizeParameters>{}, std::as_const(*functions_[static_cast<std::size_t>(first)]));
            return;
        case StoredKind::call: make(std::type_identity<ImCall>{}, first); return;
        case StoredKind::goto_cond: make(std::type_identity<ImGotoCond>{}, first, second); return;
    }
    throw std::logic_error("A stored instruction of no known kind");
}

}  // namespace ost::script
