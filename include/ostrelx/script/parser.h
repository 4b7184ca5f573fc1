#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrelx/script/scanner.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/text_table.h"

// The compiler of the script language: a table-driven parser that checks a
// source against the grammar and, while it parses, declares names in nested
// scopes and appends intermediate instructions; after a successful parse,
// `generate` turns the declarations and the instructions into byte code.
namespace ost::script {

class CodeBuffer;

// A name that code generation cannot find among the locals, the class members
// and the globals.
class ParserError : public QSBaseError {
public:
    using QSBaseError::QSBaseError;
};

class Parser {
public:
    // Static type codes of expressions.
    enum TypeCode : int {
        no_return = 0,  // a statement without a return statement
        boolean_type = 1,
        number_type = 2,
        object_type = 3,  // any other value, or one of undetermined type
        string_type = 4,
        void_type = 5,
        // No value was pushed: `a` collects the jumps taken when the condition
        // holds, `b` those taken when it does not.
        condition_type = 6,
    };

    // Declaration kinds.
    enum DeclarationKind : int {
        object_declaration = 1,  // a variable or a parameter
        function_declaration = 3,
        class_declaration = 4,
        import_declaration = 5,
    };

    // Scope kinds.
    enum ScopeKind : int {
        scope_global = 0,
        scope_class = 1,
        scope_function = 2,  // a function's parameters
        scope_block = 3,
    };

    // ImCommand codes.
    enum CommandCode : int {
        command_deref = 0,
        command_pop = 1,
        command_swap = 2,
        command_param = 3,
        command_assign = 4,
        command_return = 5,
        command_push_void = 6,
        command_push_this = 7,
        command_to_number = 8,
        command_to_string = 9,
        command_to_boolean = 10,
    };

    // ImGotoCond kinds.
    enum JumpKind : int {
        jump_always = 0,    // bra
        jump_if_true = 1,   // brif
        jump_if_false = 2,  // brifn
    };

    // The semantic value of every grammar symbol. It is copied bytewise on the
    // parse stack, so it holds no owning member: texts point into the parser's
    // string pool.
    struct ParseValue {
        // An expression's type code; a statement's return kind.
        int type;
        // A count, an instruction index or a label (a boolean literal's value in
        // its low byte).
        int a;
        // A second label.
        int b;
        // A number literal's value.
        float number;
        // An identifier's or a string's text.
        const char* text;
        // The value name of a `for (key, value in ...)` pair.
        const char* second_text;
    };

    struct Scope {
        Scope(int kind, Scope* parent, int index) : kind(kind), parent(parent), index(index) {}

        // The index of a name declared here, -1 when there is none.
        int index_of(std::string_view name) const;
        int size() const { return static_cast<int>(declarations.size()); }
        std::string_view name(int index) const { return declarations[static_cast<std::size_t>(index)].name; }
        int kind_of(int index) const { return declarations[static_cast<std::size_t>(index)].kind; }
        // Declares the name under the next index; false when it is declared here
        // already. The name's characters must live as long as the scope.
        bool declare(std::string_view name, int kind);

        struct Declaration {
            std::string_view name;
            int kind;
        };
        // In index order.
        std::vector<Declaration> declarations;
        // Most scopes declare a few names or none and are searched name by name;
        // one that declares many also keeps each name's index by name.
        std::unique_ptr<std::unordered_map<std::string_view, int>> index_by_name;
        int kind;
        Scope* parent;
        // The place in the parser's scope list.
        int index;
    };

    struct Parameter {
        std::string name;
        int kind;
    };

    // One function or method, in source order.
    struct Function {
        int first_instruction;  // its ImResizeParameters
        std::string name;
        std::vector<Parameter> parameters;
    };

    // One class, in source order.
    struct Class {
        int first_instruction;
        std::string name;
        Scope* scope;
    };

    class ImInstruction;
    class ImBinOp;
    class ImUnOp;
    class ImCommand;
    class ImConstNumber;
    class ImConstString;
    class ImConstBoolean;
    class ImMember;
    class ImIDRef;
    class ImValue;
    class ImResizeLocal;
    class ImResizeParameters;
    class ImCall;
    class ImGotoCond;
    // The list keeps instructions in a compact form; these make them whole again
    // (intermediate.h).
    class MadeInstruction;
    class InstructionRange;

    // A parser serves one source. The scanner is not owned and must outlive it.
    explicit Parser(Scanner& scanner);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Runs the grammar over the whole source; true when it accepted the source
    // and no error was reported. Runs once.
    bool parse();
    // Writes the parsed program into `code`: the declaration header, then every
    // instruction. False when an error was reported; what was appended before it
    // stays in `code` and is to be discarded.
    bool generate(CodeBuffer& code);

    // All reported messages, one a line.
    const std::string& errors() const { return errors_; }
    int error_count() const { return error_count_; }

    // The instruction list, each instruction made as the range is walked.
    InstructionRange instructions() const;
    // The line that was current when the instruction at `index` was appended.
    // Raises std::out_of_range for an index outside the list.
    // Inline: generating an instruction asks for its line.
    int instruction_line(int index) const { return stored(index).line; }
    // The code offset of the instruction at `index` once it is generated, -1
    // before. Raises std::out_of_range for an index outside the list.
    int position_of(int index) const;
    const Scope& global_scope() const { return scopes_.front(); }
    const std::vector<std::unique_ptr<Function>>& functions() const { return functions_; }
    const std::vector<std::unique_ptr<Class>>& classes() const { return classes_; }
    const std::vector<std::string>& imports() const { return imports_; }

    // ---- The operations below serve the grammar's actions. ----

    // Adds file name, "(line):" and the message.
    void report(int line, std::string_view message);
    // Adds file name, ":" and the message.
    void report(std::string_view message);

    // Hands the grammar its next token: its kind, value and position. A token that
    // the scanner rejects is reported and comes as SCAN_ERROR.
    int read_token(ParseValue& value, int& line, int& column);

    bool declare(int kind, std::string_view name);
    bool declare_parameter(std::string_view name);
    bool declare_function(std::string_view name);
    bool declare_class(std::string_view name);
    void open_scope(int kind);
    void close_scope();
    // The end of a class body: no longer in a class, and its scope closed.
    void leave_class();
    Scope& current_scope() { return *current_scope_; }
    bool in_class() const { return in_class_; }

    // The instruction count: the index of the next instruction appended.
    int instruction_count() const { return static_cast<int>(instructions_.size()); }
    void set_line(int line) { current_line_ = line; }
    // Makes an instruction and appends it with the current line.
    template <class Instruction, class... Arguments>
    void append_new(Arguments&&... arguments) {
        append(store(Instruction(std::forward<Arguments>(arguments)...)));
    }
    void append_command(int code);
    void append_id_ref(std::string_view name);
    void append_value(std::string_view name);
    void append_member(std::string_view name);
    void append_call(int argument_count);
    void append_bin_op(int left_type, int right_type, int op);
    void append_resize_local();

    // The parser's copy of the text, which lives as long as the parser; equal
    // texts share one copy.
    const char* intern(std::string_view text);
    // The same as a view: the text itself when it is one of the parser's texts.
    std::string_view pooled(std::string_view text);

    int new_label();
    void free_label(int label);
    void add_jump(int index, int label);
    int merge_labels(int label, int other);
    void resolve_label(int target, int label);
    void set_jump_target(int target, int index);
    // Appends a jump of that kind that goes wherever the label is resolved.
    void emit_jump(int kind, int label);

    // Turns a condition into a boolean value on the stack; other values stay.
    void make_value(ParseValue& value);
    // Turns a value into a condition (jumps to the labels `a` and `b`); a
    // condition stays. The type code is left as it was.
    void make_condition(ParseValue& value);
    // The return kind of two statements in a row.
    ParseValue combine_statements(const ParseValue& first, const ParseValue& second);

private:
    // An instruction as the list keeps it: which class it is, its line and up to
    // three operands, whose meaning the class gives (stored_instructions.cpp). A
    // source has about as many instructions as tokens, so they are kept small and
    // without an allocation or a table of pointers each.
    enum class StoredKind : std::uint8_t {
        bin_op,
        un_op,
        command,
        const_number,
        const_string,
        const_boolean,
        member,
        id_ref,
        value,
        resize_local,
        resize_parameters,
        call,
        goto_cond,
    };
    struct StoredInstruction {
        std::int32_t line = -1;
        std::int32_t first = 0;
        std::int32_t second = 0;
        std::int16_t third = 0;
        StoredKind kind = StoredKind::command;
        // An ImIDRef's or ImValue's name is a local of the scope `second`.
        bool local = false;
    };
    static bool is_stored_jump(const StoredInstruction& instruction) {
        return instruction.kind == StoredKind::goto_cond;
    }

    // Stored instructions in chunks of a fixed capacity, so that appending never
    // moves the earlier ones. A chunk's room is reserved, not filled: a small
    // source uses a fraction of its first chunk. Chunks are kept small (16 KiB):
    // with a larger first chunk, the memory of one small source's compile passed
    // the size at which the C library hands freed heap back to the system, and
    // compiling many sources gave it back and took it again for every one, a
    // costly unmapping each time.
    class InstructionList {
    public:
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        StoredInstruction& operator[](std::size_t index) { return chunks_[index / chunk_size][index % chunk_size]; }
        const StoredInstruction& operator[](std::size_t index) const {
            return chunks_[index / chunk_size][index % chunk_size];
        }
        // By value: the instruction comes in registers and goes straight into its
        // place. Callers have just put it together in parts (its line last); copied
        // whole from memory, it would wait for those parts to be written first.
        void push_back(StoredInstruction instruction) {
            if (size_ % chunk_size == 0) add_chunk();
            chunks_.back().push_back(instruction);
            ++size_;
        }

    private:
        static constexpr std::size_t chunk_size = 1024;
        void add_chunk();
        std::vector<std::vector<StoredInstruction>> chunks_;
        std::size_t size_ = 0;
    };

    // The stored form of each instruction class; MadeInstruction turns it back.
    StoredInstruction store(const ImBinOp& instruction);
    StoredInstruction store(const ImUnOp& instruction);
    StoredInstruction store(const ImCommand& instruction);
    StoredInstruction store(const ImConstNumber& instruction);
    StoredInstruction store(const ImConstString& instruction);
    StoredInstruction store(const ImConstBoolean& instruction);
    StoredInstruction store(const ImMember& instruction);
    StoredInstruction store(const ImIDRef& instruction);
    StoredInstruction store(const ImValue& instruction);
    StoredInstruction store(const ImResizeLocal& instruction);
    StoredInstruction store(const ImResizeParameters& instruction);
    StoredInstruction store(const ImCall& instruction);
    StoredInstruction store(const ImGotoCond& instruction);
    StoredInstruction store_name(StoredKind kind, std::string_view name, const Scope& scope, int levels,
                                 int local_index);
    // Hands `make` the class of the instruction at `index`, as a std::type_identity,
    // and the arguments that make it whole from its stored form (intermediate.h).
    template <class Make>
    void with_made_arguments(int index, Make&& make) const;
    int function_index(const Function& function) const;
    // Raises std::out_of_range for an index outside the list. Inline: generation
    // asks for every instruction more than once.
    const StoredInstruction& stored(int index) const {
        if (index < 0 || index >= instruction_count()) raise_no_instruction(index);
        return instructions_[static_cast<std::size_t>(index)];
    }
    [[noreturn]] static void raise_no_instruction(int index);
    std::uint32_t text_id(std::string_view text) { return texts_.add_kept(text); }

    void append(StoredInstruction instruction);
    // The token's text as the grammar keeps it, for as long as the parser lives.
    const char* token_text(const Scanner::Token& token);

    void add_error(std::string text);
    std::string file_name() const;
    void generate_header(CodeBuffer& code);
    // The code offset `offset` (of a function declaration) is to receive the
    // position of the instruction at index `target` once it is generated.
    void fill_in_position(std::uint32_t offset, int target);
    // Once every instruction is generated: the function entries and the forward
    // jumps get their targets' positions.
    void write_pending_positions(CodeBuffer& code);

    bool in_class_ = false;
    Scanner* scanner_;
    int token_column_ = 0;
    int token_line_ = 0;
    int error_count_ = 0;
    int current_line_ = -1;
    std::string errors_;
    std::string last_error_;
    TextTable texts_;
    // By token kind: the text of the operators and keywords, once each.
    std::array<const char*, Scanner::SCAN_ERROR + 1> shared_token_texts_{};
    // A deque: scopes stay where they are as more are opened, and a source's many
    // small scopes take a few blocks rather than an allocation each.
    std::deque<Scope> scopes_;
    // Each scope by its place, for generation, which asks for a scope by its place
    // for most instructions: a vector's index is cheaper than the deque's.
    std::vector<const Scope*> scope_places_;
    Scope* current_scope_ = nullptr;
    std::vector<std::string> imports_;
    std::vector<std::unique_ptr<Function>> functions_;
    std::vector<std::unique_ptr<Class>> classes_;
    // Per label, the indices of the jumps that go wherever it is resolved. Their
    // order does not matter, as resolving gives each the same target. Freed labels
    // are taken again and keep their room, so a source's labels stop allocating
    // once the deepest nesting has been met.
    std::vector<std::vector<int>> labels_;
    std::vector<int> free_labels_;
    int free_label_head_ = -1;
    InstructionList instructions_;
    // While generating and after: each instruction's code offset, -1 until it is generated.
    std::vector<int> positions_;
    // While generating: the offsets of function declarations and of jumps generated
    // ahead of their targets, and the instruction index whose position they take.
    struct PendingPosition {
        std::uint32_t offset;
        int target;
    };
    std::vector<PendingPosition> pending_positions_;
};

}  // namespace ost::script
