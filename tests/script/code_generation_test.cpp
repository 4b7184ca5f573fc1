#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/intermediate.h"
#include "ostrelx/script/parser.h"
#include "ostrelx/script/scanner.h"
#include "ostrelx/utility/archive.h"

namespace {

using ost::script::ArchiveScanner;
using ost::script::CodeBuffer;
using ost::script::Parser;

// A script source in memory, compiled as the run-time environment compiles a
// file: parsed, then generated into a code buffer.
class Compilation {
public:
    explicit Compilation(std::string text)
        : text_(std::move(text)),
          archive_("t.qsf",
                   std::make_unique<ost::ConstMemoryDataStore>(text_.data(), static_cast<std::uint32_t>(text_.size())), 0,
                   text_.size(), false),
          scanner_(archive_),
          parser_(scanner_) {
        parsed_ = parser_.parse();
        if (parsed_) generated_ = parser_.generate(code_);
    }

    bool parsed() const { return parsed_; }
    bool generated() const { return generated_; }
    const Parser& parser() const { return parser_; }
    const std::string& errors() const { return parser_.errors(); }
    const std::vector<std::uint8_t>& code() const { return code_.code(); }
    const std::vector<int>& lines() const { return code_.lines(); }

private:
    std::string text_;
    ost::Archive archive_;
    ArchiveScanner scanner_;
    Parser parser_;
    CodeBuffer code_;
    bool parsed_ = false;
    bool generated_ = false;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        text += digits;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// The bytes of a source that must compile, as hexadecimal text.
std::string code_of(const std::string& source) {
    const Compilation compiled(source);
    EXPECT_TRUE(compiled.parsed()) << source << "\n" << compiled.errors();
    EXPECT_TRUE(compiled.generated()) << source << "\n" << compiled.errors();
    EXPECT_EQ(compiled.lines().size(), compiled.code().size());
    return hex(compiled.code());
}

// Each function declaration of the header (opcode 3 with the u32 entry after it)
// must point at a resize_parameters instruction (opcode 39).
void expect_entries_point_at_functions(const std::vector<std::uint8_t>& code, std::size_t header_end) {
    std::size_t entries = 0;
    for (std::size_t at = 0; at < header_end; ++at) {
        if (code[at] != 3) continue;
        const std::uint32_t entry = code[at + 1] | code[at + 2] << 8 | code[at + 3] << 16 | code[at + 4] << 24;
        ASSERT_LT(entry, code.size());
        EXPECT_EQ(code[entry], 0x27) << "entry " << entry;
        ++entries;
    }
    EXPECT_GT(entries, 0u);
}

TEST(CodeGeneration, EmptySourceIsTheClosingReturnAlone) {
    const Compilation compiled("");
    EXPECT_TRUE(compiled.generated());
    EXPECT_EQ(compiled.code(), (std::vector<std::uint8_t>{0x00}));
    EXPECT_EQ(compiled.lines(), (std::vector<int>{0}));
}

TEST(CodeGeneration, FunctionReturningANumber) {
    const Compilation compiled("f() { return 1; }\n");
    ASSERT_TRUE(compiled.generated()) << compiled.errors();
    EXPECT_EQ(hex(compiled.code()),
              "03 0B 00 00 00 66 00 00 00 00 "  // function f, entry 11
              "00 "                             // end of the header
              "27 00 "                          // 11: resize_parameters 0
              "06 00 00 80 3F "                 // 13: push 1
              "29 18 00 00 00 "                 // 18: bra 24
              "0A "                             // 23: push void
              "00");                            // 24: return
    // Header bytes carry line 0; the first instruction precedes any line.
    EXPECT_EQ(compiled.lines(), (std::vector<int>{0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, 1, -1, -1, -1, -1,
                                                  1, -1, -1, -1, -1, 1, 1}));
}

TEST(CodeGeneration, HeaderDeclaresImportsGlobalsFunctionsAndClasses) {
    const Compilation compiled(
        "import a.b.c;\n"
        "object x;\n"
        "f() { }\n"
        "class C { object m; g() { } }\n");
    ASSERT_TRUE(compiled.generated()) << compiled.errors();
    EXPECT_EQ(hex(compiled.code()),
              "01 61 2E 62 2E 63 00 "           // import a.b.c
              "02 78 00 00 00 00 "              // object x
              "03 2F 00 00 00 66 00 00 00 00 "  // function f at 47
              "04 43 00 00 00 00 "              // class C
              "02 6D 00 00 00 00 "              //   object m
              "03 33 00 00 00 67 00 00 00 00 "  //   method g at 51
              "05 "                             // end of class
              "00 "                             // end of the header
              "27 00 0A 00 "                    // 47: f
              "27 00 0A 00");                   // 51: g
    expect_entries_point_at_functions(compiled.code(), 47);
}

TEST(CodeGeneration, GlobalsAndAWhileLoop) {
    // The loop's exit is a forward jump, patched when its target is generated;
    // the jump back to the head is final at once.
    EXPECT_EQ(code_of("object a, b;\n"
                      "f() { while (a < b) { a := a + 1; } }\n"),
              "02 61 00 00 00 00 02 62 00 00 00 00 03 17 00 00 00 66 00 00 00 00 00 "
              "27 00 "           // 23: resize_parameters 0
              "0C 00 00 "        // 25: push a (global 0)
              "0C 01 00 "        // 28: push b
              "21 "              // 31: lt
              "2B 3C 00 00 00 "  // 32: brifn 60
              "29 2A 00 00 00 "  // 37: bra 42
              "0D 00 00 "        // 42: push &a
              "0C 00 00 "        // 45: push a
              "06 00 00 80 3F "  // 48: push 1
              "16 "              // 53: add
              "28 "              // 54: assign
              "29 19 00 00 00 "  // 55: bra 25
              "0A 00");          // 60: push void, return
}

TEST(CodeGeneration, IfElseWithShortCircuitCondition) {
    EXPECT_EQ(code_of("object a, b;\n"
                      "f() { if (a and not b) { return 1; } else { return 2; } }\n"),
              "02 61 00 00 00 00 02 62 00 00 00 00 03 17 00 00 00 66 00 00 00 00 00 "
              "27 00 "           // 23: resize_parameters 0
              "0C 00 00 "        // 25: push a
              "2B 42 00 00 00 "  // 28: brifn else
              "29 26 00 00 00 "  // 33: bra 38
              "0C 01 00 "        // 38: push b
              "2A 42 00 00 00 "  // 41: brif else (not b)
              "29 33 00 00 00 "  // 46: bra then
              "06 00 00 80 3F "  // 51: then: push 1
              "29 4D 00 00 00 "  // 56: bra return
              "29 4C 00 00 00 "  // 61: bra past the else part
              "06 00 00 00 40 "  // 66: else: push 2
              "29 4D 00 00 00 "  // 71: bra return
              "0A "              // 76: push void
              "00");             // 77: return
}

TEST(CodeGeneration, OrConditionInAValue) {
    // x := a or b: the value true or false is made from the jumps.
    EXPECT_EQ(code_of("object a, b, x;\n"
                      "f() { x := a or b; }\n"),
              "02 61 00 00 00 00 02 62 00 00 00 00 02 78 00 00 00 00 03 1D 00 00 00 66 00 00 00 00 00 "
              "27 00 "           // 29: resize_parameters 0
              "0D 02 00 "        // 31: push &x
              "0C 00 00 "        // 34: push a
              "2B 2F 00 00 00 "  // 37: brifn 47 (try b)
              "29 3C 00 00 00 "  // 42: bra 60 (true)
              "0C 01 00 "        // 47: push b
              "2B 42 00 00 00 "  // 50: brifn 66 (false)
              "29 3C 00 00 00 "  // 55: bra 60 (true)
              "08 "              // 60: push true
              "29 43 00 00 00 "  // 61: bra 67
              "09 "              // 66: push false
              "28 "              // 67: assign
              "0A 00");
}

TEST(CodeGeneration, LocalSlotsAndFrameSizes) {
    // Parameters take the first slots, a block's objects follow; a block that adds
    // no locals resizes nothing, and a block closing into a function resizes back
    // to the parameters.
    EXPECT_EQ(code_of("f(a, b) { { object c; c := a; } }\n"),
              "03 0B 00 00 00 66 00 00 00 00 00 "
              "27 02 "  // resize_parameters 2
              "27 02 "  // the function's scope
              "27 03 "  // the inner block: c is slot 2
              "11 02 "  // push &c
              "10 00 "  // push a
              "28 "     // assign
              "27 02 "  // back to the parameters
              "0A 00");
    // Without parameters the closing resize is skipped, as compiled files always had it.
    EXPECT_EQ(code_of("f() { object c; c := 1; }\n"),
              "03 0B 00 00 00 66 00 00 00 00 00 "
              "27 00 27 01 11 00 06 00 00 80 3F 28 0A 00");
}

TEST(CodeGeneration, ClassMembersAndMethods) {
    // A method names a method declared after it (a member value, 14) and an object
    // member (a member reference, 15).
    const Compilation compiled(
        "class C {\n"
        "  object m;\n"
        "  g() { h(); m := this; }\n"
        "  h() { }\n"
        "}\n");
    ASSERT_TRUE(compiled.generated()) << compiled.errors();
    EXPECT_EQ(hex(compiled.code()),
              "04 43 00 00 00 00 02 6D 00 00 00 00 "
              "03 22 00 00 00 67 00 00 00 00 03 2F 00 00 00 68 00 00 00 00 05 00 "
              "27 00 "  // 34: g
              "0E 02 "  // push h (member 2)
              "2D 00 "  // call 0
              "15 "     // pop
              "0F 00 "  // push &m (member 0)
              "0B "     // push this
              "28 "     // assign
              "0A 00 "
              "27 00 0A 00");  // 47: h
    expect_entries_point_at_functions(compiled.code(), 34);
}

TEST(CodeGeneration, OnlyObjectsAreAssignable) {
    // Assigning to a function pushes its value, so the assignment fails at run time.
    EXPECT_EQ(code_of("f() { f := 1; }\n"),
              "03 0B 00 00 00 66 00 00 00 00 00 27 00 0C 00 00 06 00 00 80 3F 28 0A 00");
}

TEST(CodeGeneration, StringConstantsAndConversions) {
    EXPECT_EQ(code_of("f(x) { x := \"ab\" + x.number; }\n"),
              "03 0B 00 00 00 66 00 00 00 00 00 27 01 27 01 "
              "11 00 "              // push &x
              "07 61 62 00 00 00 "  // push "ab"
              "10 00 12 2F "        // push x, cnv_number, deref
              "16 28 "              // add, assign
              "27 01 0A 00");
}

TEST(CodeGeneration, MemberNamedLikeAConversionConverts) {
    const Compilation compiled("f() { }\n");
    CodeBuffer code;
    Parser::ImMember number("number");
    number.generate(code, compiled.parser(), 0);
    Parser::ImMember other("size");
    other.generate(code, compiled.parser(), 0);
    EXPECT_EQ(hex(code.code()), "12 2C 73 69 7A 65 00");
}

TEST(CodeGeneration, AJumpToItselfGetsItsOwnPosition) {
    std::string text = "f() { }\n";
    ost::Archive archive("t.qsf",
                         std::make_unique<ost::ConstMemoryDataStore>(text.data(), static_cast<std::uint32_t>(text.size())),
                         0, text.size(), false);
    ArchiveScanner scanner(archive);
    Parser parser(scanner);
    ASSERT_TRUE(parser.parse());
    const int jump = parser.instruction_count();
    parser.append_new<Parser::ImGotoCond>(jump, Parser::jump_always);
    CodeBuffer code;
    ASSERT_TRUE(parser.generate(code)) << parser.errors();
    const int at = parser.position_of(jump);
    ASSERT_GE(at, 0);
    ASSERT_EQ(code.size(), static_cast<std::size_t>(at) + 5);
    const std::vector<std::uint8_t> expected = {0x29, static_cast<std::uint8_t>(at), 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(code.code().begin() + at, code.code().end()), expected);
}

TEST(CodeGeneration, UndeclaredNameStopsGenerationWithOneError) {
    const Compilation compiled(
        "f() { }\n"
        "g() { }\n"
        "h() {\n"
        "  x := 1;\n"
        "  y := 2;\n"
        "}\n");
    EXPECT_TRUE(compiled.parsed());
    EXPECT_FALSE(compiled.generated());
    EXPECT_EQ(compiled.errors(), "t.qsf(4): Id not found \"x\"");
    EXPECT_EQ(compiled.parser().error_count(), 1);
    // The header, f, g and h's first instruction; nothing after the failing one.
    EXPECT_EQ(compiled.code().size(), 31u + 4u + 4u + 2u);
}

TEST(CodeGeneration, OperandLimitIsReportedWithTheFileName) {
    std::string source = "f() { object v0";
    for (int i = 1; i < 256; ++i) source += ", v" + std::to_string(i);
    source += "; }\n";
    const Compilation compiled(source);
    EXPECT_TRUE(compiled.parsed()) << compiled.errors();
    EXPECT_FALSE(compiled.generated());
    EXPECT_EQ(compiled.errors(), "t.qsf: More than 256 local variables not supported");
}

TEST(CodeGeneration, LongBlockCompiles) {
    std::string source = "object x;\nf() {";
    for (int i = 0; i < 489; ++i) source += " x := 1;";
    source += " }\n";
    const Compilation compiled(source);
    EXPECT_TRUE(compiled.generated()) << compiled.errors();
    // Header 17 bytes, resize_parameters 2, each statement 9, push void and return.
    EXPECT_EQ(compiled.code().size(), 17u + 2u + 489u * 9u + 2u);
}

}  // namespace
