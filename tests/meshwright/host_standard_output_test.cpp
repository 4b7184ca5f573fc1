// meshwright_host with a model file or transcript named to go where its own standard
// output goes, or into the folder of devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_harness.h"
#include "support/private_mounts.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;

const fs::path sample_scene = fs::path(OSTREL_SOURCE_DIR) / "samples/scenes/skinned_arm.scene";

const std::string refusal_note =
    ": it is the standard output, which the program's messages go to as well; name a file for it, or a link ending "
    "in .ostrel to /dev/fd/3 with 3>file";

test_support::RunOptions options_in(const test_support::TempDir& folder) {
    test_support::RunOptions options;
    options.working_directory = folder.path();
    options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
    return options;
}

// A plain export of the sample into `model`, once its settings are stored (the first
// export in a folder shows the dialog's defaults, each later one the stored options).
RunResult plain_export(const test_support::TempDir& folder, const std::string& model) {
    test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {sample_scene.string(), model}, options_in(folder));
    return test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {sample_scene.string(), model}, options_in(folder));
}

// The host prints its lines on its standard output: a model file written there too
// would be mixed with them. It is refused before the host prints anything or exports,
// whether the standard output is a pipe or a file, and whatever name leads there.
TEST(HostStandardOutput, AModelFileThatIsTheStandardOutputIsRefusedBeforeAnythingIsPrinted) {
    test_support::TempDir folder;
    fs::create_symlink("/dev/stdout", folder / "linked.ostrel");
    const RunResult result =
        test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {sample_scene.string(), "linked"}, options_in(folder));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_NE(result.standard_error.find("meshwright_host: [File] Cannot create linked.ostrel" + refusal_note),
              std::string::npos)
        << result.standard_error;

    // The model file named as the file that standard output goes into.
    folder.write_file("captured.ostrel", "");
    ::setenv("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").c_str(), 1);
    const int exit_code = test_support::run_writing_into({MESHWRIGHT_HOST_PROGRAM, sample_scene.string(), "captured"},
                                                         folder.path(), folder / "captured.ostrel",
                                                         folder / "errors.txt");
    ::unsetenv("MESHWRIGHT_SETTINGS_ROOT");
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(folder.read_file("captured.ostrel"), "");
    EXPECT_NE(folder.read_file("errors.txt").find("Cannot create captured.ostrel" + refusal_note), std::string::npos)
        << folder.read_file("errors.txt");
}

// What the refusal advises: a link with the model file's extension that leads to
// another descriptor, open on the file meant for the model.
TEST(HostStandardOutput, ALinkWithTheExtensionToAnotherDescriptorTakesTheModelFile) {
    test_support::TempDir folder;
    const RunResult plain = plain_export(folder, "plain");
    ASSERT_EQ(plain.exit_code, 0) << plain.standard_error;

    const fs::path file = folder.write_file("model.bin", "");
    const int descriptor = ::open(file.c_str(), O_WRONLY);  // handed on to the host
    ASSERT_GE(descriptor, 0);
    fs::create_symlink("/dev/fd/" + std::to_string(descriptor), folder / "descriptor.ostrel");
    const RunResult result =
        test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {sample_scene.string(), "descriptor"}, options_in(folder));
    ::close(descriptor);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, plain.standard_output);
    EXPECT_EQ(folder.read_file("model.bin"), folder.read_file("plain.ostrel"));
}

// A transcript is text: named as the standard output, by any name, it is printed
// among the host's lines in their order, as when no file is named for it, whether
// the standard output is a pipe or a file.
TEST(HostStandardOutput, ATranscriptThatIsTheStandardOutputIsPrintedAmongTheHostsLines) {
    test_support::TempDir folder;
    const RunResult plain = plain_export(folder, "arm");
    ASSERT_EQ(plain.exit_code, 0) << plain.standard_error;
    ASSERT_NE(plain.standard_output.find("dialog 104 \"Brine / Ostrel Export\" opened\n"), std::string::npos);

    for (const std::string name : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const RunResult piped = test_support::run_program(
            MESHWRIGHT_HOST_PROGRAM, {"--transcript", name, sample_scene.string(), "arm"}, options_in(folder));
        EXPECT_EQ(piped.exit_code, 0) << piped.standard_error;
        EXPECT_EQ(piped.standard_output, plain.standard_output);

        folder.write_file("captured.txt", "");
        ::setenv("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").c_str(), 1);
        const int exit_code = test_support::run_writing_into(
            {MESHWRIGHT_HOST_PROGRAM, "--transcript", name, sample_scene.string(), "arm"}, folder.path(),
            folder / "captured.txt", folder / "errors.txt");
        ::unsetenv("MESHWRIGHT_SETTINGS_ROOT");
        EXPECT_EQ(exit_code, 0) << folder.read_file("errors.txt");
        EXPECT_EQ(folder.read_file("captured.txt"), plain.standard_output);
    }
}

// The exit status of a child that could not mount a file system of its own.
constexpr int no_file_system = 78;

// A name in /dev with the extension added (/dev/stdout.ostrel) would be a new file
// among the devices, which root may make: it is refused before anything is printed,
// for the model file and the transcript alike. A file system mounted below /dev, as
// /dev/shm is, is an ordinary folder and takes the model file.
TEST(HostStandardOutput, NothingIsMadeInTheFolderOfDevices) {
    test_support::TempDir folder;
    const std::string stray_transcript = "/dev/meshwright_host_test";
    const struct {
        std::vector<std::string> arguments;
        std::string refused;
    } cases[] = {
        {{sample_scene.string(), "/dev/stdout"}, "/dev/stdout.ostrel"},
        {{"--transcript", stray_transcript, sample_scene.string(), "arm"}, stray_transcript},
    };
    // In a mount namespace of the test's own, with a folder of devices of its own, so
    // that a file made there by mistake reaches no other process.
    const auto refusals = test_support::run_with_private_mounts(
        [&] {
            if (!test_support::mount_device_folder_of_its_own()) ::_exit(no_file_system);
            for (const auto& c : cases) {
                const RunResult result =
                    test_support::run_program(MESHWRIGHT_HOST_PROGRAM, c.arguments, options_in(folder));
                std::printf("%d, %s, printed \"%s\"\n%s", result.exit_code,
                            fs::exists(c.refused) ? "made in /dev" : "not made", result.standard_output.c_str(),
                            result.standard_error.c_str());
            }
        },
        std::chrono::seconds(60));
    if (!refusals || refusals->exit_code == no_file_system) GTEST_SKIP() << "no folder of devices of our own here";
    EXPECT_EQ(refusals->exit_code, 0) << refusals->standard_error;
    std::string expected;
    for (const auto& c : cases)
        expected += "1, not made, printed \"\"\nmeshwright_host: Cannot create " + c.refused +
                    ": it would be a file in /dev\n";
    EXPECT_EQ(refusals->standard_output, expected);
    EXPECT_FALSE(fs::exists(folder / "arm.ostrel"));

    // In a mount namespace of the test's own, with a file system of its own at
    // /dev/shm, so that nothing is written in the machine's shared memory.
    const auto child = test_support::run_with_private_mounts(
        [&] {
            if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=16m") != 0) ::_exit(no_file_system);
            const RunResult result = test_support::run_program(
                MESHWRIGHT_HOST_PROGRAM, {sample_scene.string(), "/dev/shm/arm"}, options_in(folder));
            std::printf("%d %s\n%s", result.exit_code, fs::exists("/dev/shm/arm.ostrel") ? "written" : "missing",
                        result.standard_error.c_str());
        },
        std::chrono::seconds(60));
    if (!child || child->exit_code == no_file_system) GTEST_SKIP() << "no file system of our own at /dev/shm here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(child->standard_output, "0 written\n");
}

}  // namespace
