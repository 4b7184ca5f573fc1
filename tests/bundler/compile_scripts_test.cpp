// The compile-scripts command, run through the real bundler on script sources in a
// temporary folder: what it prints, which compiled files it writes, and their bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

using test_support::RunResult;
using test_support::TempDir;
using Texts = std::vector<std::string>;

// The help text that every help request below expects to follow the banner; the trailing space
// after "..." is part of what the bundler prints.
const std::string usage =
    "bundler compile-scripts [options] file1 [file2] ... \n"
    "\n"
    "    -s, --strip             Strip debug info.\n"
    "    -m, --only-if-modified  Only recompile if .qsf is modified.\n"
    "    -a, --report-all        Report all errors and do not stop on first error.\n"
    "\n"
    "Compiles the listed .qsf files into .qxe files.\n"
    "If a directory is listed, all the files in the directory are compiled.\n";

const std::string good_source = "f() { return 1; }\n";
const std::string bad_source = "g() { return 1 }\n";

// The compiler's report for bad_source stored as `path`.
std::string bad_source_errors(const std::string& path)
{
    // Two lines joined by a newline, with no newline at the end: error_block adds it. For
    // "bad.qsf" this gives "bad.qsf:syntax error" and then "bad.qsf(1):Non valid statement
    // (token:})".
    return path + ":syntax error\n" + path + "(1):Non valid statement (token:})";
}

// The 25 code bytes of good_source.
const std::string good_code("\x03\x0B\0\0\0f\0\0\0\0\0\x27\0\x06\0\0\x80\x3F\x29\x18\0\0\0\x0A\0", 25);

// The compiled file of good_source, with or without the debug block naming `source_name`.
std::string good_compiled_file(bool with_debug, const std::string& source_name = "scripts\\main.qsf")
{
    // The header is the four magic bytes, the code length 25, a word that is 44 only when the
    // debug block follows and 0 otherwise, and a zero word, followed by the code. Without the
    // debug block the file ends there.
    std::string file = std::string("QXE\0", 4) + u32(25) + u32(with_debug ? 44 : 0) + u32(0) + good_code;
    if (!with_debug) return file;
    // The debug block opens with three zero bytes and a zero word, then the source name as the
    // compiled file records it, ended by a NUL.
    file += std::string(3, '\0') + u32(0) + source_name + '\0';
    // Header bytes: line 0 on each instruction, -1 on operand bytes; the resize
    // carries -1 (no line recorded yet); the rest is line 1.
    const std::vector<int> lines = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1,
                                    1, -1, -1, -1, -1, 1,  -1, -1, -1, -1, 1,  1};
    // There is one entry per code byte (13 + 12 = 25). The cast turns -1 into 0xFFFFFFFF, which
    // u32 writes as four 0xFF bytes.
    for (const int line : lines) file += u32(static_cast<std::uint32_t>(line));
    return file;
}

// A compiled file of the empty program: told apart from anything the sources compile to.
const std::string planted_file = std::string("QXE\0", 4) + u32(1) + u32(0) + u32(0) + std::string(1, '\0');

// Sets both the access and modification times to whole seconds. AT_SYMLINK_NOFOLLOW changes a link
// itself, never its target. A failed ASSERT returns only from this helper, so the calling test
// goes on.
void set_write_time(const std::filesystem::path& path, std::time_t seconds)
{
    // In utimensat the first entry is the access time and the second is the modification time.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each test gets a fresh temporary folder. Every run starts in it, so relative arguments and
// read/exists paths resolve against the same place.
class CompileScripts : public ::testing::Test {
protected:
    RunResult run(const Texts& arguments) { return run_command_in("compile-scripts", arguments, folder_.path()); }
    // Puts the global flags such as -v and -b ahead of the command word, which run cannot do
    // because it always puts the command first.
    RunResult run_with_global_flags(const Texts& global_flags, const Texts& arguments)
    {
        Texts full = global_flags;
        full.push_back("compile-scripts");
        full.insert(full.end(), arguments.begin(), arguments.end());
        return run_bundler_in(full, folder_.path());
    }

    // Returns the path it wrote, so set_write_time can be chained onto it.
    std::filesystem::path write(const std::string& relative, const std::string& bytes)
    {
        return folder_.write_file(relative, bytes);
    }
    std::string read(const std::string& relative) const { return folder_.read_file(relative); }
    bool exists(const std::string& relative) const { return std::filesystem::exists(folder_ / relative); }

    TempDir folder_;
};

TEST_F(CompileScripts, PrintsItsUsageWhenAskedOrGivenNothing)
{
    // Help wins even when a file is named after --help, and every help request exits with 1.
    for (const Texts& arguments : {Texts{}, Texts{"-h"}, Texts{"--help", "x.qsf"}}) {
        const RunResult result = run(arguments);
        EXPECT_EQ(result.standard_output, banner + usage);
        EXPECT_EQ(result.exit_code, 1);
    }
}

TEST_F(CompileScripts, WritesTheCompiledFileBesideTheSourceWithOrWithoutDebugBlock)
{
    write("Scripts/Main.qsf", good_source);
    RunResult result = run({"Scripts/Main.qsf"});
    EXPECT_EQ(result.standard_output, banner);
    EXPECT_EQ(result.exit_code, 0);
    // The folder keeps its case but the compiled file name is lower case. The debug block names
    // the source as "scripts\\main.qsf", lower case with backslashes.
    EXPECT_EQ(read("Scripts/main.qxe"), good_compiled_file(true));

    // The same output path is written again, now without the debug block.
    result = run({"-s", "Scripts/Main.qsf"});
    EXPECT_EQ(result.standard_output, banner);
    EXPECT_EQ(read("Scripts/main.qxe"), good_compiled_file(false));

    // With -v each compiled source is named as it was given.
    result = run_with_global_flags({"-v"}, {"--strip", "Scripts/Main.qsf"});
    // A name given on the command line is echoed exactly as typed, not in engine form.
    EXPECT_EQ(result.standard_output, banner + "Compiling Scripts/Main.qsf\n");
}

TEST_F(CompileScripts, OnlyIfModifiedSkipsSourcesWhoseCompiledFileIsUpToDate)
{
    struct Case {
        const char* what;
        Texts flags;
        std::time_t source_time;
        std::time_t compiled_time;
        std::string compiled_bytes;  // written before the run
        bool prints_compiling;
        std::string bytes_after;
    };
    // In the fifth case the "compiled file" has the wrong fourth magic byte. Under -m it is
    // replaced without the Compiling line, unlike the up-to-date cases.
    const std::vector<Case> cases = {
        {"-m, newer compiled file: left alone", {"-m"}, 1000, 2000, planted_file, false, planted_file},
        {"-m, equal times: announced, but loading uses the compiled file", {"-m"}, 2000, 2000, planted_file, true,
         planted_file},
        {"-m, older compiled file: compiled", {"-m"}, 2000, 1000, planted_file, true, good_compiled_file(true)},
        {"-m -s, older compiled file: compiled without debug block", {"-m", "-s"}, 2000, 1000, planted_file, true,
         good_compiled_file(false)},
        {"-m, newer file that is not a compiled script: compiled silently", {"-m"}, 1000, 2000, "QXE\1 not it",
         false, good_compiled_file(true)},
        {"no flag: always compiled", {}, 1000, 2000, planted_file, true, good_compiled_file(true)},
        {"-s: always compiled", {"-s"}, 1000, 2000, planted_file, true, good_compiled_file(false)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The time must be set after writing, because the write itself updates the modification
        // time. Both files are rewritten in each case, so nothing carries over from the case
        // before.
        set_write_time(write("scripts/main.qsf", good_source), test.source_time);
        set_write_time(write("scripts/main.qxe", test.compiled_bytes), test.compiled_time);
        Texts arguments = test.flags;
        arguments.push_back("scripts/main.qsf");
        const RunResult result = run_with_global_flags({"-v"}, arguments);
        EXPECT_EQ(result.standard_output, banner + (test.prints_compiling ? "Compiling scripts/main.qsf\n" : ""));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(read("scripts/main.qxe"), test.bytes_after);
    }
}

TEST_F(CompileScripts, DirectoriesCompileTheirScriptSourcesWhateverTheCase)
{
    write("data/notes.txt", "not a script");
    // The upper-case MAIN.QSF is matched inside a walk and gets a lower-case main.qxe.
    write("data/levels/MAIN.QSF", good_source);
    write("data/Intro.qsf", good_source);
    const RunResult result = run_with_global_flags({"-v"}, {"-s", "data"});
    // Files first, then subdirectories, all named in lower case.
    EXPECT_EQ(result.standard_output, banner + "Compiling data\\intro.qsf\nCompiling data\\levels\\main.qsf\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("data/intro.qxe"), good_compiled_file(false));
    EXPECT_EQ(read("data/levels/main.qxe"), good_compiled_file(false));
    // notes.txt is not a script source, so the walk skips it without a message.
    EXPECT_FALSE(exists("data/notes.qxe"));
}

TEST_F(CompileScripts, ReportsWhatItCannotCompileAndGoesOn)
{
    write("data/notes.txt", "not a script");
    write("data/levels/MAIN.QSF", good_source);
    write("main.qsf", good_source);
    const RunResult result =
        run({"missing.qsf", "data/notes.txt", "data/levels/MAIN.QSF", "main.qsf", "-x"});
    EXPECT_EQ(result.standard_output, banner + error_block("Unknown flag -x use -h for help") +
                                          error_block("Source file doesn't exist missing.qsf") +
                                          error_block("data/notes.txt is not a script file") +
                                          error_block("data/levels/MAIN.QSF is not a script file"));
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
    // The run went on past the errors, and main.qsf is named in its debug block as "main.qsf".
    EXPECT_EQ(read("main.qxe"), good_compiled_file(true, "main.qsf"));
}

TEST_F(CompileScripts, ErrorsInsideADirectoryAreReportedPerFileAndTheWalkGoesOn)
{
    write("data/a_bad.qsf", bad_source);
    write("data/b_good.qsf", good_source);
    const RunResult result = run({"-s", "data"});
    // a_bad comes before b_good in the walk. Its failure is reported per file, and the walk still
    // reaches b_good.
    EXPECT_EQ(result.standard_output, banner + error_block(bad_source_errors("data\\a_bad.qsf")));
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
    EXPECT_EQ(read("data/b_good.qxe"), good_compiled_file(false));
    EXPECT_FALSE(exists("data/a_bad.qxe"));
}

TEST_F(CompileScripts, ReportAllCollectsTheErrorsOfEveryDirectorySoFar)
{
    write("one/bad.qsf", bad_source);
    write("two/bad.qsf", bad_source);
    write("two/worse.qsf", bad_source);
    const RunResult result = run({"-a", "one", "two"});
    // The trailing "\n", together with the newline error_block adds, leaves an empty line at the
    // end of each block.
    const std::string first = bad_source_errors("one\\bad.qsf") + "\n";
    // The second block repeats one\bad.qsf's report, because the collected errors grow from folder
    // to folder.
    const std::string all = first + "ERROR: " + bad_source_errors("two\\bad.qsf") + "\n" + "ERROR: " +
                            bad_source_errors("two\\worse.qsf") + "\n";
    // Each block ends in an empty line; nothing empties the collection between them.
    EXPECT_EQ(result.standard_output, banner + error_block(first) + error_block(all));
    EXPECT_EQ(result.exit_code, 1);  // reported errors, though the run went on
}

TEST_F(CompileScripts, ASourceNamedOnTheCommandLineThatFailsEndsTheCommand)
{
    write("bad.qsf", bad_source);
    write("good.qsf", good_source);
    // -a only changes how a walk reports. A failing source named on the command line ends the
    // command either way.
    for (const Texts& flags : {Texts{}, Texts{"-a"}}) {
        Texts arguments = flags;
        arguments.insert(arguments.end(), {"bad.qsf", "good.qsf"});
        const RunResult result = run(arguments);
        EXPECT_EQ(result.standard_output, banner + error_block(bad_source_errors("bad.qsf")));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_FALSE(exists("good.qxe"));
    }
}

TEST_F(CompileScripts, BreakOnErrorStopsAtTheFirstReport)
{
    write("data/a_bad.qsf", bad_source);
    write("data/b_bad.qsf", bad_source);
    write("data/c_good.qsf", good_source);

    // The stop comes at a_bad.qsf, before both the rest of the walk and the separately named
    // c_good.qsf.
    RunResult result = run_with_global_flags({"-b"}, {"data", "data/c_good.qsf"});
    EXPECT_EQ(result.standard_output, banner + error_block(bad_source_errors("data\\a_bad.qsf")));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(exists("data/c_good.qxe"));

    // With -a the whole directory is reported first.
    result = run_with_global_flags({"-b"}, {"-a", "data", "data/c_good.qsf"});
    EXPECT_EQ(result.standard_output,
              banner + error_block(bad_source_errors("data\\a_bad.qsf") + "\nERROR: " +
                                   bad_source_errors("data\\b_bad.qsf") + "\n"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(exists("data/c_good.qxe"));  // compiled in the walk, before the stop
}

TEST_F(CompileScripts, AbsoluteAndClimbingPathsAreWrittenRelativeToTheCurrentDirectory)
{
    write("Scripts/Main.qsf", good_source);
    write("other.qsf", good_source);
    const std::string absolute = (folder_ / "Scripts/Main.qsf").string();
    // The absolute path lies inside the current folder, so its debug name is the relative
    // "scripts\\main.qsf" that good_compiled_file defaults to.
    const RunResult result = run_with_global_flags({"-v"}, {absolute, "Scripts/../other.qsf"});
    EXPECT_EQ(result.standard_output,
              banner + "Compiling " + absolute + "\n" + "Compiling Scripts/../other.qsf\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("Scripts/main.qxe"), good_compiled_file(true));
    // The ".." step is resolved, and other.qsf is recorded as "other.qsf".
    EXPECT_EQ(read("other.qxe"), good_compiled_file(true, "other.qsf"));

}

// Outside the current directory a file or directory is reached through the disk's
// root, and its compiled files name their sources by absolute engine path.
TEST_F(CompileScripts, FilesOutsideTheCurrentDirectoryCarryTheirAbsolutePath)
{
    write("Scripts/Main.qsf", good_source);
    write("other.qsf", good_source);
    write("Lib/Util.qsf", good_source);
    // The engine form of the folder, without its leading separator.
    const std::string folder = engine_form(folder_.path()).substr(1);
    const RunResult result =
        run_bundler_in({"-v", "compile-scripts", "../other.qsf", "../Lib", "Main.qsf"}, folder_ / "Scripts");
    EXPECT_EQ(result.standard_output, banner + "Compiling ../other.qsf\nCompiling " + folder +
                                          "\\lib\\util.qsf\nCompiling Main.qsf\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("other.qxe"), good_compiled_file(true, folder + "\\other.qsf"));
    EXPECT_EQ(read("Lib/util.qxe"), good_compiled_file(true, folder + "\\lib\\util.qsf"));
    EXPECT_EQ(read("Scripts/main.qxe"), good_compiled_file(true, "main.qsf"));
}

TEST_F(CompileScripts, ACompiledFileThatCannotBeWrittenIsAnError)
{
    write("main.qsf", good_source);
    // A folder at the output name makes the write fail. Only the presence of the name in the
    // message is checked.
    std::filesystem::create_directories(folder_ / "main.qxe");
    const RunResult result = run({"main.qsf"});
    EXPECT_NE(result.standard_output.find("main.qxe"), std::string::npos) << result.standard_output;
    EXPECT_EQ(result.exit_code, 1);
}

// A compiled file that is the source itself, through a link or as another name of it,
// is refused before it is written: the source keeps its bytes, named on the command line
// (which ends the command) or found in a folder (which goes on with the next file), in
// every mode.
TEST_F(CompileScripts, ACompiledFileThatIsItsOwnSourceIsRefused)
{
    write("main.qsf", good_source);
    // The link target is relative, so it resolves beside the link to main.qsf itself.
    std::filesystem::create_symlink("main.qsf", folder_ / "main.qxe");
    write("data/linked.qsf", good_source);
    std::filesystem::create_symlink("linked.qsf", folder_ / "data/linked.qxe");
    write("data/named.qsf", good_source);
    // A hard link is the same file under a second name, with no link to see.
    std::filesystem::create_hard_link(folder_ / "data/named.qsf", folder_ / "data/named.qxe");
    // The refusal holds with -m and -s too. -m is not enough to skip the write here.
    for (const Texts& flags : {Texts{}, Texts{"-m"}, Texts{"-s"}}) {
        Texts arguments = flags;
        arguments.push_back("main.qsf");
        RunResult result = run(arguments);
        EXPECT_EQ(result.standard_output, banner + error_block("Cannot write main.qxe: it is the script source main.qsf"));
        EXPECT_EQ(result.exit_code, 1);

        // The flags are kept and only the source argument is swapped for the folder.
        arguments.back() = "data";
        result = run(arguments);
        EXPECT_EQ(result.standard_output,
                  banner + error_block("Cannot write data\\linked.qxe: it is the script source data\\linked.qsf") +
                      error_block("Cannot write data\\named.qxe: it is the script source data\\named.qsf"));
        EXPECT_EQ(result.exit_code, 1);
    }
    // Checked once after all three modes, so no run in any mode changed a source.
    EXPECT_EQ(read("main.qsf"), good_source);
    EXPECT_EQ(read("data/linked.qsf"), good_source);
    EXPECT_EQ(read("data/named.qsf"), good_source);
}

// A run killed while writing a compiled file leaves the previous one byte for byte.
TEST_F(CompileScripts, ARunKilledHalfwayLeavesThePreviousCompiledFile)
{
    write("main.qsf", good_source);
    write("main.qxe", planted_file);
    // The compiled file with its debug block is 41 bytes before the block and longer after it. The
    // 64-byte limit therefore kills the run partway through the write.
    const RunResult killed = run_bundler_killed_past(64, {"compile-scripts", "main.qsf"}, folder_.path());
    EXPECT_EQ(killed.signal_number, SIGXFSZ);
    // planted_file is 17 bytes, under the limit. It survives unchanged, so the new bytes never
    // overwrote it in place.
    EXPECT_EQ(read("main.qxe"), planted_file);
}

TEST_F(CompileScripts, ALinkBackIntoTheTreeIsNotWalkedAgain)
{
    write("data/main.qsf", good_source);
    // The link "loop" points at data itself. Following it would revisit main.qsf endlessly, so a
    // single Compiling line shows it was not walked.
    std::filesystem::create_directory_symlink(".", folder_ / "data/loop");
    const RunResult result = run_with_global_flags({"-v"}, {"data"});
    EXPECT_EQ(result.standard_output, banner + "Compiling data\\main.qsf\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read("data/main.qxe"), good_compiled_file(true, "data\\main.qsf"));
}

}  // namespace
