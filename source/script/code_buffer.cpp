/*
 * Builds bytecode one instruction at a time. Each emit_ method goes through `begin`, which appends
 * the opcode byte, sets that offset's bit in the start bitmap `starts_`, and adds to
 * `line_changes_` only when the source line differs from the last one recorded; operands follow in
 * little-endian order. Per-byte lines are never stored while emitting: `fill_lines` rebuilds them
 * from the start bits and the line changes, and `lines` caches the whole expansion. `write_u32_at`
 * patches a four-byte operand in place once its value is known.
 */
#include "ostrelx/script/code_buffer.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace ost::script {
namespace {

// Operand limits are inclusive: 255 is written as one byte, and 256 throws the given message.
constexpr int max_u8_operand = 255;
constexpr int max_u16_operand = 65535;
// A name operand takes at least five bytes, zero terminator included, so "ab" is written as 'a',
// 'b', 0, 0, 0.
constexpr std::size_t min_name_operand = 5;

// The u16 operand is a global index; the message has always spoken of locals.
constexpr const char* too_many_globals = "More than 65536 local variables not supported";
constexpr const char* too_many_members = "More than 256 class members not supported";
constexpr const char* too_many_locals = "More than 256 local variables not supported";
constexpr const char* too_many_arguments = "More than 256 parameters not supported";
constexpr const char* name_too_long = "Names of more than 254 characters not supported";

// The characters of a name or text operand: up to the first zero byte.
std::string_view operand_text(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

// Tests `offset` against the size before subtracting, so `offset + 4` is never computed and cannot
// wrap. With 10 code bytes, offset 6 writes bytes 6 to 9, while offset 7 leaves 3 bytes and
// throws.
void CodeBuffer::write_u32_at(std::size_t offset, std::uint32_t value) {
    if (offset > code_.size() || code_.size() - offset < 4)
        throw std::out_of_range("Code offset " + std::to_string(offset) + " lies outside the code");
    for (int i = 0; i < 4; ++i) code_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Only reserves memory: an estimate that is too small or too large changes allocation, not output.
void CodeBuffer::reserve_for(std::size_t instructions) {
    // About four code bytes per instruction, and a new line every few instructions.
    constexpr std::size_t bytes_per_instruction = 4;
    constexpr std::size_t instructions_per_line = 4;
    const std::size_t bytes = code_.size() + instructions * bytes_per_instruction;
    code_.reserve(bytes);
    // One start word covers `bits_per_word` code bytes, plus one word for a partly filled last
    // word.
    starts_.reserve(bytes / bits_per_word + 1);
    line_changes_.reserve(line_changes_.size() + instructions / instructions_per_line + 1);
}

// Inline: every opcode's append starts here.
inline void CodeBuffer::begin(Opcode opcode, int line) {
    // The opcode's offset is its bit index in `starts_`: word `offset / bits_per_word`, bit
    // `offset % bits_per_word`.
    const std::size_t offset = code_.size();
    code_.push_back(static_cast<std::uint8_t>(opcode));
    // One instruction may span several words: a name operand is up to 260 bytes.
    if (offset / bits_per_word >= starts_.size()) starts_.resize(offset / bits_per_word + 1);
    starts_[offset / bits_per_word] |= StartWord{1} << (offset % bits_per_word);
    // A change is recorded only on a new line, so offsets in `line_changes_` strictly rise, which
    // the binary search in `line_change_at` relies on.
    if (line_changes_.empty() || line_changes_.back().line != line)
        line_changes_.push_back({static_cast<std::uint32_t>(offset), line});
}

// Returns the index of the last change at or before `offset`, and 0 when none is. With changes at
// offsets 0, 12 and 30, offset 20 gives an upper bound at index 2, so the result is 1.
std::size_t CodeBuffer::line_change_at(std::size_t offset) const {
    const auto after = std::upper_bound(line_changes_.begin(), line_changes_.end(), offset,
                                        [](std::size_t at, const LineChange& change) { return at < change.offset; });
    return after == line_changes_.begin() ? 0 : static_cast<std::size_t>(after - line_changes_.begin()) - 1;
}

void CodeBuffer::fill_lines(std::size_t first, std::span<int> lines) const {
    // Uses the same overflow-safe ordering as `write_u32_at`. An empty span at `first ==
    // code_.size()` is accepted.
    if (first > code_.size() || code_.size() - first < lines.size())
        throw std::out_of_range("Code lines " + std::to_string(first) + " to " + std::to_string(first + lines.size()) +
                                " lie outside the code");
    // Most bytes are operand bytes: all are -1 first, then the starts found word by
    // word in the start bits get their lines.
    std::fill(lines.begin(), lines.end(), -1);
    const std::size_t end = first + lines.size();
    std::size_t change = line_change_at(first);
    for (std::size_t word = first / bits_per_word; word < starts_.size() && word * bits_per_word < end; ++word) {
        StartWord bits = starts_[word];
        // Only the bits of this slice: none below `first`, none at or past `end`.
        if (word == first / bits_per_word) bits &= ~StartWord{0} << (first % bits_per_word);
        // This branch runs only when `end` is not a multiple of `bits_per_word`, so the shift is
        // never zero and keeps exactly the bits below `end`.
        if ((word + 1) * bits_per_word > end) bits &= ~(~StartWord{0} << (end % bits_per_word));
        // `bits &= bits - 1` drops the lowest set bit, and `countr_zero` gives that bit's
        // position, so each start in the slice is visited once in rising order.
        for (; bits != 0; bits &= bits - 1) {
            const std::size_t offset = word * bits_per_word + static_cast<std::size_t>(std::countr_zero(bits));
            while (change + 1 < line_changes_.size() && line_changes_[change + 1].offset <= offset) ++change;
            lines[offset - first] = line_changes_[change].line;
        }
    }
}

// Each set start bit is one emitted instruction.
std::size_t CodeBuffer::instruction_count() const {
    std::size_t count = 0;
    for (const StartWord bits : starts_) count += static_cast<std::size_t>(std::popcount(bits));
    return count;
}

const std::vector<int>& CodeBuffer::lines() const {
    // The cache is rebuilt whenever its size differs from the code's. `write_u32_at` keeps the
    // size the same, but it only rewrites operand bytes, whose lines stay -1.
    if (expanded_lines_.size() != code_.size()) {
        expanded_lines_.resize(code_.size());
        fill_lines(0, expanded_lines_);
    }
    return expanded_lines_;
}

void CodeBuffer::append_u8(std::uint8_t value) { code_.push_back(value); }

// Low byte first: 0x1234 is written as 0x34, then 0x12.
void CodeBuffer::append_u16(std::uint16_t value) {
    code_.push_back(static_cast<std::uint8_t>(value));
    code_.push_back(static_cast<std::uint8_t>(value >> 8));
}

void CodeBuffer::append_u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) code_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Writes the float's IEEE bit pattern, not a converted integer value.
void CodeBuffer::append_f32(float value) { append_u32(std::bit_cast<std::uint32_t>(value)); }

void CodeBuffer::write_name(std::string_view text) {
    // Anything from the first zero byte on is dropped, so "ab\0cd" is written as the name "ab".
    const std::string_view characters = operand_text(text);
    code_.insert(code_.end(), characters.begin(), characters.end());
    code_.push_back(0);
    // Pads to the five-byte minimum. An empty name becomes five zero bytes, while "abcdef" takes
    // seven bytes and gets no padding.
    for (std::size_t length = characters.size() + 1; length < min_name_operand; ++length) code_.push_back(0);
}

void CodeBuffer::emit_plain(Opcode opcode, int line) {
    begin(opcode, line);
}

void CodeBuffer::emit_u8_operand(Opcode opcode, int value, const char* limit_message, int line) {
    begin(opcode, line);
    // The check runs after `begin`, so when it throws, the opcode byte and its start bit are
    // already in the buffer.
    if (value > max_u8_operand) throw GeneratorError(limit_message);
    append_u8(static_cast<std::uint8_t>(value));
}

void CodeBuffer::emit_u16_operand(Opcode opcode, int value, const char* limit_message, int line) {
    begin(opcode, line);
    if (value > max_u16_operand) throw GeneratorError(limit_message);
    append_u16(static_cast<std::uint16_t>(value));
}

void CodeBuffer::emit_u32_operand(Opcode opcode, std::uint32_t value, int line) {
    begin(opcode, line);
    append_u32(value);
}

void CodeBuffer::emit_name_operand(Opcode opcode, std::string_view name, int line) {
    begin(opcode, line);
    // The limit counts the same characters that `write_name` writes, that is, those before the
    // first zero byte.
    if (operand_text(name).size() > max_name_length) throw GeneratorError(name_too_long);
    write_name(name);
}

void CodeBuffer::emit_return(int line) { emit_plain(Opcode::return_, line); }
void CodeBuffer::emit_declare_import(std::string_view dotted_name, int line) {
    emit_name_operand(Opcode::declare_import, dotted_name, line);
}
void CodeBuffer::emit_declare_variable(std::string_view name, int line) {
    emit_name_operand(Opcode::declare_variable, name, line);
}
void CodeBuffer::emit_declare_function(std::uint32_t entry_offset, std::string_view name, int line) {
    begin(Opcode::declare_function, line);
    // The name is checked before any operand byte is appended, so a failure leaves no entry offset
    // without its name.
    if (operand_text(name).size() > max_name_length) throw GeneratorError(name_too_long);
    // The entry offset comes first, then the name, so the name starts five bytes past the opcode.
    append_u32(entry_offset);
    write_name(name);
}
void CodeBuffer::emit_begin_class(std::string_view name, int line) { emit_name_operand(Opcode::begin_class, name, line); }
void CodeBuffer::emit_end_class(int line) { emit_plain(Opcode::end_class, line); }

void CodeBuffer::emit_push_number(float value, int line) {
    begin(Opcode::push_number, line);
    append_f32(value);
}
// A text operand is measured each time it runs and never rewritten, so its
// length has no limit.
void CodeBuffer::emit_push_string(std::string_view text, int line) {
    begin(Opcode::push_string, line);
    write_name(text);
}
void CodeBuffer::emit_push_true(int line) { emit_plain(Opcode::push_true, line); }
void CodeBuffer::emit_push_false(int line) { emit_plain(Opcode::push_false, line); }
void CodeBuffer::emit_push_void(int line) { emit_plain(Opcode::push_void, line); }
void CodeBuffer::emit_push_this(int line) { emit_plain(Opcode::push_this, line); }

void CodeBuffer::emit_push_global(int index, int line) {
    // The operand is a two-byte index, so indices 0 to 65535 are accepted.
    emit_u16_operand(Opcode::push_global, index, too_many_globals, line);
}
void CodeBuffer::emit_push_global_reference(int index, int line) {
    emit_u16_operand(Opcode::push_global_reference, index, too_many_globals, line);
}
void CodeBuffer::emit_push_member(int index, int line) {
    emit_u8_operand(Opcode::push_member, index, too_many_members, line);
}
void CodeBuffer::emit_push_member_reference(int index, int line) {
    emit_u8_operand(Opcode::push_member_reference, index, too_many_members, line);
}
void CodeBuffer::emit_push_local(int slot, int line) { emit_u8_operand(Opcode::push_local, slot, too_many_locals, line); }
void CodeBuffer::emit_push_local_reference(int slot, int line) {
    emit_u8_operand(Opcode::push_local_reference, slot, too_many_locals, line);
}

void CodeBuffer::emit_cnv_number(int line) { emit_plain(Opcode::cnv_number, line); }
void CodeBuffer::emit_cnv_string(int line) { emit_plain(Opcode::cnv_string, line); }
void CodeBuffer::emit_cnv_boolean(int line) { emit_plain(Opcode::cnv_boolean, line); }
void CodeBuffer::emit_pop(int line) { emit_plain(Opcode::pop, line); }
void CodeBuffer::emit_add(int line) { emit_plain(Opcode::add, line); }
void CodeBuffer::emit_sub(int line) { emit_plain(Opcode::sub, line); }
void CodeBuffer::emit_mul(int line) { emit_plain(Opcode::mul, line); }
void CodeBuffer::emit_div(int line) { emit_plain(Opcode::div, line); }
void CodeBuffer::emit_mod(int line) { emit_plain(Opcode::mod, line); }
void CodeBuffer::emit_negate(int line) { emit_plain(Opcode::negate, line); }
void CodeBuffer::emit_lt(int line) { emit_plain(Opcode::lt, line); }
void CodeBuffer::emit_le(int line) { emit_plain(Opcode::le, line); }
void CodeBuffer::emit_eq(int line) { emit_plain(Opcode::eq, line); }
void CodeBuffer::emit_ge(int line) { emit_plain(Opcode::ge, line); }
void CodeBuffer::emit_gt(int line) { emit_plain(Opcode::gt, line); }
void CodeBuffer::emit_ne(int line) { emit_plain(Opcode::ne, line); }

void CodeBuffer::emit_resize_local(int count, int line) {
    // Shares the local-variable limit, so a frame size above 255 throws.
    emit_u8_operand(Opcode::resize_local, count, too_many_locals, line);
}
void CodeBuffer::emit_assign(int line) { emit_plain(Opcode::assign, line); }
// The target is written exactly as given, as a four-byte code offset. A placeholder written here
// can later be replaced through `write_u32_at` at one byte past the opcode.
void CodeBuffer::emit_bra(std::uint32_t target, int line) { emit_u32_operand(Opcode::bra, target, line); }
void CodeBuffer::emit_brif(std::uint32_t target, int line) { emit_u32_operand(Opcode::brif, target, line); }
void CodeBuffer::emit_brifn(std::uint32_t target, int line) { emit_u32_operand(Opcode::brifn, target, line); }
void CodeBuffer::emit_member(std::string_view name, int line) { emit_name_operand(Opcode::member, name, line); }
void CodeBuffer::emit_call(int argument_count, int line) {
    emit_u8_operand(Opcode::call, argument_count, too_many_arguments, line);
}
void CodeBuffer::emit_param(int line) { emit_plain(Opcode::param, line); }
void CodeBuffer::emit_deref(int line) { emit_plain(Opcode::deref, line); }

}  // namespace ost::script
