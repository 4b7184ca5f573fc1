// The compiled-script file: exact bytes written, what reading accepts, and the
// check of the code before it is used.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/compiled_script.h"
#include "ostrelx/utility/archive.h"

namespace {

using ost::Archive;
using ost::script::CodeBuffer;
using ost::script::LoadedCode;
using Bytes = std::vector<std::uint8_t>;

// A growable store over a vector that the test keeps.
class VectorStore : public ost::DataStore {
public:
    // Keeps a reference to the caller's vector, so that vector must outlive the store and any
    // archive that owns it; what the archive writes is left in the vector.
    explicit VectorStore(Bytes& bytes) : bytes_(bytes) {}

    // Grows the vector to cover offset + count, zero-filling any gap before offset, then copies.
    // It reports every byte as written.
    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override
    {
        if (bytes_.size() < offset + count) bytes_.resize(offset + count);
        std::memcpy(bytes_.data() + offset, source, count);
        return count;
    }
    // Returns 0 at or past the end; otherwise copies the smaller of count and the bytes that
    // remain. For example, with a size of 25, offset 20 and count 8, it copies 5 bytes.
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override
    {
        if (offset >= bytes_.size()) return 0;
        const auto available = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
        std::memcpy(destination, bytes_.data() + offset, available);
        return available;
    }

private:
    Bytes& bytes_;
};

// The archive starts at size 0 over the test's vector, and write_compiled_script fills it. The
// default name "a.qsf" is the one the empty-program test expects in its debug block.
Bytes write_file(const CodeBuffer& code, bool with_debug, const std::string& source_name = "a.qsf")
{
    Bytes bytes;
    Archive archive("out.qxe", std::make_unique<VectorStore>(bytes), 0, 0, true);
    ost::script::write_compiled_script(archive, code.code(), code.lines(), with_debug, source_name);
    return bytes;
}

// Reads from a bounded archive of exactly the file's bytes, as a file opened for reading is.
std::optional<LoadedCode> read_file(const Bytes& bytes)
{
    // The archive spans exactly 0 to bytes.size(), so a truncated file looks short to the reader.
    // A refused file comes back as nullopt.
    Archive archive("in.qxe",
                    std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                    0, bytes.size(), false);
    return ost::script::read_compiled_script(archive);
}

// Writes the value little-endian, lowest byte first, so 20 becomes 14 00 00 00. The caller must
// ensure offset + 4 is within the vector.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The code of an empty source: the header's closing return, line 0.
CodeBuffer empty_program()
{
    CodeBuffer code;
    code.emit_return(0);
    return code;
}

// f() { return 1; } as the compiler lays it out: 25 bytes.
CodeBuffer function_program()
{
    CodeBuffer code;
    // The entry is written as a placeholder. The declaration's opcode sits at byte 0, so its u32
    // entry operand starts at byte 1 and is patched below.
    code.emit_declare_function(CodeBuffer::unresolved_offset, "f", 0);
    code.emit_return(0);
    // After the header's closing return the size is 11, so the entry becomes 11, where the resize
    // that follows starts.
    code.write_u32_at(1, static_cast<std::uint32_t>(code.size()));
    // Line -1 keeps the resize out of the loaded line table, as the reading test expects.
    code.emit_resize_local(0, -1);
    code.emit_push_number(1.0f, 1);
    // The target is 11 + 2 (resize) + 5 (push) + 5 (bra) + 1 (push void) = 24, the final return.
    code.emit_bra(24, 1);
    code.emit_push_void(1);
    code.emit_return(1);
    return code;
}

TEST(CompiledScriptFile, EmptyProgramWithoutDebugBlockIsSeventeenBytes)
{
    // Layout: the magic Q X E 0, then code size 1 as a u32, then debug offset 0 meaning no debug
    // block, then zero bytes up to the 16-byte header's end, then the single code byte.
    const Bytes expected = {'Q', 'X', 'E', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(write_file(empty_program(), false), expected);
}

TEST(CompiledScriptFile, EmptyProgramWithDebugBlockPadsToTheDebugOffset)
{
    // Debug offset 20 is 16 + 1 code byte rounded up to a multiple of 4. The block then holds a
    // version word, the zero-terminated source name, and one 4-byte line per code byte.
    const Bytes expected = {'Q', 'X', 'E', 0, 1, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0,  // header
                            0,                                                      // code
                            0, 0, 0,                                                // alignment
                            0, 0, 0, 0,                                             // debug version
                            'a', '.', 'q', 's', 'f', 0,                             // source name
                            0, 0, 0, 0};                                            // line of byte 0
    EXPECT_EQ(write_file(empty_program(), true), expected);
}

TEST(CompiledScriptFile, FourCodeBytesNeedNoAlignment)
{
    CodeBuffer code;
    code.emit_push_true(3);
    code.emit_push_false(3);
    code.emit_pop(4);
    code.emit_return(5);
    const Bytes bytes = write_file(code, true, "s.qsf");
    // The sizes are 16 header + 4 code + 0 padding (20 is already aligned) + 4 version + 6 for
    // "s.qsf" with its zero + 4 lines × 4 bytes. The first line sits at 20 + 4 + 6 = 30 and the
    // last at 30 + 12 = 42.
    ASSERT_EQ(bytes.size(), 16u + 4 + 4 + 6 + 16);
    EXPECT_EQ(bytes[8], 20);   // debug offset
    EXPECT_EQ(bytes[20], 0);   // the version word starts right after the code
    EXPECT_EQ(bytes[24], 's');
    EXPECT_EQ(bytes[30], 3);   // first line entry
    EXPECT_EQ(bytes[42], 5);   // last line entry
}

// The line entries of a long program are gathered in slices: every byte still gets its
// own entry, in order, right after the source name.
TEST(CompiledScriptFile, ALongProgramHasALineEntryForEveryCodeByte)
{
    CodeBuffer code;
    // Each push_true is one byte with its own line number, so a slice written out of order or
    // skipped would show as a wrong line. The loop runs past three 4096-byte slices.
    for (int line = 1; code.size() < 3 * 4096 + 100; ++line) code.emit_push_true(line);
    code.emit_return(0);
    const Bytes bytes = write_file(code, true, "long.qsf");
    const std::size_t code_size = code.size();
    // Rounds header plus code up to a multiple of 4, e.g. 16 + 12389 + 3 masked gives 12408.
    const std::size_t debug_offset = (16 + code_size + 3) & ~std::size_t{3};
    // sizeof of the literal counts its terminating zero, so the name takes 9 bytes.
    const std::size_t first_entry = debug_offset + 4 + sizeof "long.qsf";
    ASSERT_EQ(bytes.size(), first_entry + 4 * code_size);
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 16 + static_cast<std::ptrdiff_t>(code_size)), code.code());
    for (std::size_t i = 0; i < code_size; ++i) {
        const std::size_t at = first_entry + 4 * i;
        // The top byte is widened to uint32 before shifting by 24, so a byte of 0x80 or more
        // cannot overflow int. Casting to int turns FF FF FF FF back into line -1.
        const auto line = static_cast<int>(static_cast<std::uint32_t>(bytes[at]) | bytes[at + 1] << 8 |
                                           bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24);
        ASSERT_EQ(line, code.lines()[i]) << "code byte " << i;
    }
}

TEST(CompiledScriptFile, ReadingGivesTheCodeAndALineTableOfPositiveLines)
{
    const CodeBuffer code = function_program();
    const Bytes bytes = write_file(code, true, "scripts\\main.qsf");
    const std::optional<LoadedCode> loaded = read_file(bytes);
    ASSERT_TRUE(loaded.has_value());
    // 25 bytes is the function layout built by function_program.
    ASSERT_EQ(loaded->code_size, 25u);
    EXPECT_EQ(Bytes(loaded->code.get(), loaded->code.get() + 25), code.code());
    ASSERT_NE(loaded->line_table, nullptr);
    // Header bytes (line 0), operand bytes (-1) and the resize with line -1 give no entry.
    const ost::script::LineTable expected = {{loaded->code.get() + 13, 1},
                                             {loaded->code.get() + 18, 1},
                                             {loaded->code.get() + 23, 1},
                                             {loaded->code.get() + 24, 1}};
    EXPECT_EQ(*loaded->line_table, expected);
}

TEST(CompiledScriptFile, WithoutDebugBlockThereIsNoLineTable)
{
    // With no debug block the header's debug offset is 0, and the reader gives no line table but
    // still loads the code.
    const std::optional<LoadedCode> loaded = read_file(write_file(function_program(), false));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->line_table, nullptr);
}

TEST(CompiledScriptFile, ADebugBlockOfAnotherVersionIsSkipped)
{
    Bytes bytes = write_file(function_program(), true);
    // Offset 44 is the debug offset, 16 + 25 rounded up. Overwriting the zero version word there
    // with 1 makes the reader ignore the block while still loading the code.
    put_u32(bytes, 44, 1);  // debug offset (25 + 19) & ~3
    const std::optional<LoadedCode> loaded = read_file(bytes);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->code_size, 25u);
    EXPECT_EQ(loaded->line_table, nullptr);
}

TEST(CompiledScriptFile, FilesThatAreNotUsableAreRefused)
{
    const Bytes good = write_file(function_program(), true);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    // Each case starts from a copy of the good file with one change applied, and the label names
    // the case when a read wrongly succeeds.
    auto with = [&](const char* what, auto change) {
        Bytes bytes = good;
        change(bytes);
        cases.push_back({what, std::move(bytes)});
    };
    with("magic QXE followed by 1", [](Bytes& b) { b[3] = 1; });
    with("magic in lower case", [](Bytes& b) { b[0] = 'q'; });
    with("shorter than a header", [](Bytes& b) { b.resize(15); });
    // Bytes 4 to 7 hold the code size.
    with("code size beyond the file", [](Bytes& b) { put_u32(b, 4, 0xFFFFFFFF); });
    // 30 bytes is less than 16 header + 25 code.
    with("code cut short", [](Bytes& b) { b.resize(30); });
    // Bytes 8 to 11 hold the debug offset; 20 lies before the code's end at 41.
    with("debug offset inside the code", [](Bytes& b) { put_u32(b, 8, 20); });
    with("debug offset beyond the file", [](Bytes& b) { put_u32(b, 8, 0x7FFFFFFF); });
    with("line entries cut short", [](Bytes& b) { b.pop_back(); });
    // 48 is the debug offset 44 + the 4-byte version, so three name bytes remain with no
    // terminator.
    with("source name without its zero byte", [](Bytes& b) { b.resize(48 + 3); });
    // Code byte 19 is the low byte of the bra's target operand, since the bra sits at 18. The
    // target becomes 99, beyond the 25-byte code.
    with("code that fails the check", [](Bytes& b) { b[16 + 19] = 99; });  // bra target 99
    for (const Case& test : cases) EXPECT_FALSE(read_file(test.bytes).has_value()) << test.what;
}

// Damaged files are read without reading outside the file or the code: each one
// either loads with code that passes the check, or is refused.
TEST(CompiledScriptFile, DamagedFilesNeverReadOutOfBounds)
{
    const Bytes good = write_file(function_program(), true);
    // A fixed seed makes every run damage the bytes the same way, so a failure can be repeated.
    std::mt19937 random(20240607);
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = good;
        // One to four random bytes are overwritten. In about one round out of four the file is
        // also cut to a random shorter length, possibly 0.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        if (random() % 4 == 0) bytes.resize(random() % bytes.size());
        const std::optional<LoadedCode> loaded = read_file(bytes);
        if (loaded) {
            // Any file the reader accepts must hold code that passes the same check, so loading
            // never yields unchecked code.
            EXPECT_TRUE(ost::script::verify_compiled_code({loaded->code.get(), loaded->code_size}));
        }
    }
}

// --- The check of the code --------------------------------------------------

// Builds a program: a header declaring what `declare` appends (entries are fixed
// up to the bodies in order), then the bodies.
struct ProgramBuilder {
    CodeBuffer code;
    // Byte offsets of each declaration's u32 entry operand, in declaration order.
    std::vector<std::size_t> entry_operands;

    void function(const char* name)
    {
        // The +1 skips the declaration's opcode byte to reach its entry operand.
        entry_operands.push_back(code.size() + 1);
        code.emit_declare_function(CodeBuffer::unresolved_offset, name, 0);
    }
    void begin_body()
    {
        // Points the next declared entry at the current end of code. at() throws when there are
        // more bodies than declared functions.
        code.write_u32_at(entry_operands.at(next_body++), static_cast<std::uint32_t>(code.size()));
    }
    Bytes bytes() const { return code.code(); }

    std::size_t next_body = 0;
};

bool check(const Bytes& code) { return ost::script::verify_compiled_code(code); }

TEST(CompiledCodeCheck, CompilerLayoutsPass)
{
    EXPECT_TRUE(check(empty_program().code()));
    EXPECT_TRUE(check(function_program().code()));

    // import a.b.c, object x, f(p) { object l; l := p; x := l; return; },
    // class C { m; g() { m := m; } }
    ProgramBuilder p;
    p.code.emit_declare_import("a.b.c", 0);
    p.code.emit_declare_variable("x", 0);
    p.function("f");
    p.code.emit_begin_class("C", 0);
    p.code.emit_declare_variable("m", 0);
    p.function("g");
    p.code.emit_end_class(0);
    p.code.emit_return(0);
    p.begin_body();
    // f has one parameter; the second resize adds the local l as slot 1.
    p.code.emit_resize_local(1, 1);
    p.code.emit_resize_local(2, 1);
    p.code.emit_push_local_reference(1, 2);
    p.code.emit_push_local(0, 2);
    p.code.emit_assign(2);
    // Global indices count header declarations in order, so here 0 is the import, 1 is x and 2 is
    // f.
    p.code.emit_push_global_reference(1, 3);
    p.code.emit_push_local(1, 3);
    p.code.emit_assign(3);
    p.code.emit_push_void(4);
    p.code.emit_return(4);
    p.begin_body();
    p.code.emit_resize_local(0, 5);
    p.code.emit_push_member_reference(0, 5);
    p.code.emit_push_member(0, 5);
    p.code.emit_assign(5);
    p.code.emit_push_global(2, 5);  // f
    p.code.emit_call(0, 5);
    p.code.emit_pop(5);
    // The loop head for a backward brifn, which the check accepts inside the same function.
    const auto loop = static_cast<std::uint32_t>(p.code.size());
    p.code.emit_push_true(6);
    p.code.emit_brifn(loop, 6);
    p.code.emit_push_string("", 6);
    p.code.emit_member("size", 6);
    p.code.emit_pop(6);
    p.code.emit_push_void(6);
    p.code.emit_return(6);
    EXPECT_TRUE(check(p.bytes()));
}

TEST(CompiledCodeCheck, FaultyCodeIsRefused)
{
    // One body: f() { <instructions> } after a header holding object x and f.
    auto one_function = [](auto body) {
        ProgramBuilder p;
        p.code.emit_declare_variable("x", 0);
        p.function("f");
        p.code.emit_return(0);
        p.begin_body();
        p.code.emit_resize_local(1, 1);
        body(p.code);
        return p.bytes();
    };
    auto ending = [](CodeBuffer& c) { c.emit_return(1); };
    struct Case {
        const char* what;
        Bytes code;
    };
    const std::vector<Case> cases = {
        {"no code at all", {}},
        {"header without its closing return", {2, 'x', 0, 0, 0, 0}},
        {"name operand running past the end", {2, 'x', 0, 0}},
        {"name without its zero byte", {2, 'x', 'y', 'z', 'w', 'v'}},
        {"empty name", {2, 0, 0, 0, 0, 0}},
        {"name in resolved form", {2, 0, 1, 0, 0, 5, 0}},
        {"class never closed", {4, 'C', 0, 0, 0, 0, 0}},
        {"class closed twice", {4, 'C', 0, 0, 0, 0, 5, 5, 0}},
        {"body instruction in the header", {10, 0}},
        {"code after the header that no one declares, falling off the end", {0, 10}},
        {"entry beyond the code", {3, 99, 0, 0, 0, 'f', 0, 0, 0, 0, 0}},
        {"entry into the header", {3, 0, 0, 0, 0, 'f', 0, 0, 0, 0, 0}},
        {"a later entry beyond the code",
         {3, 21, 0, 0, 0, 'f', 0, 0, 0, 0, 3, 99, 0, 0, 0, 'g', 0, 0, 0, 0, 0, 0x27, 0, 0}},
        {"jump beyond the code", one_function([](CodeBuffer& c) { c.emit_bra(1000, 1); })},
        {"jump into the header", one_function([](CodeBuffer& c) { c.emit_bra(0, 1); })},
        {"jump into an operand",
         one_function([&](CodeBuffer& c) { c.emit_bra(static_cast<std::uint32_t>(c.size() + 1), 1); ending(c); })},
        {"global index of a global that is not declared",
         one_function([&](CodeBuffer& c) { c.emit_push_global(2, 1); ending(c); })},
        {"local slot beyond the frame", one_function([&](CodeBuffer& c) { c.emit_push_local(1, 1); ending(c); })},
        {"local reference beyond the frame",
         one_function([&](CodeBuffer& c) { c.emit_push_local_reference(7, 1); ending(c); })},
        {"member of a plain function", one_function([&](CodeBuffer& c) { c.emit_push_member(0, 1); ending(c); })},
        {"declaration inside a body",
         one_function([&](CodeBuffer& c) { c.emit_declare_variable("y", 1); ending(c); })},
        {"body that runs off the end", one_function([](CodeBuffer& c) { c.emit_push_void(1); })},
    };
    for (const Case& test : cases) EXPECT_FALSE(check(test.code)) << test.what;

    // An operand cut by the end of the code.
    Bytes cut = one_function([](CodeBuffer& c) { c.emit_push_global(0, 1); });
    // Dropping the last byte leaves the push_global's 2-byte operand incomplete.
    cut.pop_back();
    EXPECT_FALSE(check(cut));
}

TEST(CompiledCodeCheck, MemberIndexIsBoundByTheMethodsOwnClass)
{
    // In class C, a is member 0 and g is member 1, so index 1 stays within the class and index 2
    // does not.
    auto method_reading_member = [](int index) {
        ProgramBuilder p;
        p.code.emit_begin_class("C", 0);
        p.code.emit_declare_variable("a", 0);
        p.function("g");  // member 1
        p.code.emit_end_class(0);
        p.code.emit_return(0);
        p.begin_body();
        p.code.emit_resize_local(0, 1);
        p.code.emit_push_member(index, 1);
        p.code.emit_return(1);
        return p.bytes();
    };
    EXPECT_TRUE(check(method_reading_member(1)));
    EXPECT_FALSE(check(method_reading_member(2)));
}

TEST(CompiledCodeCheck, AJumpMayNotLeaveItsFunction)
{
    // f jumps to an instruction of g, whose frame is larger than its own; the same
    // jump inside g is fine.
    auto program = [](bool jump_from_f) {
        ProgramBuilder p;
        p.function("f");
        p.function("g");
        p.code.emit_return(0);
        p.begin_body();
        p.code.emit_resize_local(0, 1);
        const std::size_t f_jump = p.code.size() + 1;
        p.code.emit_bra(0, 1);
        p.begin_body();
        // g's frame is 3 slots and f's is 0, so reaching g's return from f would run with the
        // wrong frame.
        p.code.emit_resize_local(3, 2);
        const std::size_t g_jump = p.code.size() + 1;
        p.code.emit_bra(0, 2);
        const auto g_return = static_cast<std::uint32_t>(p.code.size());
        p.code.emit_return(2);
        // Without the jump from f, f's bra targets its own opcode at f_jump - 1. With it, the bra
        // lands on g's return.
        p.code.write_u32_at(f_jump, jump_from_f ? g_return : static_cast<std::uint32_t>(f_jump - 1));
        p.code.write_u32_at(g_jump, g_return);
        return p.bytes();
    };
    EXPECT_TRUE(check(program(false)));
    EXPECT_FALSE(check(program(true)));
}

}  // namespace
