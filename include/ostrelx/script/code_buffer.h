#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/script/script_errors.h"

// The byte code of a compiled script as the compiler writes it: one append
// operation per opcode, each writing its opcode byte and operand and recording the
// source line of the instruction.
namespace ost::script {

// An operand beyond what its encoding can hold.
class GeneratorError : public QSBaseError {
public:
    using QSBaseError::QSBaseError;
};

// The one-byte opcodes. Opcodes 1 to 5 make up the declaration header; 28 to 32
// (plain number arithmetic) are understood by the interpreter but never generated.
enum class Opcode : std::uint8_t {
    return_ = 0,
    declare_import = 1,
    declare_variable = 2,
    declare_function = 3,
    begin_class = 4,
    end_class = 5,
    push_number = 6,
    push_string = 7,
    push_true = 8,
    push_false = 9,
    push_void = 10,
    push_this = 11,
    push_global = 12,
    push_global_reference = 13,
    push_member = 14,
    push_member_reference = 15,
    push_local = 16,
    push_local_reference = 17,
    cnv_number = 18,
    cnv_string = 19,
    cnv_boolean = 20,
    pop = 21,
    add = 22,
    sub = 23,
    mul = 24,
    div = 25,
    mod = 26,
    negate = 27,
    number_add = 28,
    number_sub = 29,
    number_mul = 30,
    number_div = 31,
    number_pop = 32,
    lt = 33,
    le = 34,
    eq = 35,
    ge = 36,
    gt = 37,
    ne = 38,
    resize_local = 39,
    assign = 40,
    bra = 41,
    brif = 42,
    brifn = 43,
    member = 44,
    call = 45,
    param = 46,
    deref = 47,
};

// The code bytes and, beside each, a source line: the line of the instruction
// that begins at that byte, -1 for the other bytes of an instruction, 0 for the
// first byte of a header instruction (the compiler passes 0 as their line).
//
// A program has about four code bytes per instruction and long runs of
// instructions on one line, so the buffer does not keep a line per byte: it marks
// the bytes where an instruction begins, one bit each, and keeps a line only where
// it changes from one instruction to the next. The per-byte lines are made from
// these when they are asked for, a slice at a time when written to a file.
//
// Operands are little-endian and unaligned. A name operand is the name's
// characters up to its first zero byte, a zero byte, and zero bytes up to at least
// five bytes in all: the interpreter rewrites it in place into an interned id and
// the operand's length, which therefore must fit one byte. Text operands are laid
// out alike but never rewritten.
//
// An operand beyond its limit raises GeneratorError once the opcode byte has been
// appended; the opcode byte keeps its line record, and the caller discards the
// buffer.
class CodeBuffer {
public:
    // The longest name a name operand can carry: its length byte holds the name,
    // its zero byte and nothing more than 255 bytes.
    static constexpr std::size_t max_name_length = 254;
    // A jump or entry operand that a later write_u32_at fills in.
    static constexpr std::uint32_t unresolved_offset = 0xFFFFFFFFu;

    CodeBuffer() = default;

    const std::vector<std::uint8_t>& code() const { return code_; }
    std::size_t size() const { return code_.size(); }
    // Makes room for about `instructions` more instructions of a typical program,
    // so that appending them seldom has the buffers grow.
    void reserve_for(std::size_t instructions);

    // The line of every code byte, made from the instruction starts and kept until
    // more code is appended. For readers that want them all at once; writers of
    // large programs take slices with `fill_lines`.
    const std::vector<int>& lines() const;
    // The lines of the code bytes from `first` on, as many as `lines` holds; the
    // slice must lie inside the code.
    void fill_lines(std::size_t first, std::span<int> lines) const;
    // How many instructions the code holds: a count of the start bits.
    std::size_t instruction_count() const;
    // Calls `visit(offset, line)` for every instruction, in code order.
    template <class Visit>
    void for_each_instruction_line(Visit&& visit) const;

    // Overwrites the four bytes at `offset` (a jump's or a function declaration's
    // operand, one byte past its opcode). Raises std::out_of_range when they do
    // not all lie inside the code.
    void write_u32_at(std::size_t offset, std::uint32_t value);

    // Opcodes 0 to 5: the return and the declaration header.
    void emit_return(int line);
    void emit_declare_import(std::string_view dotted_name, int line);
    void emit_declare_variable(std::string_view name, int line);
    void emit_declare_function(std::uint32_t entry_offset, std::string_view name, int line);
    void emit_begin_class(std::string_view name, int line);
    void emit_end_class(int line);

    // Opcodes 6 to 11: constants and the running method's object.
    void emit_push_number(float value, int line);
    void emit_push_string(std::string_view text, int line);
    void emit_push_true(int line);
    void emit_push_false(int line);
    void emit_push_void(int line);
    void emit_push_this(int line);

    // Opcodes 12 to 17: variables by index. The limits compare the index as a
    // signed int.
    void emit_push_global(int index, int line);
    void emit_push_global_reference(int index, int line);
    void emit_push_member(int index, int line);
    void emit_push_member_reference(int index, int line);
    void emit_push_local(int slot, int line);
    void emit_push_local_reference(int slot, int line);

    // Opcodes 18 to 27 and 33 to 38: conversions, arithmetic and comparisons.
    void emit_cnv_number(int line);
    void emit_cnv_string(int line);
    void emit_cnv_boolean(int line);
    void emit_pop(int line);
    void emit_add(int line);
    void emit_sub(int line);
    void emit_mul(int line);
    void emit_div(int line);
    void emit_mod(int line);
    void emit_negate(int line);
    void emit_lt(int line);
    void emit_le(int line);
    void emit_eq(int line);
    void emit_ge(int line);
    void emit_gt(int line);
    void emit_ne(int line);

    // Opcodes 39 to 47.
    void emit_resize_local(int count, int line);
    void emit_assign(int line);
    void emit_bra(std::uint32_t target, int line);
    void emit_brif(std::uint32_t target, int line);
    void emit_brifn(std::uint32_t target, int line);
    void emit_member(std::string_view name, int line);
    void emit_call(int argument_count, int line);
    void emit_param(int line);
    void emit_deref(int line);

private:
    // Appends the opcode byte and marks it as an instruction start on `line`;
    // the operand bytes that follow are not starts, which gives them line -1.
    void begin(Opcode opcode, int line);
    void emit_plain(Opcode opcode, int line);
    void emit_u8_operand(Opcode opcode, int value, const char* limit_message, int line);
    void emit_u16_operand(Opcode opcode, int value, const char* limit_message, int line);
    void emit_u32_operand(Opcode opcode, std::uint32_t value, int line);
    void emit_name_operand(Opcode opcode, std::string_view name, int line);

    void append_u8(std::uint8_t value);
    void append_u16(std::uint16_t value);
    void append_u32(std::uint32_t value);
    void append_f32(float value);
    // The text up to its first zero byte, a zero byte, and padding to five bytes.
    void write_name(std::string_view text);

    // Where the line changes: from the instruction at `offset` on, up to the next
    // change, every instruction is on `line`.
    struct LineChange {
        std::uint32_t offset;
        int line;
    };
    using StartWord = std::uint64_t;
    static constexpr std::size_t bits_per_word = 64;

    // The change in force at `offset`: the last one at or before it.
    std::size_t line_change_at(std::size_t offset) const;

    std::vector<std::uint8_t> code_;
    // Bit `offset % 64` of word `offset / 64` is set where an instruction begins.
    std::vector<StartWord> starts_;
    std::vector<LineChange> line_changes_;
    // What `lines` made last; empty until asked for.
    mutable std::vector<int> expanded_lines_;
};

template <class Visit>
void CodeBuffer::for_each_instruction_line(Visit&& visit) const {
    std::size_t change = 0;
    for (std::size_t word = 0; word < starts_.size(); ++word) {
        for (StartWord bits = starts_[word]; bits != 0; bits &= bits - 1) {
            const std::size_t offset = word * bits_per_word + static_cast<std::size_t>(std::countr_zero(bits));
            while (change + 1 < line_changes_.size() && line_changes_[change + 1].offset <= offset) ++change;
            visit(offset, line_changes_[change].line);
        }
    }
}

}  // namespace ost::script
