/*
 * Runs quiltmake in-process through run_quiltmake and read_command_line with string streams in
 * place of the console. It checks three behaviours: how much standard input -q consumes, how an
 * allocation failure inside a builder becomes the exit code and message, and how switches and
 * positional arguments are split.
 */
#include "quiltmake_run.h"

#include "command_line.h"
#include "ostrelx/atlas/program_streams.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>

namespace {

// How many lines of standard input a run reads: -q waits for one before the end,
// except when the usage was asked for.
int lines_read(const std::vector<std::string>& arguments) {
    // Three lines of input, so the lines left after the run show how many it took: -q with a and b
    // leaves two, and 3 - 2 = 1.
    std::istringstream input("one\ntwo\nthree\n");
    std::ostringstream output;
    run_quiltmake(arguments, SetBuilders{}, output, input);
    int remaining = 0;
    // getline resumes where the run left the stream, so only lines the run did not read are
    // counted.
    for (std::string line; std::getline(input, line);) ++remaining;
    return 3 - remaining;
}

TEST(QuiltmakeRun, DashQWaitsForOneLineUnlessUsageWasAsked) {
    EXPECT_EQ(lines_read({"-q", "-?"}), 0);
    EXPECT_EQ(lines_read({"-q", "a", "b"}), 1);
    EXPECT_EQ(lines_read({"a", "b"}), 0);
    // A failure still waits.
    EXPECT_EQ(lines_read({"-q", "a", "no-such-definition.xml", "c"}), 1);
}

TEST(QuiltmakeRun, AFailedAllocationEndsTheRunAsOutOfMemory) {
    // The standard library's own failure names no cause; the run says what it was.
    const test_support::TempDir folder;
    folder.make_directory("textures");
    // A definition with one texture set makes the run reach write_texture_set, the builder that
    // throws.
    const auto definition = folder.write_file("sets.xml", "<sets><texture_set name=\"s\"/></sets>");
    SetBuilders builders;
    builders.write_texture_set = [](const SetSettings&, const std::string&, const SetOutputs&) {
        throw std::bad_alloc();
    };
    std::istringstream input;
    std::ostringstream output;
    const int exit_code = run_quiltmake(
        {(folder / "textures").string(), definition.string(), (folder / "out").string()}, builders, output, input);
    // Exit code 1 and the message in the output show that the run caught bad_alloc instead of
    // letting it escape into the test.
    EXPECT_EQ(exit_code, 1);
    EXPECT_NE(output.str().find("Failure: Out of memory\n"), std::string::npos) << output.str();
}

TEST(QuiltmakeCommandLine, SwitchesTakeTheRestOfTheirArgument) {
    const struct {
        std::vector<std::string> arguments;
        bool bitmaps;
        std::string bitmap_path, filter, textures_root, definition, output_root;
    } cases[] = {
        {{"-bitmaps"}, true, "itmaps", "", "", "", ""},
        {{"-b  out "}, true, "out", "", "", "", ""},
        {{"-pLevels\\Town\\", "-p"}, false, "", "", "", "", ""},
        {{"-pLevels\\Town\\"}, false, "", "levels/town", "", "", ""},
        {{"-x", " tex ", "defs.xml", "out", "fourth"}, false, "", "", "-x", "tex", "defs.xml"},
    };
    // -b takes what follows it in the same argument, so -bitmaps gives the path itmaps, and "  out
    // " is trimmed. -p lower-cases, turns backslashes into slashes and drops the trailing one, and
    // a later bare -p empties it. An unknown -x counts as the first positional argument, and
    // arguments past the third fill none of these fields.
    for (const auto& c : cases) {
        CapturedProgramStreams streams;
        std::ostringstream output;
        const CommandLine line = read_command_line(c.arguments, output);
        // output_bitmaps and bitmap_path are globals, not CommandLine fields; later cases that
        // expect false and "" hold only because each reading sets them afresh.
        EXPECT_EQ(output_bitmaps, c.bitmaps) << testing::PrintToString(c.arguments);
        EXPECT_EQ(bitmap_path, c.bitmap_path);
        EXPECT_EQ(line.set_filter, c.filter);
        EXPECT_EQ(line.textures_root, c.textures_root);
        EXPECT_EQ(line.set_definition_path, c.definition);
        EXPECT_EQ(line.output_root, c.output_root);
    }
}

}  // namespace
