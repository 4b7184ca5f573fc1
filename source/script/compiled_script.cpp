#include "ostrelx/script/compiled_script.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/code_buffer.h"
#include "ostrelx/utility/archive.h"

namespace ost::script {
namespace {

constexpr std::uint32_t debug_version = 0;
// The interpreter's name operands: at least five bytes, and a length that fits
// the one byte it is rewritten into.
constexpr std::size_t min_name_operand = 5;
constexpr std::size_t max_name_length = CodeBuffer::max_name_length;

// Little-endian. On a little-endian host it is one plain store: the debug block
// holds one such value for every byte of code.
void put_u32(std::uint8_t* bytes, std::uint32_t value)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, &value, sizeof value);
    } else {
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Appends each line as a u32; a little-endian host's ints are already those bytes,
// which go in as they are, without the room being cleared first.
void append_lines(std::vector<std::uint8_t>& out, std::span<const int> lines)
{
    if constexpr (std::endian::native == std::endian::little && sizeof(int) == 4) {
        const auto* const bytes = reinterpret_cast<const std::uint8_t*>(lines.data());
        out.insert(out.end(), bytes, bytes + lines.size_bytes());
    } else {
        const std::size_t at = out.size();
        out.resize(at + lines.size() * 4);
        for (std::size_t i = 0; i < lines.size(); ++i)
            put_u32(out.data() + at + 4 * i, static_cast<std::uint32_t>(lines[i]));
    }
}
std::uint32_t get_u32(const std::uint8_t* bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

// Reads exactly `count` bytes; false when the archive ends first.
bool read_exactly(Archive& archive, void* destination, std::uint32_t count)
{
    return archive.checked_read(destination, count) == count;
}

bool read_u32(Archive& archive, std::uint32_t& value)
{
    std::uint8_t bytes[4];
    if (!read_exactly(archive, bytes, 4)) return false;
    value = get_u32(bytes);
    return true;
}

// --- Verification -----------------------------------------------------------

bool is_header_opcode(std::uint8_t opcode)
{
    return opcode >= static_cast<std::uint8_t>(Opcode::declare_import) &&
           opcode <= static_cast<std::uint8_t>(Opcode::end_class);
}

bool is_jump(std::uint8_t opcode)
{
    return opcode == static_cast<std::uint8_t>(Opcode::bra) || opcode == static_cast<std::uint8_t>(Opcode::brif) ||
           opcode == static_cast<std::uint8_t>(Opcode::brifn);
}

// Decodes instruction extents over a code array.
class InstructionReader {
public:
    explicit InstructionReader(std::span<const std::uint8_t> code) : code_(code) {}

    // The size of the instruction at `offset`, opcode included; 0 when it does not
    // lie wholly inside the code or its name operand is not a written name.
    std::size_t size_at(std::size_t offset) const
    {
        if (offset >= code_.size()) return 0;
        const std::size_t operand = offset + 1;
        switch (static_cast<Opcode>(code_[offset])) {
        case Opcode::declare_import:
        case Opcode::declare_variable:
        case Opcode::begin_class:
        case Opcode::member:
            return with_operand(name_size(operand, false));
        case Opcode::declare_function: {
            // The entry offset, then the name.
            const std::size_t name = fits(operand, 4) ? name_size(operand + 4, false) : 0;
            return with_operand(name == 0 ? 0 : 4 + name);
        }
        case Opcode::push_string:
            return with_operand(name_size(operand, true));
        case Opcode::push_number:
        case Opcode::bra:
        case Opcode::brif:
        case Opcode::brifn:
            return fits(operand, 4) ? 5 : 0;
        case Opcode::push_global:
        case Opcode::push_global_reference:
            return fits(operand, 2) ? 3 : 0;
        case Opcode::push_member:
        case Opcode::push_member_reference:
        case Opcode::push_local:
        case Opcode::push_local_reference:
        case Opcode::resize_local:
        case Opcode::call:
            return fits(operand, 1) ? 2 : 0;
        default:
            // Everything else has no operand; opcodes above 47 are refused by the
            // interpreter when they run.
            return 1;
        }
    }

    std::uint8_t u8_at(std::size_t offset) const { return code_[offset]; }
    std::uint16_t u16_at(std::size_t offset) const
    {
        return static_cast<std::uint16_t>(code_[offset] | (code_[offset + 1] << 8));
    }
    std::uint32_t u32_at(std::size_t offset) const { return get_u32(code_.data() + offset); }

private:
    bool fits(std::size_t offset, std::size_t count) const
    {
        return offset <= code_.size() && code_.size() - offset >= count;
    }

    static std::size_t with_operand(std::size_t operand_size)
    {
        return operand_size == 0 ? 0 : 1 + operand_size;
    }

    // The bytes a name (or, with `text`, a string constant) occupies at `offset`:
    // its characters, a zero byte, and padding up to five bytes. 0 when it does not
    // fit, or when a name is empty, too long, or already in the interpreter's
    // resolved form (first byte 0), which a file never holds.
    std::size_t name_size(std::size_t offset, bool text) const
    {
        if (offset >= code_.size()) return 0;
        const auto begin = code_.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto terminator = std::find(begin, code_.end(), std::uint8_t{0});
        if (terminator == code_.end()) return 0;
        const std::size_t length = static_cast<std::size_t>(terminator - begin);
        if (!text && (length == 0 || length > max_name_length)) return 0;
        const std::size_t size = std::max(length + 1, min_name_operand);
        return fits(offset, size) ? size : 0;
    }

    std::span<const std::uint8_t> code_;
};

// What the declaration header declares.
struct HeaderSummary {
    std::size_t end = 0;  // offset just past its closing opcode 0
    std::uint32_t global_count = 0;
    // Code offset of each body to the number of members its code may address:
    // the member count of its class for a method, 0 for a plain function.
    std::map<std::uint32_t, std::uint32_t> member_limits;
};

bool read_header(const InstructionReader& reader, HeaderSummary& header)
{
    std::vector<std::uint32_t> class_member_counts;
    // Entry offset and the class it belongs to (-1 for a plain function).
    std::vector<std::pair<std::uint32_t, int>> entries;
    bool in_class = false;
    std::uint32_t members = 0;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t size = reader.size_at(offset);
        if (size == 0) return false;
        const auto opcode = static_cast<Opcode>(reader.u8_at(offset));
        switch (opcode) {
        case Opcode::return_:
            if (in_class) return false;
            header.end = offset + size;
            for (const auto& [entry, owner] : entries) {
                const std::uint32_t limit = owner < 0 ? 0 : class_member_counts[static_cast<std::size_t>(owner)];
                auto [position, inserted] = header.member_limits.emplace(entry, limit);
                if (!inserted) position->second = std::min(position->second, limit);
            }
            return true;
        case Opcode::declare_import:
            ++header.global_count;
            break;
        case Opcode::declare_variable:
            ++(in_class ? members : header.global_count);
            break;
        case Opcode::declare_function:
            entries.emplace_back(reader.u32_at(offset + 1),
                                 in_class ? static_cast<int>(class_member_counts.size()) : -1);
            ++(in_class ? members : header.global_count);
            break;
        case Opcode::begin_class:
            if (in_class) return false;
            in_class = true;
            members = 0;
            ++header.global_count;
            break;
        case Opcode::end_class:
            if (!in_class) return false;
            in_class = false;
            class_member_counts.push_back(members);
            break;
        default:
            return false;
        }
        offset += size;
    }
}

// Checks one function body, [begin, end) of the code.
bool verify_body(const InstructionReader& reader, const std::vector<bool>& starts, std::size_t begin,
                 std::size_t end, std::uint32_t global_count, std::uint32_t member_limit)
{
    std::uint32_t frame_size = 0;
    std::uint8_t last_opcode = 0;
    for (std::size_t offset = begin; offset < end; offset += reader.size_at(offset)) {
        last_opcode = reader.u8_at(offset);
        if (last_opcode == static_cast<std::uint8_t>(Opcode::resize_local))
            frame_size = std::max<std::uint32_t>(frame_size, reader.u8_at(offset + 1));
    }
    if (last_opcode != static_cast<std::uint8_t>(Opcode::return_) &&
        last_opcode != static_cast<std::uint8_t>(Opcode::bra))
        return false;

    for (std::size_t offset = begin; offset < end; offset += reader.size_at(offset)) {
        const std::uint8_t opcode = reader.u8_at(offset);
        if (is_header_opcode(opcode)) return false;
        if (is_jump(opcode)) {
            const std::uint32_t target = reader.u32_at(offset + 1);
            if (target < begin || target >= end || !starts[target]) return false;
            continue;
        }
        switch (static_cast<Opcode>(opcode)) {
        case Opcode::push_global:
        case Opcode::push_global_reference:
            if (reader.u16_at(offset + 1) >= global_count) return false;
            break;
        case Opcode::push_member:
        case Opcode::push_member_reference:
            if (reader.u8_at(offset + 1) >= member_limit) return false;
            break;
        case Opcode::push_local:
        case Opcode::push_local_reference:
            if (reader.u8_at(offset + 1) >= frame_size) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

}  // namespace

LineTable::LineTable(std::initializer_list<value_type> entries)
{
    for (const auto& [address, line] : entries) emplace(address, line);
}

void LineTable::emplace_in_order(key_type address, mapped_type line)
{
    const auto place = lower_bound(address);
    if (place != entries_.end() && place->first == address) return;
    entries_.emplace(place, address, line);
}

LineTable::const_iterator LineTable::lower_bound(key_type address) const
{
    return std::lower_bound(entries_.begin(), entries_.end(), address,
                            [](const value_type& entry, key_type key) { return entry.first < key; });
}

LineTable::const_iterator LineTable::upper_bound(key_type address) const
{
    return std::upper_bound(entries_.begin(), entries_.end(), address,
                            [](key_type key, const value_type& entry) { return key < entry.first; });
}

LineTable::const_iterator LineTable::find(key_type address) const
{
    const auto place = lower_bound(address);
    return place != entries_.end() && place->first == address ? place : entries_.end();
}

LineTable::mapped_type LineTable::at(key_type address) const
{
    const auto place = find(address);
    if (place == entries_.end()) throw std::out_of_range("Line table: no instruction starts at that address");
    return place->second;
}

void write_compiled_script(Archive& archive, std::span<const std::uint8_t> code, std::span<const int> lines,
                           bool with_debug_block, std::string_view source_name)
{
    if (lines.size() != code.size())
        throw std::invalid_argument("Compiled script: the line records do not match the code");
    const auto copy_lines = [lines](std::size_t first, std::span<int> slice) {
        std::copy_n(lines.begin() + static_cast<std::ptrdiff_t>(first), slice.size(), slice.begin());
    };
    write_compiled_script(archive, code, copy_lines, with_debug_block, source_name);
}

void write_compiled_script(Archive& archive, std::span<const std::uint8_t> code, const LineSlices& lines,
                           bool with_debug_block, std::string_view source_name)
{
    // The header's debug offset must be able to describe where the block starts.
    if (code.size() > std::numeric_limits<std::uint32_t>::max() - 19u)
        throw std::invalid_argument("Compiled script: the code is too large for the file format");
    const auto code_size = static_cast<std::uint32_t>(code.size());
    const std::uint64_t debug_offset = with_debug_block ? debug_block_offset(code_size) : 0;
    if (with_debug_block && source_name.size() > std::numeric_limits<std::uint32_t>::max() - 8u)
        throw std::invalid_argument("Compiled script: the source name is too long for the file format");

    // The header, the code, the start of the debug block and the first slice of line
    // entries go out in one write: a small script is one write in all.
    constexpr std::size_t slice = 4096;
    std::vector<std::uint8_t> out(compiled_script_header_size);
    // Room for all that goes out in the first write, taken once.
    out.reserve(with_debug_block ? debug_offset + 4 + source_name.size() + 1 + std::min(slice, code.size()) * 4
                                 : compiled_script_header_size + code.size());
    std::copy(compiled_script_magic.begin(), compiled_script_magic.end(), out.begin());
    put_u32(out.data() + 4, code_size);
    put_u32(out.data() + 8, static_cast<std::uint32_t>(debug_offset));
    put_u32(out.data() + 12, 0);  // reserved
    out.insert(out.end(), code.begin(), code.end());
    const auto write_out = [&archive, &out] {
        archive.checked_write(out.data(), static_cast<std::uint32_t>(out.size()));
        out.clear();
    };
    if (!with_debug_block) {
        write_out();
        return;
    }

    // Zero bytes up to the debug offset (the block starts on a multiple of 4), the
    // block's version and the source's name with its terminating zero.
    const std::uint64_t padding = debug_offset - compiled_script_header_size - code_size;
    const std::size_t debug_start = out.size();
    out.resize(debug_start + padding + 4 + source_name.size() + 1, 0);
    put_u32(out.data() + debug_start + padding, debug_version);
    std::copy(source_name.begin(), source_name.end(),
              out.begin() + static_cast<std::ptrdiff_t>(debug_start + padding + 4));

    // The line entries in slices, so a large program never has them all at once.
    // The slice's room is not cleared: `lines` fills every entry of it.
    const auto slice_lines = std::make_unique_for_overwrite<int[]>(std::min(slice, code.size()));
    for (std::size_t first = 0; first < code.size(); first += slice) {
        const std::span<int> lines_here(slice_lines.get(), std::min(slice, code.size() - first));
        lines(first, lines_here);
        append_lines(out, lines_here);
        write_out();
    }
    if (!out.empty()) write_out();
}

std::optional<LoadedCode> read_compiled_script(Archive& archive)
{
    const std::uint64_t file_size = archive.size();
    if (file_size < compiled_script_header_size) return std::nullopt;
    archive.set_position(0, Archive::from_start);

    std::array<std::uint8_t, 4> magic{};
    for (std::uint8_t& byte : magic) {
        if (!read_exactly(archive, &byte, 1)) return std::nullopt;
    }
    std::uint32_t code_size = 0;
    std::uint32_t debug_offset = 0;
    std::uint32_t reserved = 0;
    if (!read_u32(archive, code_size) || !read_u32(archive, debug_offset) || !read_u32(archive, reserved))
        return std::nullopt;
    if (magic != compiled_script_magic) return std::nullopt;

    // Every size is measured against the file before anything is allocated.
    const std::uint64_t code_end = compiled_script_header_size + static_cast<std::uint64_t>(code_size);
    if (code_end > file_size) return std::nullopt;
    if (debug_offset != 0 && (debug_offset < code_end || std::uint64_t{debug_offset} + 4 > file_size))
        return std::nullopt;

    LoadedCode loaded;
    loaded.code_size = code_size;
    loaded.code = std::make_unique<std::uint8_t[]>(code_size);
    if (!read_exactly(archive, loaded.code.get(), code_size)) return std::nullopt;
    if (!verify_compiled_code({loaded.code.get(), code_size})) return std::nullopt;
    if (debug_offset == 0) return loaded;

    archive.set_position(debug_offset, Archive::from_start);
    std::uint32_t version = 0;
    if (!read_u32(archive, version)) return std::nullopt;
    if (version != debug_version) return loaded;

    std::string source_name;  // kept in the file for people; loading does not need it
    archive.read_string(source_name);
    const std::uint64_t lines_start = archive.position();
    // The name must have ended with its zero byte, and the line entries must follow.
    if (lines_start != std::uint64_t{debug_offset} + 4 + source_name.size() + 1 ||
        file_size - lines_start < 4 * static_cast<std::uint64_t>(code_size))
        return std::nullopt;

    auto line_table = std::make_unique<LineTable>();
    constexpr std::uint32_t slice = 4096;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t first = 0; first < code_size; first += slice) {
        const std::uint32_t count = std::min(slice, code_size - first);
        bytes.resize(std::size_t{count} * 4);
        if (!read_exactly(archive, bytes.data(), count * 4)) return std::nullopt;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto line = static_cast<std::int32_t>(get_u32(bytes.data() + 4 * i));
            if (line > 0) line_table->emplace(loaded.code.get() + first + i, line);
        }
    }
    loaded.line_table = std::move(line_table);
    return loaded;
}

bool verify_compiled_code(std::span<const std::uint8_t> code) { return verify_compiled_code(code, nullptr); }

bool verify_compiled_code(std::span<const std::uint8_t> code, std::vector<bool>* body_instructions)
{
    const InstructionReader reader(code);
    HeaderSummary header;
    if (!read_header(reader, header)) return false;

    // Instruction starts after the header, decoded in one sweep.
    std::vector<bool> starts(code.size() + 1, false);
    for (std::size_t offset = header.end; offset < code.size();) {
        const std::size_t size = reader.size_at(offset);
        if (size == 0) return false;
        starts[offset] = true;
        offset += size;
    }

    // Bodies begin at the declared entries; code between the header and the first
    // entry (none is ever generated) is checked as a body of a plain function.
    std::map<std::uint32_t, std::uint32_t> bodies = header.member_limits;
    if (header.end < code.size()) bodies.emplace(static_cast<std::uint32_t>(header.end), 0);
    // Every entry is checked before any body: each one ends the body before it.
    for (const auto& [begin, member_limit] : bodies) {
        if (begin < header.end || begin >= code.size() || !starts[begin]) return false;
    }
    for (auto body = bodies.begin(); body != bodies.end(); ++body) {
        const std::size_t begin = body->first;
        const auto next = std::next(body);
        const std::size_t end = next == bodies.end() ? code.size() : next->first;
        if (!verify_body(reader, starts, begin, end, header.global_count, body->second)) return false;
    }
    if (body_instructions != nullptr) *body_instructions = std::move(starts);
    return true;
}

}  // namespace ost::script
