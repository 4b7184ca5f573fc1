// meshwright_host with a model file or transcript named to go where its own standard
// output goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;

const fs::path sample_scene = fs::path(OSTREL_SOURCE_DIR) / "samples/scenes/skinned_arm.scene";

const std::string refusal_note =
    ": it is the standard output, which the program's messages go to as well; name another descriptor for it, such "
    "as /dev/fd/3 with 3>file";

// The host prints its lines and the transcript on its standard output: a model file
// or transcript written there too would be mixed with them. Either is refused before
// the host prints anything or exports, whether the standard output is a pipe or a
// file, and whatever name leads there.
TEST(HostStandardOutput, AnOutputThatIsTheStandardOutputIsRefusedBeforeAnythingIsPrinted)
{
    test_support::TempDir folder;
    fs::create_symlink("/dev/stdout", folder / "linked.ostrel");
    const struct {
        std::vector<std::string> arguments;
        std::string refused;  // the name in the message
    } cases[] = {
        {{"--transcript", "/dev/stdout", sample_scene.string(), "arm"}, "/dev/stdout"},
        {{"--transcript", "/proc/self/fd/1", sample_scene.string(), "arm"}, "/proc/self/fd/1"},
        {{sample_scene.string(), "linked"}, "linked.ostrel"},
    };
    test_support::RunOptions options;
    options.working_directory = folder.path();
    options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        const RunResult result = test_support::run_program(MESHWRIGHT_HOST_PROGRAM, c.arguments, options);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_NE(result.standard_error.find("meshwright_host: [File] Cannot create " + c.refused + refusal_note),
                  std::string::npos)
            << result.standard_error;
    }
    EXPECT_FALSE(fs::exists(folder / "arm.ostrel"));

    // The model file named as the file that standard output goes into.
    folder.write_file("captured.ostrel", "");
    const int exit_code = test_support::run_writing_into({MESHWRIGHT_HOST_PROGRAM, sample_scene.string(), "captured"},
                                                         folder.path(), folder / "captured.ostrel",
                                                         folder / "errors.txt");
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(folder.read_file("captured.ostrel"), "");
    EXPECT_NE(folder.read_file("errors.txt").find("Cannot create captured.ostrel" + refusal_note), std::string::npos)
        << folder.read_file("errors.txt");
}

}  // namespace
