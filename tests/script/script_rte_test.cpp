// The script run-time environment on real files: which of source and compiled
// file it uses, what it writes, and what it reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrelx/script/compiled_script.h"
#include "ostrelx/script/script_rte.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/thread_manager.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "support/temp_dir.h"

namespace {

using ost::script::ScriptRTE;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// f() { return 1; }: 25 code bytes.
const std::string function_source = "f() { return 1; }\n";
// The exact code bytes the compiler is expected to produce for function_source; the tests compare
// whole programs and the written files against this table byte for byte, so any change in code
// generation must be mirrored here.
const Bytes function_code = {3,  11, 0, 0,    0,    'f', 0, 0, 0, 0, 0, 0x27, 0,
                             6,  0,  0, 0x80, 0x3F, 0x29, 24, 0, 0, 0, 10, 0};

// A compiled file of the empty program, one code byte: told apart from anything
// compiled from function_source.
std::string empty_compiled_file()
{
    // The explicit length of 17 is needed because the literal holds zero bytes; built from a plain
    // char pointer, the string would stop at the first of them.
    return std::string("QXE\0\1\0\0\0\0\0\0\0\0\0\0\0\0", 17);
}

// Sets the access and modification times together; pinning both file times per test makes the mode
// decisions below independent of when the files were actually written.
void set_write_time(const std::filesystem::path& path, std::time_t seconds, long nanoseconds = 0)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // ASSERT_EQ is allowed here only because the helper returns void; a failure ends this helper,
    // not the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Copies the program's code range [code, code + code_size) into a vector so EXPECT_EQ can compare
// and print it.
Bytes code_of(const ScriptRTE& environment, int index)
{
    const ScriptRTE::Program& program = environment.program(index);
    return Bytes(program.code.get(), program.code.get() + program.code_size);
}

// A temporary folder mounted as the root of a virtual file system.
class ScriptRTEOnDisk : public ::testing::Test {
protected:
    // folder_ is declared before disk_ and files_, so it is built first and its path exists when
    // disk_ is constructed from it.
    ScriptRTEOnDisk() : disk_(folder_.path().string()) { files_.mount("/", disk_); }

    // Returns the path on disk so a caller can pass it straight to set_write_time.
    std::filesystem::path write(const std::string& relative, const std::string& bytes)
    {
        return folder_.write_file(relative, bytes);
    }
    std::string read(const std::string& relative) const { return folder_.read_file(relative); }
    // Checks the disk directly, not through files_, so it sees exactly what was written.
    bool exists(const std::string& relative) const { return std::filesystem::exists(folder_ / relative); }

    // The message of the ScriptRTE::Error that loading raises.
    std::string load_error(ScriptRTE& environment, const std::string& name)
    {
        // Only ScriptRTE::Error is caught; any other exception escapes and fails the test. The
        // sentinel "(loaded)" stands for success.
        try {
            environment.load_script(name);
        } catch (const ScriptRTE::Error& error) {
            return error.what();
        }
        return "(loaded)";
    }

    TempDir folder_;
    ost::DiskFileSystem disk_;
    ost::VirtualFileSystem files_;
};

TEST_F(ScriptRTEOnDisk, CompilesTheSourceAndWritesTheCompiledFileBesideIt)
{
    write("Scripts/Main.qsf", function_source);
    ScriptRTE environment("Not/Used", 4);
    // The base path is lower-cased, its slashes become backslashes, and a trailing backslash is
    // added.
    EXPECT_EQ(environment.base_path(), "not\\used\\");
    const int index = environment.load_script("Scripts/Main");

    const ScriptRTE::Program& program = environment.program(index);
    EXPECT_EQ(program.name, "scripts\\main");
    EXPECT_EQ(program.source_path, "scripts\\main.qsf");
    EXPECT_EQ(code_of(environment, index), function_code);
    ASSERT_NE(program.line_table, nullptr);
    EXPECT_EQ(program.line_table->at(program.code.get() + 13), 1);

    // Written in the source's directory, under the lower-case name, with the debug block.
    ASSERT_TRUE(exists("Scripts/main.qxe"));
    const std::string written = read("Scripts/main.qxe");
    // 44 + 4 + 17 + 4 * 25 = 165 bytes, far more than the 16 + 25 that mode 1 writes in
    // ACompiledFileThatIsNotUsableIsCompiledOver; the extra bytes are the debug block.
    ASSERT_EQ(written.size(), 44 + 4 + 17 + 4 * 25);
    EXPECT_EQ(written.substr(0, 16), std::string("QXE\0\x19\0\0\0\x2C\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(Bytes(written.begin() + 16, written.begin() + 41), function_code);
    // The source path sits at offset 48 as 16 characters plus a terminating zero byte.
    EXPECT_EQ(written.substr(48, 17), std::string("scripts\\main.qsf\0", 17));
}

TEST_F(ScriptRTEOnDisk, UpdatingOnlyTheCompiledFileWritesWhatLoadingWritesAndKeepsNoProgram)
{
    write("Scripts/Main.qsf", function_source);
    {
        // Scoped so this environment is destroyed before the updating one is created.
        ScriptRTE loading("", 4);
        loading.load_script("Scripts/Main");
    }
    const std::string loaded_file = read("Scripts/main.qxe");
    // Removed so the comparison below can only pass if update_compiled_file wrote the file itself.
    std::filesystem::remove(folder_ / "Scripts/main.qxe");

    ScriptRTE updating("", 4);
    updating.update_compiled_file("Scripts/Main");
    EXPECT_EQ(read("Scripts/main.qxe"), loaded_file);
    EXPECT_EQ(updating.programs().size(), 0);
    EXPECT_TRUE(updating.programs_by_name().empty());

    // Only if modified: a usable up-to-date file stays, an unusable one is compiled again.
    set_write_time(write("main.qsf", function_source), 1000);
    set_write_time(write("main.qxe", empty_compiled_file()), 2000);
    ScriptRTE("", 2).update_compiled_file("main");
    EXPECT_EQ(read("main.qxe"), empty_compiled_file());
    // A three-byte "QXE" is newer but unusable, so it is replaced. The ASSERT_GE guards the
    // iterator range read on the next lines.
    set_write_time(write("main.qxe", "QXE"), 2000);
    ScriptRTE("", 2).update_compiled_file("main");
    const std::string compiled_again = read("main.qxe");
    ASSERT_GE(compiled_again.size(), 41u);
    EXPECT_EQ(Bytes(compiled_again.begin() + 16, compiled_again.begin() + 41), function_code);
}

TEST_F(ScriptRTEOnDisk, OneNameInAnySpellingIsLoadedOnce)
{
    write("Scripts/Main.qsf", function_source);
    ScriptRTE environment("", 3);
    const int index = environment.load_script("Scripts/Main");
    // With the files gone, the next two loads can only succeed from the already loaded program.
    std::filesystem::remove_all(folder_ / "Scripts");
    EXPECT_EQ(environment.load_script("scripts\\main"), index);
    // Upper case, leading, doubled and trailing slashes all reduce to the same name.
    EXPECT_EQ(environment.load_script("/SCRIPTS//MAIN/"), index);
    EXPECT_EQ(environment.programs_by_name().size(), 1u);
}

TEST_F(ScriptRTEOnDisk, ModesDecideBetweenCompiledFileAndSource)
{
    struct Case {
        int mode;
        std::time_t source_time;
        std::time_t compiled_time;
        bool uses_compiled_file;
        bool rewrites;
    };
    const std::vector<Case> cases = {
        {0, 1000, 2000, true, false},  {1, 1000, 2000, true, false},  {2, 1000, 2000, true, false},
        {1, 2000, 2000, true, false},   // equal times count as up to date
        {2, 2000, 1000, false, true},   {1, 2000, 1000, false, true}, {0, 2000, 1000, false, false},
        {3, 1000, 2000, false, true},   {4, 1000, 2000, false, true},
    };
    // Both files are rewritten in every case so that no case sees the previous case's output. For
    // example, mode 2 with source 2000 and compiled 1000 compiles the source and rewrites
    // main.qxe, while mode 0 with the same times compiles but writes nothing.
    for (const Case& test : cases) {
        SCOPED_TRACE("mode " + std::to_string(test.mode) + ", source " + std::to_string(test.source_time) +
                     ", compiled " + std::to_string(test.compiled_time));
        set_write_time(write("main.qsf", function_source), test.source_time);
        set_write_time(write("main.qxe", empty_compiled_file()), test.compiled_time);
        ScriptRTE environment("", test.mode);
        const int index = environment.load_script("main");
        // Bytes{0} is the single code byte of empty_compiled_file, so it shows which of the two
        // files was used.
        EXPECT_EQ(code_of(environment, index), test.uses_compiled_file ? Bytes{0} : function_code);
        EXPECT_EQ(read("main.qxe") != empty_compiled_file(), test.rewrites);
    }
}

TEST_F(ScriptRTEOnDisk, ACompiledFileAloneIsUsedInEveryModeAndNotRewritten)
{
    write("lib/util.qxe", empty_compiled_file());
    for (int mode = 0; mode <= 4; ++mode) {
        ScriptRTE environment("", mode);
        const int index = environment.load_script("lib/util");
        EXPECT_EQ(code_of(environment, index), Bytes{0}) << "mode " << mode;
        EXPECT_EQ(environment.program(index).source_path, "lib\\util.qsf");
        // Nothing was compiled from source, so there is no line table, yet source_path is still
        // derived from the name.
        EXPECT_EQ(environment.program(index).line_table, nullptr);
    }
    EXPECT_EQ(read("lib/util.qxe"), empty_compiled_file());
}

TEST_F(ScriptRTEOnDisk, ACompiledFileThatIsNotUsableIsCompiledOver)
{
    set_write_time(write("main.qsf", function_source), 1000);
    // Only the fourth byte differs from empty_compiled_file, which is enough for the loader to
    // reject it even though it is newer.
    set_write_time(write("main.qxe", std::string("QXE\1") + empty_compiled_file().substr(4)), 2000);
    ScriptRTE environment("", 1);
    const int index = environment.load_script("main");
    EXPECT_EQ(code_of(environment, index), function_code);
    // Mode 1 writes 16 + 25 = 41 bytes: the header and code without the debug block.
    EXPECT_EQ(read("main.qxe").size(), 16u + 25);
}

TEST_F(ScriptRTEOnDisk, AnUnusableCompiledFileWithoutSourceIsAnErrorAndStaysAsItWas)
{
    // The first 12 bytes only, a truncated header.
    const std::string damaged = empty_compiled_file().substr(0, 12);
    write("main.qxe", damaged);
    ScriptRTE environment("", 4);
    EXPECT_EQ(load_error(environment, "main"),
              "Script: main: main.qxe is not a usable compiled script and there is no source");
    EXPECT_EQ(read("main.qxe"), damaged);
    EXPECT_TRUE(environment.programs_by_name().empty());
}

TEST_F(ScriptRTEOnDisk, MissingScriptIsReported)
{
    ScriptRTE environment("", 4);
    // The reported name is the normalized one, not the spelling passed in.
    EXPECT_EQ(load_error(environment, "Scripts/X"), "Script: scripts\\x not found!");
}

TEST_F(ScriptRTEOnDisk, CompileErrorsWriteNothingAndEnterNothing)
{
    write("bad.qsf", "f() { return 1 }\n");
    set_write_time(write("bad.qxe", empty_compiled_file()), 1000);
    ScriptRTE environment("", 4);
    const std::string message = load_error(environment, "bad");
    // The compiler's whole error text, each line naming the file.
    EXPECT_NE(message.find("bad.qsf(1):"), std::string::npos) << message;
    EXPECT_EQ(read("bad.qxe"), empty_compiled_file());
    EXPECT_TRUE(environment.programs_by_name().empty());

    // Loading again tries again.
    EXPECT_EQ(load_error(environment, "bad"), message);
}

TEST_F(ScriptRTEOnDisk, ModeZeroWritesNoCompiledFile)
{
    write("main.qsf", function_source);
    ScriptRTE environment("", 0);
    environment.load_script("main");
    EXPECT_FALSE(exists("main.qxe"));
}

TEST_F(ScriptRTEOnDisk, ACompiledFileThatCannotBeOpenedForWritingIsAnError)
{
    // Only the folder "scripts" is mounted, at "scripts": the compiled file's name,
    // "main.qxe", lies outside every mount.
    ost::VirtualFileSystem files;
    ost::DiskFileSystem scripts((folder_ / "scripts").string());
    files.mount("scripts", scripts);
    // Written straight into the folder, not through the mounted file system.
    write("scripts/main.qsf", function_source);
    ScriptRTE environment("", 2);
    EXPECT_EQ(load_error(environment, "scripts/main"), "Cannot open compiled script main.qxe for writing");
    EXPECT_TRUE(environment.programs_by_name().empty());
}

// Whatever the compiler writes must pass the loader's check of the code:
// otherwise a compiled file alone could not be loaded.
TEST_F(ScriptRTEOnDisk, EverythingTheCompilerWritesLoadsBackAlone)
{
    const std::vector<std::string> sources = {
        "",
        function_source,
        "import a.b.c;\n"
        "object x, y;\n"
        "f(p, q) {\n"
        "  object l := p + q;\n"
        "  if (l > 1) { object m; m := l * 2; return m; }\n"
        "  else if (l = 0) { return x; } else { return -l; }\n"
        "}\n"
        "class C {\n"
        "  object m, n;\n"
        "  g(a) { m := a; n := this; while (m < 10) { m := m + 1; } return y; }\n"
        "  h() { object v; for (e in m) { v := e; } for (k, w in n) { v := k % w; } return v.string; }\n"
        "}\n",
        "main() {\n"
        "  object i := 0;\n"
        "  while (i < 3) { object x; x := i; i := i + 1; }\n"
        "  { object y; y := \"s\"; } { object z, w; z := w; }\n"
        "  return void;\n"
        "}\n"
        "t(a, b) { if (a and b or not a) { return true; } return false; }\n"
        "u() { t(1, 2); return t(void, false).number + \"abc\".size() / 2; }\n",
        "e() { }\nclass D { object q; }\nclass E { object q; k(a) { a; } l() { k(q); } }\n",
    };
    // Each source is compiled in mode 2, which writes the compiled file. Then the source is
    // deleted, and the file is loaded alone in mode 0.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE("source " + std::to_string(i) + ":\n" + sources[i]);
        const std::string name = "s" + std::to_string(i);
        write(name + ".qsf", sources[i]);
        Bytes compiled;
        {
            ScriptRTE environment("", 2);
            // The environment is scoped so the loading below starts with an empty program table.
            compiled = code_of(environment, environment.load_script(name));
        }
        std::filesystem::remove(folder_ / (name + ".qsf"));
        ScriptRTE environment("", 0);
        const std::string message = load_error(environment, name);
        EXPECT_EQ(message, "(loaded)");
        // Guarded because load_script would throw outside load_error if the compiled file was
        // rejected.
        if (message == "(loaded)") {
            // The second load_script returns the cached index of the program that load_error
            // loaded.
            EXPECT_EQ(code_of(environment, environment.load_script(name)), compiled);
        }
    }
}

TEST(ScriptRTE, IsTheCurrentEnvironmentAndScriptStackSourceWhileItLives)
{
    EXPECT_EQ(ScriptRTE::current(), nullptr);
    {
        ScriptRTE outer("", 0);
        EXPECT_EQ(ScriptRTE::current(), &outer);
        {
            ScriptRTE inner("", 0);
            EXPECT_EQ(ScriptRTE::current(), &inner);
        }
        // The inner one was current; nothing is current after it.
        EXPECT_EQ(ScriptRTE::current(), nullptr);
        EXPECT_EQ(ost::current_script_stack(), "");
    }
    EXPECT_EQ(ScriptRTE::current(), nullptr);
}

TEST(ScriptRTE, RefusesAModeOutsideTheTable)
{
    // Only modes 0 through 4 are accepted.
    EXPECT_THROW(ScriptRTE("", 5), std::invalid_argument);
    EXPECT_THROW(ScriptRTE("", -1), std::invalid_argument);
}

TEST_F(ScriptRTEOnDisk, ScriptStackTextNamesNoProgramThatNobodyHolds)
{
    write("main.qsf", function_source);
    ScriptRTE environment("", 0);
    const int index = environment.load_script("main");
    // With no call addresses given, the text is empty.
    EXPECT_EQ(environment.script_stack_text(), "");

    // Loaded programs are held by no one (their use counts stay 0), so every call
    // is reported as unknown, innermost first.
    const std::uint8_t* code = environment.program(index).code.get();
    const std::vector<const std::uint8_t*> calls = {code + 13, code + 18};
    EXPECT_EQ(environment.script_stack_text(calls), "\t?\?\?(0)\n\t?\?\?(0)\n");
}

}  // namespace
