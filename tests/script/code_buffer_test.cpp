/*
 * Checks the bytes CodeBuffer writes for script instructions and the line table it keeps with one
 * entry per code byte. Each test fills a fresh buffer through the emit_* methods, then compares
 * code() with hand-traced bytes or lines() with the line expected at each offset. An instruction
 * is a one-byte opcode followed by operands. Numbers and offsets are little-endian, and names and
 * texts are zero-terminated and padded. Branch and entry offsets can be patched later with
 * write_u32_at. Emits that fail throw GeneratorError, and the tests also pin what a failed emit
 * leaves behind in the code and the lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/code_buffer.h"

namespace {

using ost::script::CodeBuffer;
using ost::script::GeneratorError;
using Bytes = std::vector<std::uint8_t>;
using Emit = std::function<void(CodeBuffer&)>;

// Only GeneratorError is caught, so any other exception escapes and fails the test. When nothing
// is thrown, "(no error)" is returned, so a missing throw shows up as a mismatched message.
std::string generator_error_text(CodeBuffer& buffer, const Emit& emit) {
    try {
        emit(buffer);
    } catch (const GeneratorError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(CodeBuffer, EachAppendOperationWritesItsOpcode) {
    struct Case {
        int opcode;
        Emit emit;
    };
    // Each entry pairs the opcode value expected in the first byte with the call that emits it,
    // using minimal operands.
    const std::vector<Case> cases = {
        {0, [](CodeBuffer& b) { b.emit_return(1); }},
        {1, [](CodeBuffer& b) { b.emit_declare_import("a.b", 1); }},
        {2, [](CodeBuffer& b) { b.emit_declare_variable("x", 1); }},
        {3, [](CodeBuffer& b) { b.emit_declare_function(0, "f", 1); }},
        {4, [](CodeBuffer& b) { b.emit_begin_class("C", 1); }},
        {5, [](CodeBuffer& b) { b.emit_end_class(1); }},
        {6, [](CodeBuffer& b) { b.emit_push_number(1.0f, 1); }},
        {7, [](CodeBuffer& b) { b.emit_push_string("s", 1); }},
        {8, [](CodeBuffer& b) { b.emit_push_true(1); }},
        {9, [](CodeBuffer& b) { b.emit_push_false(1); }},
        {10, [](CodeBuffer& b) { b.emit_push_void(1); }},
        {11, [](CodeBuffer& b) { b.emit_push_this(1); }},
        {12, [](CodeBuffer& b) { b.emit_push_global(0, 1); }},
        {13, [](CodeBuffer& b) { b.emit_push_global_reference(0, 1); }},
        {14, [](CodeBuffer& b) { b.emit_push_member(0, 1); }},
        {15, [](CodeBuffer& b) { b.emit_push_member_reference(0, 1); }},
        {16, [](CodeBuffer& b) { b.emit_push_local(0, 1); }},
        {17, [](CodeBuffer& b) { b.emit_push_local_reference(0, 1); }},
        {18, [](CodeBuffer& b) { b.emit_cnv_number(1); }},
        {19, [](CodeBuffer& b) { b.emit_cnv_string(1); }},
        {20, [](CodeBuffer& b) { b.emit_cnv_boolean(1); }},
        {21, [](CodeBuffer& b) { b.emit_pop(1); }},
        {22, [](CodeBuffer& b) { b.emit_add(1); }},
        {23, [](CodeBuffer& b) { b.emit_sub(1); }},
        {24, [](CodeBuffer& b) { b.emit_mul(1); }},
        {25, [](CodeBuffer& b) { b.emit_div(1); }},
        {26, [](CodeBuffer& b) { b.emit_mod(1); }},
        {27, [](CodeBuffer& b) { b.emit_negate(1); }},
        {33, [](CodeBuffer& b) { b.emit_lt(1); }},
        {34, [](CodeBuffer& b) { b.emit_le(1); }},
        {35, [](CodeBuffer& b) { b.emit_eq(1); }},
        {36, [](CodeBuffer& b) { b.emit_ge(1); }},
        {37, [](CodeBuffer& b) { b.emit_gt(1); }},
        {38, [](CodeBuffer& b) { b.emit_ne(1); }},
        {39, [](CodeBuffer& b) { b.emit_resize_local(0, 1); }},
        {40, [](CodeBuffer& b) { b.emit_assign(1); }},
        {41, [](CodeBuffer& b) { b.emit_bra(0, 1); }},
        {42, [](CodeBuffer& b) { b.emit_brif(0, 1); }},
        {43, [](CodeBuffer& b) { b.emit_brifn(0, 1); }},
        {44, [](CodeBuffer& b) { b.emit_member("m", 1); }},
        {45, [](CodeBuffer& b) { b.emit_call(0, 1); }},
        {46, [](CodeBuffer& b) { b.emit_param(1); }},
        {47, [](CodeBuffer& b) { b.emit_deref(1); }},
    };
    for (const Case& c : cases) {
        // A fresh buffer per case means no earlier instruction shifts the opcode away from offset
        // 0.
        CodeBuffer buffer;
        c.emit(buffer);
        ASSERT_FALSE(buffer.code().empty());
        EXPECT_EQ(buffer.code()[0], c.opcode);
    }
}

TEST(CodeBuffer, OperandEncodings) {
    // Worked values: 1.0f is 0x3F800000, stored as 00 00 80 3F, and -2.5f is 0xC0200000. The
    // global 0x1234 takes two bytes, 34 12. The function header holds the u32 entry 11, then "f"
    // padded to five bytes.
    const std::vector<std::pair<Emit, Bytes>> cases = {
        {[](CodeBuffer& b) { b.emit_push_number(1.0f, 1); }, {6, 0x00, 0x00, 0x80, 0x3F}},
        {[](CodeBuffer& b) { b.emit_push_number(-2.5f, 1); }, {6, 0x00, 0x00, 0x20, 0xC0}},
        {[](CodeBuffer& b) { b.emit_push_global(0x1234, 1); }, {12, 0x34, 0x12}},
        {[](CodeBuffer& b) { b.emit_push_global_reference(65535, 1); }, {13, 0xFF, 0xFF}},
        {[](CodeBuffer& b) { b.emit_push_local(255, 1); }, {16, 0xFF}},
        {[](CodeBuffer& b) { b.emit_call(3, 1); }, {45, 3}},
        {[](CodeBuffer& b) { b.emit_bra(0x01020318, 1); }, {41, 0x18, 0x03, 0x02, 0x01}},
        {[](CodeBuffer& b) { b.emit_brifn(CodeBuffer::unresolved_offset, 1); }, {43, 0xFF, 0xFF, 0xFF, 0xFF}},
        {[](CodeBuffer& b) { b.emit_declare_function(11, "f", 0); }, {3, 11, 0, 0, 0, 'f', 0, 0, 0, 0}},
        {[](CodeBuffer& b) { b.emit_declare_import("a.b.c", 0); }, {1, 'a', '.', 'b', '.', 'c', 0}},
        // A text operand stops at the text's first zero byte.
        {[](CodeBuffer& b) { b.emit_push_string(std::string("ab\0cd", 5), 1); }, {7, 'a', 'b', 0, 0, 0}},
        {[](CodeBuffer& b) { b.emit_push_string("", 1); }, {7, 0, 0, 0, 0, 0}},
    };
    for (const auto& [emit, bytes] : cases) {
        CodeBuffer buffer;
        emit(buffer);
        EXPECT_EQ(buffer.code(), bytes);
    }
}

TEST(CodeBuffer, NameOperandsTakeAtLeastFiveBytes) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"a", 5}, {"abc", 5}, {"abcd", 5}, {"abcde", 6}, {"abcdefghij", 11},
    };
    // The operand is the name plus its terminator, never shorter than five bytes. So "abcd" takes
    // 4+1=5, "abcde" takes 6 and a ten-letter name takes 11. The bytes past the name are all zero.
    for (const auto& [name, operand_size] : cases) {
        CodeBuffer buffer;
        buffer.emit_member(name, 1);
        // size() counts the opcode byte too, hence the added 1.
        ASSERT_EQ(buffer.size(), 1 + operand_size) << name;
        const Bytes operand(buffer.code().begin() + 1, buffer.code().end());
        Bytes expected(name.begin(), name.end());
        expected.resize(operand_size, 0);
        EXPECT_EQ(operand, expected) << name;
    }
}

TEST(CodeBuffer, OperandLimits) {
    struct Case {
        std::function<void(CodeBuffer&, int)> emit;
        int largest;
        std::string message;
    };
    const std::string locals = "More than 256 local variables not supported";
    const std::vector<Case> cases = {
        {[](CodeBuffer& b, int v) { b.emit_push_local(v, 1); }, 255, locals},
        {[](CodeBuffer& b, int v) { b.emit_push_local_reference(v, 1); }, 255, locals},
        {[](CodeBuffer& b, int v) { b.emit_resize_local(v, 1); }, 255, locals},
        {[](CodeBuffer& b, int v) { b.emit_push_member(v, 1); }, 255, "More than 256 class members not supported"},
        {[](CodeBuffer& b, int v) { b.emit_push_member_reference(v, 1); }, 255,
         "More than 256 class members not supported"},
        {[](CodeBuffer& b, int v) { b.emit_call(v, 1); }, 255, "More than 256 parameters not supported"},
        // The global index is a u16; its message has always spoken of locals.
        {[](CodeBuffer& b, int v) { b.emit_push_global(v, 1); }, 65535,
         "More than 65536 local variables not supported"},
        {[](CodeBuffer& b, int v) { b.emit_push_global_reference(v, 1); }, 65535,
         "More than 65536 local variables not supported"},
    };
    // The largest allowed value must succeed, and one more must throw the listed message.
    for (const Case& c : cases) {
        CodeBuffer buffer;
        c.emit(buffer, c.largest);
        // The size and opcode are taken after the good emit, so the check after the failure can
        // count exactly one added byte.
        const std::size_t good_size = buffer.size();
        const std::uint8_t opcode = buffer.code()[0];
        // For example, push_local(255) gives {16, 0xFF}, size 2. Then push_local(256) throws but
        // leaves size 3, with 16 as the last byte.
        EXPECT_EQ(generator_error_text(buffer, [&](CodeBuffer& b) { c.emit(b, c.largest + 1); }), c.message);
        // What came before stays, and so does the failing instruction's opcode byte,
        // with its line record.
        ASSERT_EQ(buffer.size(), good_size + 1) << c.message;
        EXPECT_EQ(buffer.code().back(), opcode);
        // Even after a failure, lines() still has one entry per code byte.
        EXPECT_EQ(buffer.lines().size(), buffer.size());
        EXPECT_EQ(buffer.lines().back(), 1);
    }
}

TEST(CodeBuffer, NamesTooLongToResolveInPlaceAreRefused) {
    // The interpreter keeps a resolved name operand's length in one byte.
    const std::string longest(CodeBuffer::max_name_length, 'n');
    const std::string too_long = longest + "n";
    const std::vector<std::function<void(CodeBuffer&, const std::string&)>> emits = {
        [](CodeBuffer& b, const std::string& n) { b.emit_declare_import(n, 0); },
        [](CodeBuffer& b, const std::string& n) { b.emit_declare_variable(n, 0); },
        [](CodeBuffer& b, const std::string& n) { b.emit_declare_function(0, n, 0); },
        [](CodeBuffer& b, const std::string& n) { b.emit_begin_class(n, 0); },
        [](CodeBuffer& b, const std::string& n) { b.emit_member(n, 3); },
    };
    for (const auto& emit : emits) {
        CodeBuffer buffer;
        // The longest accepted name still ends in its terminator. The size bound allows 1 opcode
        // byte, 4 bytes for declare_function's entry, and the name with its zero.
        emit(buffer, longest);
        EXPECT_EQ(buffer.code()[buffer.size() - 1], 0);
        EXPECT_LE(buffer.size(), 1u + 4u + 255u);
        // One character more is refused, with a message that speaks of 254 characters.
        EXPECT_EQ(generator_error_text(buffer, [&](CodeBuffer& b) { emit(b, too_long); }),
                  "Names of more than 254 characters not supported");
        EXPECT_EQ(buffer.lines().size(), buffer.size());
    }
    // String constants are measured when they run, never rewritten: no limit.
    CodeBuffer buffer;
    // A 1000-character text takes 1001 bytes with its zero, and no padding is added.
    buffer.emit_push_string(std::string(1000, 's'), 1);
    EXPECT_EQ(buffer.size(), 1u + 1001u);
}

TEST(CodeBuffer, FunctionWithItsHeaderAndLineTable) {
    // f() { return 1; }: the header declares f at an entry patched once the body
    // is placed; the return jumps over the push void to the final return.
    CodeBuffer buffer;
    // The header takes 10 bytes: the opcode, an entry of FF FF FF FF to be patched, and "f" padded
    // to five bytes.
    buffer.emit_declare_function(CodeBuffer::unresolved_offset, "f", 0);
    buffer.emit_return(0);
    // return(0) sits at offset 10, so the body starts at 11.
    const auto entry = static_cast<std::uint32_t>(buffer.size());
    // Line -1 here makes even this instruction's first byte record -1.
    buffer.emit_resize_local(0, -1);
    buffer.emit_push_number(1.0f, 1);
    // The bra opcode lands at 18, so its offset operand occupies 19..22.
    const std::size_t jump = buffer.size();
    buffer.emit_bra(CodeBuffer::unresolved_offset, 1);
    buffer.emit_push_void(1);
    // After the five-byte bra and the one-byte push void, the final return is at 24.
    const auto final_return = static_cast<std::uint32_t>(buffer.size());
    buffer.emit_return(1);
    // This writes 11 (0x0B) into bytes 1..4, and the next line writes 24 (0x18) into bytes 19..22.
    // Both patches only become possible once the later offsets are known.
    buffer.write_u32_at(1, entry);
    buffer.write_u32_at(jump + 1, final_return);

    const Bytes code = {3,    0x0B, 0,    0,    0,    'f',  0,    0, 0, 0, 0, 0x27, 0, 6,
                        0x00, 0x00, 0x80, 0x3F, 0x29, 0x18, 0x00, 0, 0, 0x0A, 0};
    EXPECT_EQ(buffer.code(), code);
    // Each instruction's first byte carries its line and operand bytes carry -1. Offset 11 reads
    // -1 because resize_local was given -1.
    const std::vector<int> lines = {0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,  -1, -1,
                                    1,  -1, -1, -1, -1, 1,  -1, -1, -1, -1, 1,  1};
    EXPECT_EQ(buffer.lines(), lines);
}

TEST(CodeBuffer, PatchOutsideTheCodeIsRefused) {
    CodeBuffer buffer;
    // Five bytes: opcode 41 and a four-byte offset at 1..4.
    buffer.emit_bra(0, 1);
    EXPECT_NO_THROW(buffer.write_u32_at(1, 7));
    // A write at offset 2 would touch bytes 2..5, one past the last index, 4.
    EXPECT_THROW(buffer.write_u32_at(2, 7), std::out_of_range);
    // Here offset plus four wraps around in size_t, and the write must still be refused.
    EXPECT_THROW(buffer.write_u32_at(SIZE_MAX - 1, 7), std::out_of_range);
    // The refused writes changed nothing, and only the accepted 7 remains.
    EXPECT_EQ(buffer.code(), (Bytes{41, 7, 0, 0, 0}));
}

TEST(CodeBuffer, LinesAreTheSameWholeInSlicesAndPerInstruction) {
    // Forty instructions, three to a line with some lines repeated and one -1, so
    // the code spans several words of instruction starts; one of them is a text
    // longer than such a word.
    CodeBuffer buffer;
    std::vector<int> expected;
    std::vector<std::pair<std::size_t, int>> expected_starts;
    for (int i = 0; i < 40; ++i) {
        // (i/3)%5 gives 0,0,0,1,1,1,… and repeats after fifteen instructions, so the same line
        // appears in separate runs.
        const int line = i == 20 ? -1 : (i / 3) % 5;
        expected_starts.emplace_back(buffer.size(), line);
        if (i == 30) {
            // This text takes 1 + 151 bytes, against five bytes for each number.
            buffer.emit_push_string(std::string(150, 't'), line);
        } else {
            buffer.emit_push_number(static_cast<float>(i), line);
        }
        expected.push_back(line);
        // Operand bytes are padded with -1 until expected is as long as the code.
        expected.insert(expected.end(), buffer.size() - expected.size(), -1);
    }
    EXPECT_EQ(buffer.lines(), expected);

    for (const std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
        // Every window that lies fully inside the code is tried, at lengths 1, 7 and 64.
        for (std::size_t first = 0; first + length <= expected.size(); ++first) {
            // The slice is prefilled with 99, so any entry fill_lines fails to write breaks the
            // compare.
            std::vector<int> slice(length, 99);
            buffer.fill_lines(first, slice);
            EXPECT_EQ(slice, std::vector<int>(expected.begin() + static_cast<std::ptrdiff_t>(first),
                                              expected.begin() + static_cast<std::ptrdiff_t>(first + length)))
                << first << " +" << length;
        }
    }
    std::vector<int> past_the_end(2);
    // A start one before the end with length 2 reaches past the code.
    EXPECT_THROW(buffer.fill_lines(expected.size() - 1, past_the_end), std::out_of_range);

    std::vector<std::pair<std::size_t, int>> starts;
    // Instruction 20 is reported with line -1, so starts are listed whatever their line.
    buffer.for_each_instruction_line([&](std::size_t offset, int line) { starts.emplace_back(offset, line); });
    EXPECT_EQ(starts, expected_starts);

    // More code after the lines were asked for is seen the next time.
    buffer.emit_return(7);
    // A return is one byte, so exactly one entry is added.
    expected.push_back(7);
    EXPECT_EQ(buffer.lines(), expected);
}

}  // namespace
