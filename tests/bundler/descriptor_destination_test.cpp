// Bundles written to a destination named through a descriptor (-D /dev/stdout,
// -D /dev/fd/N), run through the real bundler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/private_mounts.h"
#include "support/pseudo_terminal.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using Texts = std::vector<std::string>;

const std::string refusal_note =
    ": it is the standard output, which the program's messages go to as well; name another descriptor for it, such "
    "as /dev/fd/3 with 3>file";

const std::string terminal_note =
    ": it is a terminal, which would show the bundle's bytes instead of keeping them; name a file or a pipe for it";

using test_support::PseudoTerminal;

class DescriptorDestination : public testing::Test {
protected:
    void SetUp() override
    {
        temp_.write_file("root/a.txt", "alpha");
        ASSERT_EQ(run_bundler_in({"quick-bundle", "-r", "root", "-D", "file.bundle"}, temp_.path()).exit_code, 0);
        bundle_ = temp_.read_file("file.bundle");
        fs::remove(temp_ / "file.bundle");
        fs::remove(temp_ / "file.bundle.log");
    }

    // Whether `output` is the banner and one error block that refuses `destination`
    // as standard output, and nothing else.
    static testing::AssertionResult is_refusal_only(const std::string& output, const std::string& destination)
    {
        const std::string opening = banner + rule + "\nERROR: ";
        const std::string closing = refusal_note + "\n" + rule + "\n";
        if (output.starts_with(opening) && output.ends_with(closing) &&
            output.find("Cannot create " + destination + refusal_note) != std::string::npos &&
            output.find("BNDL") == std::string::npos)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "printed:\n" << output;
    }

    // Whether `output` is the banner and one error block that refuses `destination`
    // as a terminal, and nothing else.
    static testing::AssertionResult is_terminal_refusal_only(const std::string& output,
                                                             const std::string& destination)
    {
        const std::string closing = "Cannot create " + destination + terminal_note + "\n" + rule + "\n";
        if (output.starts_with(banner + rule + "\nERROR: ") && output.ends_with(closing) &&
            output.find("BNDL") == std::string::npos)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "printed:\n" << output;
    }

    TempDir temp_;
    std::string bundle_;
};

// The bundler's banner and messages go to standard output: a bundle written there too
// would be mixed with them. It is refused before any of its bytes are written, by
// whatever name standard output is reached, whether it is a pipe or a file.
TEST_F(DescriptorDestination, StandardOutputIsRefusedBeforeAnythingIsWritten)
{
    for (const std::string destination : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        const RunResult piped = run_bundler_in({"quick-bundle", "-r", "root", "-D", destination}, temp_.path());
        EXPECT_EQ(piped.exit_code, 1) << destination;
        EXPECT_TRUE(is_refusal_only(piped.standard_output, destination));
    }

    for (const std::string destination : {"/dev/stdout", "out.bundle"}) {
        temp_.write_file("out.bundle", "");
        const int exit_code = test_support::run_writing_into(
            {BUNDLER_PROGRAM, "quick-bundle", "-r", "root", "-D", destination}, temp_.path(), temp_ / "out.bundle",
            temp_ / "errors.txt");
        EXPECT_EQ(exit_code, 1) << destination;
        EXPECT_TRUE(is_refusal_only(temp_.read_file("out.bundle"), destination));
    }
    EXPECT_EQ(names_in(temp_.path()), (Texts{"errors.txt", "out.bundle", "root"}));
}

// A terminal shows a bundle's bytes and keeps none of them: whether it is standard
// output named as /dev/stdout or named by itself, it is refused before anything is
// written, by each command that writes a bundle. As standard output it still takes
// the messages of a bundle written elsewhere.
TEST_F(DescriptorDestination, ATerminalIsRefusedBeforeAnythingIsWritten)
{
    temp_.write_file("pre.bundle", bundle_);
    temp_.write_file("files.log", log_line("a.txt"));
    {
        PseudoTerminal terminal;
        if (!terminal.is_open()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
        const int exit_code = test_support::run_writing_into(
            {BUNDLER_PROGRAM, "quick-bundle", "-r", "root", "-D", "/dev/stdout"}, temp_.path(), terminal.descriptor(),
            temp_ / "errors.txt");
        EXPECT_EQ(exit_code, 1);
        EXPECT_TRUE(is_terminal_refusal_only(terminal.everything_shown(), "/dev/stdout"));
    }

    PseudoTerminal terminal;
    for (const Texts& command : {Texts{"quick-bundle", "-r", "root", "-D", terminal.name()},
                                 Texts{"bundle", "-r", "root", "-D", terminal.name(), "files.log"},
                                 Texts{"make-patch", "pre.bundle", "pre.bundle", terminal.name()}}) {
        SCOPED_TRACE(testing::PrintToString(command));
        const RunResult result = run_bundler_in(command, temp_.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(is_terminal_refusal_only(result.standard_output, terminal.name()));
    }
    EXPECT_EQ(terminal.everything_shown(), "");

    PseudoTerminal messages;
    const int exit_code = test_support::run_writing_into(
        {BUNDLER_PROGRAM, "quick-bundle", "-r", "root", "-D", "out.bundle"}, temp_.path(), messages.descriptor(),
        temp_ / "errors.txt");
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(messages.everything_shown(), banner);
    EXPECT_EQ(temp_.read_file("out.bundle"), bundle_);
    EXPECT_EQ(names_in(temp_.path()), (Texts{"errors.txt", "files.log", "out.bundle", "out.bundle.log", "pre.bundle",
                                             "root"}));
}

// The way the refusal names: another descriptor, open on the file meant for the bundle.
TEST_F(DescriptorDestination, AnotherDescriptorOnAFileTakesTheBundle)
{
    const fs::path file = temp_.write_file("out.bundle", "");
    const int descriptor = ::open(file.c_str(), O_WRONLY);  // handed on to the bundler
    ASSERT_GE(descriptor, 0);
    const RunResult result =
        run_bundler_in({"quick-bundle", "-r", "root", "-D", "/dev/fd/" + std::to_string(descriptor)}, temp_.path());
    ::close(descriptor);
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    EXPECT_EQ(temp_.read_file("out.bundle"), bundle_);
}

// A destination named in /dev that leads to a regular file (/dev/stderr, with the
// error output going into a file) takes the bundle, but no listing is made beside its
// name: that would be a stray file in /dev, which root may make.
TEST_F(DescriptorDestination, AFileReachedThroughDevTakesTheBundleAndNoListingIsMadeInDev)
{
    temp_.write_file("out.txt", "");
    // Run with a folder of devices of the test's own, so that a listing made there by
    // mistake reaches no other process.
    constexpr int no_device_folder = 78;
    const auto child = test_support::run_with_private_mounts(
        [&] {
            if (!test_support::mount_device_folder_of_its_own()) ::_exit(no_device_folder);
            const int exit_code = test_support::run_writing_into(
                {BUNDLER_PROGRAM, "quick-bundle", "-r", "root", "-D", "/dev/stderr"}, temp_.path(),
                temp_ / "out.txt", temp_ / "err.bundle");
            std::printf("%d %s\n", exit_code, fs::exists("/dev/stderr.log") ? "made in /dev" : "not made");
        },
        std::chrono::seconds(60));
    if (!child || child->exit_code == no_device_folder) GTEST_SKIP() << "no folder of devices of our own here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(child->standard_output, "0 not made\n");
    EXPECT_EQ(temp_.read_file("err.bundle"), bundle_);
    EXPECT_EQ(temp_.read_file("out.txt"),
              banner + "Bundle listing not written: /dev/stderr.log would be a file in /dev\n");
}

// A listing whose name is a link into /dev to nothing yet would be made there: it is
// kept out of the folder of devices like any other listing there, and the bundle is
// written. The bundler runs in a mount namespace of the test's own, with a folder of
// devices of its own, so that a listing made there by mistake reaches no other process.
TEST_F(DescriptorDestination, AListingWhoseNameLinksIntoDevIsNotMadeThere)
{
    const fs::path in_devices = "/dev/ostrel-listing";
    fs::create_symlink(in_devices, temp_ / "out.bundle.log");
    // The exit status of a child that could not mount a folder of devices of its own.
    constexpr int no_device_folder = 78;
    const auto child = test_support::run_with_private_mounts(
        [&] {
            if (!test_support::mount_device_folder_of_its_own()) ::_exit(no_device_folder);
            const RunResult result = run_bundler_in({"quick-bundle", "-r", "root", "-D", "out.bundle"}, temp_.path());
            std::printf("%d %s\n%s", result.exit_code, fs::exists(in_devices) ? "made in /dev" : "not made",
                        result.standard_output.c_str());
        },
        std::chrono::seconds(60));
    if (!child || child->exit_code == no_device_folder) GTEST_SKIP() << "no folder of devices of our own here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(child->standard_output,
              "0 not made\n" + banner + "Bundle listing not written: out.bundle.log would be a file in /dev\n");
    EXPECT_EQ(temp_.read_file("out.bundle"), bundle_);
}

// A descriptor whose file has no name that a finished file could take (deleted, made
// without a name, in memory) gets the bundle itself; nothing is made under the text
// that its link in /proc reads ("... (deleted)", "/memfd:...").
TEST_F(DescriptorDestination, AFileOpenOnlyAtADescriptorTakesTheBundle)
{
    const fs::path gone = temp_.write_file("gone.bundle", "older and longer bytes than the bundle will be");
    const int deleted = ::open(gone.c_str(), O_RDWR);
    fs::remove(gone);
    const int unnamed = ::open(temp_.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    const int in_memory = ::memfd_create("bundle", 0);
    ASSERT_TRUE(deleted >= 0 && in_memory >= 0);
    if (unnamed < 0) GTEST_SKIP() << "no O_TMPFILE here: " << std::strerror(errno);
    for (const int descriptor : {deleted, unnamed, in_memory}) {
        const RunResult result =
            run_bundler_in({"quick-bundle", "-r", "root", "-D", "/dev/fd/" + std::to_string(descriptor)}, temp_.path());
        EXPECT_EQ(result.exit_code, 0) << result.standard_output;
        std::string written(bundle_.size() + 64, '\0');
        const ssize_t got = ::pread(descriptor, written.data(), written.size(), 0);
        written.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        EXPECT_EQ(written, bundle_) << descriptor;
        ::close(descriptor);
    }
    EXPECT_EQ(names_in(temp_.path()), Texts{"root"});
}

}  // namespace
