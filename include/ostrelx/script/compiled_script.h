#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ost {
class Archive;
}

// The compiled-script file (".qxe"): the byte code of one script source and,
// optionally, a debug block that gives the source line of every code byte.
//
//   0   "QXE" and a zero byte
//   4   u32 N, the number of code bytes
//   8   u32 debug offset: 16 + N raised to a multiple of 4, or 0 without debug block
//   12  u32 reserved (written as 0, ignored when read)
//   16  the N code bytes
// and when the debug offset is not 0, from that offset on:
//       u32 debug version 0, the source name and a zero byte, N signed 32-bit lines
//
// All numbers are little-endian.
namespace ost::script {

// The address of a code byte to the source line of the instruction that starts
// there. Only lines above 0 are kept, so header instructions and operand bytes
// have no entry.
//
// A program has an entry for most of its instructions, so the entries lie in one
// sorted array rather than a node each: they are added in code order, and a
// lookup is a binary search. It reads as an ordered map from address to line.
class LineTable {
public:
    using key_type = const std::uint8_t*;
    using mapped_type = int;
    using value_type = std::pair<key_type, mapped_type>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    LineTable() = default;
    LineTable(std::initializer_list<value_type> entries);

    // Room for `count` entries, so that a table built in one go is allocated once.
    void reserve(size_type count) { entries_.reserve(count); }
    // Adds the entry unless the address has one already, as a map would; an
    // address past the last entry's is simply appended, inline, as a table built
    // in code order has every entry appended.
    void emplace(key_type address, mapped_type line) {
        if (entries_.empty() || entries_.back().first < address) {
            entries_.emplace_back(address, line);
        } else {
            emplace_in_order(address, line);
        }
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const_iterator find(key_type address) const;
    const_iterator lower_bound(key_type address) const;
    const_iterator upper_bound(key_type address) const;
    // The line of the instruction at `address`; raises std::out_of_range without one.
    mapped_type at(key_type address) const;

    friend bool operator==(const LineTable&, const LineTable&) = default;

private:
    // An entry at or before the last one: it goes in its place, unless its address has one.
    void emplace_in_order(key_type address, mapped_type line);

    std::vector<value_type> entries_;
};

inline constexpr std::array<std::uint8_t, 4> compiled_script_magic{'Q', 'X', 'E', 0};
inline constexpr std::uint32_t compiled_script_header_size = 16;

// Where the debug block of a file with `code_size` code bytes starts: the first
// multiple of 4 at or after the end of the code.
constexpr std::uint64_t debug_block_offset(std::uint32_t code_size)
{
    return (static_cast<std::uint64_t>(code_size) + 19u) & ~std::uint64_t{3};
}

// The code and line table of a program read from a compiled file. The code array
// never moves, so the line table's keys stay valid as long as it lives.
struct LoadedCode {
    std::unique_ptr<std::uint8_t[]> code;
    std::uint32_t code_size = 0;
    // Null when the file had no usable debug block.
    std::unique_ptr<LineTable> line_table;
};

// Writes a compiled file into `archive` from its position on. `lines` holds one
// entry per code byte (a code buffer's line records). With `with_debug_block` the
// debug block follows the code, naming `source_name`. Raises std::invalid_argument
// when the line records do not match the code or the code is too large to be
// described by the header; archive errors pass through.
void write_compiled_script(Archive& archive, std::span<const std::uint8_t> code, std::span<const int> lines,
                           bool with_debug_block, std::string_view source_name);
// Fills `lines` with the line records of the code bytes from `first` on.
using LineSlices = std::function<void(std::size_t first, std::span<int> lines)>;
// The same, with the line records asked for a slice at a time, so that they never
// need to exist for the whole code at once.
void write_compiled_script(Archive& archive, std::span<const std::uint8_t> code, const LineSlices& lines,
                           bool with_debug_block, std::string_view source_name);

// Reads a compiled file from the start of `archive`. Nothing is used, and the
// result is empty, when the file is not a compiled script: a wrong magic, sizes
// that do not fit the file (checked before anything is allocated), a debug block
// that does not fit, or code that fails verify_compiled_code. A debug block whose
// version is not 0 is skipped: the code loads without a line table.
std::optional<LoadedCode> read_compiled_script(Archive& archive);

// Whether byte code can be run as it stands: the declaration header (opcodes 1 to
// 5, closed by opcode 0) comes first, with its class declarations properly closed;
// every instruction and operand lies inside the code, and name operands hold a
// name of 1 to 254 characters in its written (unresolved) form; header opcodes do
// not appear after the header. The code after the header splits into function
// bodies at the entry offsets that the header declares; each body ends in a
// return or an unconditional jump, so no run falls into the next body or off the
// end; each jump stays inside its body and lands on an instruction; a global index
// is below the number of globals the header makes, a member index below the
// member count of the class whose method holds it (plain functions have none), and
// a local slot below the largest frame size that its body sets.
bool verify_compiled_code(std::span<const std::uint8_t> code);
// The same check; when it passes, `body_instructions` (code size + 1 entries) marks
// the offset of every instruction after the header, where a run may start.
bool verify_compiled_code(std::span<const std::uint8_t> code, std::vector<bool>* body_instructions);

}  // namespace ost::script
