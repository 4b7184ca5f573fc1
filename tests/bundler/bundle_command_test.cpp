// The bundle and quick-bundle commands and the bundle writer, run through the real
// bundler on real folders in a temporary folder; the writer's failure paths in-process.
#include <fcntl.h>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle_writer.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/file_system.h"
#include "bundler_output.h"
#include "support/bound_socket.h"
#include "support/cli_harness.h"
#include "support/file_size_limit.h"
#include "support/pipe_reader.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using Texts = std::vector<std::string>;

// The files of a bundle that have data, in the order of their data, with the bytes
// that lie at their offsets.
struct StoredFile {
    std::string path;
    std::uint64_t offset = 0;
    std::string bytes;
};

void collect_files(const ost::BundleChildMap& map, const std::string& prefix, std::vector<StoredFile>& files)
{
    for (const auto& [name, entry] : map) {
        if (entry.is_directory()) {
            collect_files(*entry.children, prefix + name + "\\", files);
        } else if (entry.is_present() && entry.size > 0) {
            files.push_back({prefix + name, entry.offset, std::string(entry.size, '\0')});
        }
    }
}

std::vector<StoredFile> files_in_data_order(const fs::path& bundle_path)
{
    ost::DiskFileSystem disk("");
    ost::BundleDirectory directory;
    directory.read(disk.open(bundle_path.string(), "r"));
    std::vector<StoredFile> files;
    collect_files(directory.root_map(), "", files);
    std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.offset < b.offset; });
    const std::string bytes = test_support::read_file(bundle_path);
    for (StoredFile& file : files) {
        EXPECT_EQ(file.offset % 4, 0u) << file.path;
        file.bytes = bytes.substr(file.offset, file.bytes.size());
    }
    return files;
}

Texts paths_of(const std::vector<StoredFile>& files)
{
    Texts paths;
    for (const StoredFile& file : files) paths.push_back(file.path);
    return paths;
}

std::string bytes_of(std::initializer_list<int> values)
{
    std::string bytes;
    for (const int value : values) bytes += static_cast<char>(value);
    return bytes;
}

class QuickBundleTest : public ::testing::Test {
protected:
    TempDir temp_;
};

// A root holding a/b.txt and an empty c.bin: c.bin is walked first (files before
// subdirectories) and gets data offset 0 with size 0; b.txt follows at offset 0.
TEST_F(QuickBundleTest, SmallRootGivesExactBytesAndListingAndASecondRunDoesNotPackTheFirst)
{
    temp_.write_file("Game/a/b.txt", "hello");
    temp_.write_file("Game/c.bin", "");
    const std::string expected_bundle =
        "BNDL" + bytes_of({2, 0, 0, 0, 0x3e, 0, 0, 0, 0, 0, 0, 0}) + bytes_of({1, 1}) + "a" + bytes_of({0}) +
        bytes_of({2, 0x40, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1}) + "b.txt" + bytes_of({0, 3}) +
        bytes_of({2, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + "c.bin" + bytes_of({0, 3, 0, 0}) + "hello";
    ASSERT_EQ(expected_bundle.size(), 69u);
    const std::string expected_listing = "a/\n    b.txt\nc.bin (NO DATA)\n";

    const RunResult first = run_bundler_in({"quick-bundle", "-r", (temp_ / "Game").string()}, temp_.path());
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.standard_output, banner);
    EXPECT_EQ(temp_.read_file("Game/bundles/quick.bundle"), expected_bundle);
    EXPECT_EQ(temp_.read_file("Game/bundles/quick.log"), expected_listing);

    // The default destination lies inside the root: the second run must neither pack
    // the first bundle nor read it while overwriting it.
    const RunResult second = run_bundler_in({"-vv", "quick-bundle", "-r", (temp_ / "Game").string()}, temp_.path());
    const std::string root = engine_form(temp_ / "Game");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.standard_output, banner +
                                          "Creating quick bundle.\n"
                                          "------- Bundle start -------\n"
                                          "  c.bin\n"
                                          "Ignoring file " + root + "\\bundles\\quick.bundle, bundle output\n"
                                          "Ignoring file " + root + "\\bundles\\quick.log, bundle output\n"
                                          "  a\\b.txt\n"
                                          "------- Bundle end!! -------\n"
                                          "Writing bundle 0 %  (0/0 MB)\n");
    EXPECT_EQ(temp_.read_file("Game/bundles/quick.bundle"), expected_bundle);
    EXPECT_EQ(temp_.read_file("Game/bundles/quick.log"), expected_listing);
}

TEST_F(QuickBundleTest, ProgressWithoutDataAndEmptyTree)
{
    struct Case {
        const char* name;
        Texts files;
        std::string bundle;
        std::string detail;
    };
    const std::string header = "BNDL" + bytes_of({2, 0, 0, 0});
    const std::vector<Case> cases{
        {"empty root: header and an empty directory, no progress", {},
         header + bytes_of({0x11, 0, 0, 0, 0, 0, 0, 0, 3}), ""},
        {"only empty files: the 0 % line all the same", {"e.bin"},
         header + bytes_of({0x25, 0, 0, 0, 0, 0, 0, 0}) + bytes_of({2, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
             "e.bin" + bytes_of({0, 3}),
         "  e.bin\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir temp;
        temp.make_directory("root");
        for (const std::string& file : test.files) temp.write_file("root/" + file, "");
        const RunResult result =
            run_bundler_in({"-vv", "quick-bundle", "-r", "root", "-D", "out.bundle"}, temp.path());
        EXPECT_EQ(result.exit_code, 0);
        const std::string progress = test.files.empty() ? "" : "Writing bundle 0 %  (0/0 MB)\n";
        EXPECT_EQ(result.standard_output, banner + "Creating quick bundle.\n------- Bundle start -------\n" +
                                              test.detail + "------- Bundle end!! -------\n" + progress);
        EXPECT_EQ(temp.read_file("out.bundle"), test.bundle);
        // -D names the output: nothing is written into the root.
        EXPECT_FALSE(fs::exists(temp / "root/bundles"));
    }
}

TEST_F(QuickBundleTest, FileOf4GiBIsRefused)
{
    temp_.write_file("root/small.txt", "small");
    const fs::path huge = temp_.write_file("root/Huge.bin", "");
    // Sparse: the 4 GiB take no disk space.
    const int descriptor = ::open(huge.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::ftruncate(descriptor, std::int64_t{1} << 32), 0);
    ::close(descriptor);
    const RunResult result = run_bundler_in({"quick-bundle", "-r", "root", "-D", "out.bundle"}, temp_.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output,
              banner + error_block("File too large for bundle: " + engine_form(temp_ / "root/huge.bin")));
    EXPECT_FALSE(fs::exists(temp_ / "out.bundle"));
}

// Files larger than the copy block, files that cross a block boundary and small files
// with padding between them all come back byte for byte, the padding as zeros, and
// the bundle ends with the last file's data.
TEST_F(QuickBundleTest, FilesOfEverySizeComeBackWholeWithZerosBetween)
{
    const auto pattern = [](std::size_t size, int seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4099 + seed) & 0xFF);
        return bytes;
    };
    const std::map<std::string, std::string> files{
        {"a.bin", pattern(600'001, 1)}, {"b.txt", "hello"}, {"c.txt", "x"},
        {"d.bin", pattern(262'147, 2)}, {"e.txt", ""},      {"f.bin", pattern(3, 3)},
    };
    for (const auto& [name, bytes] : files) temp_.write_file("root/" + name, bytes);

    const RunResult result = run_bundler_in({"quick-bundle", "-r", "root", "-D", "out.bundle"}, temp_.path());
    ASSERT_EQ(result.exit_code, 0) << result.standard_output;
    const std::vector<StoredFile> stored = files_in_data_order(temp_ / "out.bundle");
    ASSERT_EQ(paths_of(stored), (Texts{"a.bin", "b.txt", "c.txt", "d.bin", "f.bin"}));
    const std::string bundle = temp_.read_file("out.bundle");
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].bytes, files.at(stored[i].path)) << stored[i].path;
        const std::uint64_t end = stored[i].offset + stored[i].bytes.size();
        const std::uint64_t next = i + 1 < stored.size() ? stored[i + 1].offset : bundle.size();
        EXPECT_EQ(bundle.substr(end, next - end), std::string(next - end, '\0')) << "after " << stored[i].path;
    }
    EXPECT_EQ(bundle.size(), stored.back().offset + stored.back().bytes.size());
}

// Of names that differ only in case, with no lower-case spelling among them, the walk
// keeps the one engine paths reach; its size is learnt from that same file, so the
// copy finds the size it expects and the bundle holds that file's bytes.
TEST_F(QuickBundleTest, CaseTwinsOfDifferentSizesBundleTheFileEnginePathsReach)
{
    temp_.write_file("Game/Data/NOTES.TXT", "short");
    temp_.write_file("Game/Data/Notes.txt", "a longer text");
    temp_.write_file("Game/Data/Info.txt", "info");
    const RunResult result = run_bundler_in({"quick-bundle", "-r", "Game", "-D", "out.bundle"}, temp_.path());
    EXPECT_EQ(result.exit_code, 1);  // the twin left out is reported
    EXPECT_EQ(result.standard_output.find("changed size"), std::string::npos) << result.standard_output;
    const std::vector<StoredFile> stored = files_in_data_order(temp_ / "out.bundle");
    ASSERT_EQ(paths_of(stored), (Texts{"data\\info.txt", "data\\notes.txt"}));
    EXPECT_EQ(stored[0].bytes, "info");
    EXPECT_EQ(stored[1].bytes, "short");
}

// A file that cannot be read ends the command while the tree is built, with the
// error of its open: nothing is written, not even the default bundles folder.
TEST_F(QuickBundleTest, UnreadableFileEndsTheCommandBeforeAnythingIsWritten)
{
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads any file";
    temp_.write_file("root/a.txt", "a");
    const fs::path locked = temp_.write_file("root/locked.txt", "secret");
    fs::permissions(locked, fs::perms::none);
    const RunResult result = run_bundler_in({"-v", "quick-bundle", "-r", "root"}, temp_.path());
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("Cannot open"), std::string::npos) << result.standard_output;
    EXPECT_EQ(result.standard_output.find("Bundle end"), std::string::npos) << result.standard_output;
    EXPECT_FALSE(fs::exists(temp_ / "root/bundles"));
}

// A run killed halfway through writing (here by the file-size signal once the
// bundle reaches 4 KiB) leaves the previous bundle and listing byte for byte.
TEST_F(QuickBundleTest, ARunKilledHalfwayLeavesThePreviousBundle)
{
    temp_.write_file("root/big.bin", std::string(64 * 1024, 'a'));
    temp_.write_file("root/small.txt", "small");
    const Texts arguments{"quick-bundle", "-r", "root", "-D", "out.bundle"};
    ASSERT_EQ(run_bundler_in(arguments, temp_.path()).exit_code, 0);
    const std::string bundle = temp_.read_file("out.bundle");
    const std::string listing = temp_.read_file("out.bundle.log");

    temp_.write_file("root/big.bin", std::string(64 * 1024, 'b'));
    const RunResult killed = run_bundler_killed_past(4096, arguments, temp_.path());
    EXPECT_EQ(killed.signal_number, SIGXFSZ);
    EXPECT_EQ(temp_.read_file("out.bundle"), bundle);
    EXPECT_EQ(temp_.read_file("out.bundle.log"), listing);
}

// Two runs writing one destination at once each write their own file; what is left
// is one of the two bundles, complete, with its own listing, and nothing else.
TEST_F(QuickBundleTest, TwoRunsAtOnceLeaveOneCompleteBundle)
{
    for (const std::string root : {"first", "second"}) {
        for (int i = 0; i < 40; ++i) {
            temp_.write_file(root + "/f" + std::to_string(i) + ".bin", std::string(32 * 1024, root[0]));
        }
    }
    auto run = [this](const std::string& root) {
        return run_bundler_in({"quick-bundle", "-r", root, "-D", "out.bundle"}, temp_.path());
    };
    auto first = std::async(std::launch::async, run, "first");
    auto second = std::async(std::launch::async, run, "second");
    EXPECT_EQ(first.get().exit_code, 0);
    EXPECT_EQ(second.get().exit_code, 0);
    EXPECT_EQ(names_in(temp_.path()), (Texts{"first", "out.bundle", "out.bundle.log", "second"}));

    temp_.make_directory("extracted");
    const RunResult extracted = run_bundler_in({"extract", "-r", "out.bundle", "\\", "extracted"}, temp_.path());
    EXPECT_EQ(extracted.exit_code, 0) << extracted.standard_output;
    const auto contents = snapshot(temp_ / "extracted");
    EXPECT_TRUE(contents == snapshot(temp_ / "first") || contents == snapshot(temp_ / "second"));
    EXPECT_EQ(contents.size(), 40u);
}

// A run killed while writing leaves its hidden temporary file beside the bundle. The
// next run removes it; a temporary file that a live run holds stays. Neither is
// packed, reported or in the way.
TEST_F(QuickBundleTest, TemporaryFilesOfOtherRunsAreNeitherPackedNorInTheWay)
{
    temp_.write_file("root/a.txt", "alpha");
    temp_.write_file("root/big.bin", std::string(64 * 1024, 'b'));
    const Texts arguments{"-vv", "quick-bundle", "-r", "root"};
    ASSERT_EQ(run_bundler_killed_past(4096, arguments, temp_.path()).signal_number, SIGXFSZ);
    const Texts left = names_in(temp_ / "root/bundles");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".quick.bundle.")) << left[0];

    const fs::path live = temp_.write_file("root/bundles/.quick.bundle.fedcba9876543210.tmp", "being written");
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const RunResult result = run_bundler_in(arguments, temp_.path());
    ::close(held);
    EXPECT_EQ(result.exit_code, 0) << result.standard_output;
    EXPECT_EQ(result.standard_output.find(".tmp"), std::string::npos) << result.standard_output;
    EXPECT_EQ(paths_of(files_in_data_order(temp_ / "root/bundles/quick.bundle")), (Texts{"a.txt", "big.bin"}));
    EXPECT_EQ(names_in(temp_ / "root/bundles"),
              (Texts{".quick.bundle.fedcba9876543210.tmp", "quick.bundle", "quick.log"}));
}

// Standard error (a pipe here, reached through the links of /dev and /proc) and the
// null device take the bundle, and no listing is made beside them among the devices.
TEST_F(QuickBundleTest, StandardErrorOrTheNullDeviceTakesTheBundleAndNoListingIsMadeInDev)
{
    temp_.write_file("root/a.txt", "alpha");
    ASSERT_EQ(run_bundler_in({"quick-bundle", "-r", "root", "-D", "file.bundle"}, temp_.path()).exit_code, 0);
    const std::string bundle = temp_.read_file("file.bundle");
    const auto no_listing = [](const std::string& destination) {
        return banner + "Bundle listing not written: " + destination + " is not a regular file\n";
    };
    temp_.write_file("files.log", log_line("a.txt"));
    // Run with a folder of devices of the test's own, so that a listing made there by
    // mistake reaches no other process.
    constexpr int no_device_folder = 78;
    const auto child = test_support::run_with_private_mounts(
        [&] {
            if (!test_support::mount_device_folder_of_its_own()) ::_exit(no_device_folder);
            const RunResult to_stderr =
                run_bundler_in({"quick-bundle", "-r", "root", "-D", "/dev/stderr"}, temp_.path());
            std::printf("%d %s %s\n%s", to_stderr.exit_code, fs::exists("/dev/stderr.log") ? "made" : "not-made",
                        to_stderr.standard_error == bundle ? "bundle" : "other", to_stderr.standard_output.c_str());
            for (const Texts& arguments : {Texts{"quick-bundle", "-r", "root", "-D", "/dev/null"},
                                           Texts{"bundle", "-r", "root", "-D", "/dev/null", "files.log"}}) {
                const RunResult to_null = run_bundler_in(arguments, temp_.path());
                std::printf("%d %s\n%s", to_null.exit_code, fs::exists("/dev/null.log") ? "made" : "not-made",
                            to_null.standard_output.c_str());
            }
        },
        std::chrono::seconds(60));
    if (!child || child->exit_code == no_device_folder) GTEST_SKIP() << "no folder of devices of our own here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(child->standard_output, "0 not-made bundle\n" + no_listing("/dev/stderr") + "0 not-made\n" +
                                          no_listing("/dev/null") + "0 not-made\n" + no_listing("/dev/null"));
}

// A device or a named pipe named by -D is written into as it stands and stays what it
// was: a pipe carries the very bytes that a file would have held. Such a destination
// has no folder of its own for a listing beside it, so none is made (a stray file in
// /dev would be the least of it), the run says so, and it ends well.
TEST_F(QuickBundleTest, ADeviceOrPipeAsDestinationTakesTheBundleAndNoListing)
{
    temp_.write_file("root/a.txt", "alpha");
    ASSERT_EQ(run_bundler_in({"quick-bundle", "-r", "root", "-D", "file.bundle"}, temp_.path()).exit_code, 0);
    const std::string bundle = temp_.read_file("file.bundle");
    const auto no_listing = [](const std::string& destination) {
        return banner + "Bundle listing not written: " + destination + " is not a regular file\n";
    };
    ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0666), 0);
    test_support::PipeReader reader(temp_ / "pipe");
    const RunResult to_pipe = run_bundler_in({"quick-bundle", "-r", "root", "-D", "pipe"}, temp_.path());
    EXPECT_EQ(to_pipe.exit_code, 0) << to_pipe.standard_output;
    EXPECT_EQ(to_pipe.standard_output, no_listing("pipe"));
    EXPECT_EQ(reader.bytes(), bundle);
    EXPECT_TRUE(fs::is_fifo(temp_ / "pipe"));
    EXPECT_FALSE(fs::exists(temp_ / "pipe.log"));

    if (::mknod((temp_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no device can be made here";
    }
    const RunResult to_device = run_bundler_in({"quick-bundle", "-r", "root", "-D", "null"}, temp_.path());
    EXPECT_EQ(to_device.exit_code, 0) << to_device.standard_output;
    EXPECT_EQ(to_device.standard_output, no_listing("null"));
    EXPECT_TRUE(fs::is_character_file(temp_ / "null"));
    EXPECT_FALSE(fs::exists(temp_ / "null.log"));
}

// /dev/shm is an ordinary tmpfs that users write, mounted below the folder of devices:
// a bundle named there, and the default listing of a tree kept there, get their
// listings as anywhere else. The test mounts a tmpfs of its own at /dev/shm, in a
// mount namespace of its own, so that nothing it writes reaches the host's.
TEST_F(QuickBundleTest, AListingIsWrittenOnAFileSystemMountedBelowTheDeviceFolder)
{
    const fs::path shared_memory = "/dev/shm";
    if (!fs::is_directory(shared_memory)) GTEST_SKIP() << "no /dev/shm here to mount a file system on";
    temp_.write_file("root/a.txt", "alpha");
    const fs::path named = shared_memory / "x.bundle";
    const fs::path tree = shared_memory / "tree";

    // The exit status of a child that may not mount a tmpfs.
    constexpr int no_tmpfs = 78;
    const auto child = test_support::run_with_private_mounts(
        [&] {
            if (::mount("tmpfs", shared_memory.c_str(), "tmpfs", 0, "mode=1777") != 0) ::_exit(no_tmpfs);
            const auto report = [](const RunResult& run, const fs::path& listing) {
                const std::string text = fs::exists(listing) ? test_support::read_file(listing) : "(none)\n";
                std::fputs((std::to_string(run.exit_code) + "\n" + run.standard_output + "listing:\n" + text).c_str(),
                           stdout);
            };
            report(run_bundler_in({"quick-bundle", "-r", "root", "-D", named.string()}, temp_.path()),
                   shared_memory / "x.bundle.log");
            std::fputs(fs::is_regular_file(named) ? "bundle written\n" : "no bundle\n", stdout);
            fs::create_directory(tree);
            test_support::write_file(tree / "a.txt", "alpha");
            report(run_bundler_in({"quick-bundle", "-r", tree.string()}, temp_.path()), tree / "bundles/quick.log");
        },
        std::chrono::seconds(60));
    if (!child || child->exit_code == no_tmpfs) GTEST_SKIP() << "no mount namespace with a tmpfs of its own here";
    EXPECT_EQ(child->exit_code, 0) << child->standard_error;
    EXPECT_EQ(child->standard_output, "0\n" + banner + "listing:\na.txt\nbundle written\n" +
                                          "0\n" + banner + "listing:\na.txt\n");
}

// A socket under the root cannot be read, nor a named pipe without waiting for a
// writer, nor a device as a file of known size: named by the walk, a file log or -F,
// each is reported and left out as a dangling link is, never opened, and the bundle
// holds everything else.
TEST_F(QuickBundleTest, ASocketANamedPipeOrADeviceIsReportedAndLeftOut)
{
    temp_.write_file("root/a.txt", "alpha");
    temp_.write_file("root/sub/b.txt", "beta");
    const test_support::BoundSocket socket(temp_ / "root/sub/s.sock");
    ASSERT_TRUE(socket.bound());
    ASSERT_EQ(::mkfifo((temp_ / "root/sub/p.fifo").c_str(), 0666), 0);
    // /dev/zero reads without end, and a block device is a whole disk: neither is a
    // file of the size its look gives. The block device has no disk behind it here.
    const bool devices = ::mknod((temp_ / "root/sub/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) == 0 &&
                         ::mknod((temp_ / "root/sub/disk").c_str(), S_IFBLK | 0666, ::makedev(7, 255)) == 0;
    if (!devices) {
        fs::remove(temp_ / "root/sub/zero");
        fs::remove(temp_ / "root/sub/disk");
    }
    Texts special = {"p.fifo", "s.sock"};
    if (devices) special = {"disk", "p.fifo", "s.sock", "zero"};  // in listing order
    const std::map<std::string, std::string> kinds{
        {"disk", "block device"}, {"p.fifo", "named pipe"}, {"s.sock", "socket"}, {"zero", "character device"}};
    std::string logged;
    std::string skipped;
    Texts forced;
    for (const std::string& name : special) {
        logged += log_line("sub\\" + name);
        skipped += error_block("Skipped " + (temp_ / "root/sub" / name).string() + ": " + kinds.at(name));
        forced.insert(forced.end(), {"-F", "root/sub/" + name, "-n", name});
    }
    temp_.write_file("files.log", logged + log_line("a.txt"));
    Texts forcing{"quick-bundle", "-r", "root", "-D", "out.bundle"};
    forcing.insert(forcing.end(), forced.begin(), forced.end());
    struct Case {
        Texts arguments;
        std::string output;
        Texts data_order;
        std::string listing;
    };
    const std::vector<Case> cases{
        {{"quick-bundle", "-r", "root", "-D", "out.bundle"}, skipped, {"a.txt", "sub\\b.txt"},
         "a.txt\nsub/\n    b.txt\n"},
        {forcing, skipped, {"a.txt", "sub\\b.txt"}, "a.txt\nsub/\n    b.txt\n"},
        // Met by the walk that enters every file, then named by the log.
        {{"bundle", "-r", "root", "-D", "out.bundle", "files.log"}, skipped + skipped, {"a.txt"},
         "a.txt\nsub/\n    b.txt (NO DATA)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const RunResult result = run_bundler_in(c.arguments, temp_.path());
        EXPECT_EQ(result.standard_output, banner + c.output);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(paths_of(files_in_data_order(temp_ / "out.bundle")), c.data_order);
        EXPECT_EQ(temp_.read_file("out.bundle.log"), c.listing);
    }
    EXPECT_TRUE(fs::is_fifo(temp_ / "root/sub/p.fifo"));
    if (!devices) GTEST_SKIP() << "no device can be made here; pipes and sockets were checked";
}

// The bundle's own output is known by device and inode: reached again through a link
// to the root, the previous bundle is neither packed nor lost.
TEST_F(QuickBundleTest, OwnOutputIsKnownThroughALinkToTheRoot)
{
    temp_.write_file("real/a.txt", "alpha");
    fs::create_directory_symlink("real", temp_ / "link");
    ASSERT_EQ(run_bundler_in({"quick-bundle", "-r", "real", "-D", "real/out.bundle"}, temp_.path()).exit_code, 0);

    const RunResult again = run_bundler_in({"quick-bundle", "-r", "link", "-D", "real/out.bundle"}, temp_.path());
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.standard_output, banner);
    EXPECT_EQ(paths_of(files_in_data_order(temp_ / "real/out.bundle")), (Texts{"a.txt"}));
    EXPECT_EQ(temp_.read_file("real/out.bundle.log"), "a.txt\n");
}

// A link to a folder beside it is walked like the folder; a link back up to a folder
// on the way there is not entered, so the walk ends and bundles each file it reached.
TEST_F(QuickBundleTest, LinkedFolderIsWalkedAndALinkBackUpIsNotEntered)
{
    temp_.write_file("Game/a.txt", "a");
    temp_.write_file("Game/Sub/b.txt", "b");
    fs::create_directory_symlink("..", temp_ / "Game/Sub/up");
    fs::create_directory_symlink("Sub", temp_ / "Game/Other");
    const RunResult result = run_bundler_in({"quick-bundle", "-r", "Game", "-D", "out.bundle"}, temp_.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner);
    EXPECT_EQ(temp_.read_file("out.bundle.log"), "a.txt\nother/\n    b.txt\nsub/\n    b.txt\n");
    const std::vector<StoredFile> stored = files_in_data_order(temp_ / "out.bundle");
    ASSERT_EQ(paths_of(stored), (Texts{"a.txt", "sub\\b.txt", "other\\b.txt"}));
    EXPECT_EQ(stored[1].bytes, "b");
    EXPECT_EQ(stored[2].bytes, "b");
}

// The flags of both commands, their help and the missing root.
TEST(BundleCommandLine, HelpNoRootAndNoLog)
{
    TempDir temp;
    temp.write_file("root/a.txt", "a");
    const std::string shared_help =
        "\n"
        "    -r, --root dir             Specifies root directory (required).\n"
        "    -f, --ignore-file file     Skips specified file/dir when making bundle.\n"
        "    -n, --ignore-name name     Ignores any file with specified name.\n"
        "    -e, --ignore-ext ext       Ignore files with specified extension (e.g. .qsf).\n"
        "    -F, --force-file file      Forces specified file into bundle.\n"
        "    -D, --force-dest file      Forces resulting bundle to be output to specified file.\n"
        "    -m, --skip-missing         Skips creating entries for missing files\n";
    const std::string bundle_help =
        "bundler bundle [options] file_log1 [file_log2] ...\n" + shared_help +
        "    -p, --prepend-bundle file  Prepends the files logged in the file to the bundle.\n"
        "    -a, --append-bundle file   Appends the files logged in the file to the bundle.\n"
        "    -L, --log-union            Adds all files from root directory with filtering after file log.\n"
        "\n"
        "Creates a bundle file from the specified file log. The bundle is stored in the\n"
        "bundles directory and is given the same name as the file log it was created\n"
        "from, unless -D was used.\n";
    const std::string quick_help =
        "bundler quick-bundle [options]\n" + shared_help +
        "\n"
        "Creates a quick bundle of the root directory. Bundles all the files in the\n"
        "directory except those who have been explicity ignored. The bundled data is\n"
        "stored in a file called quick.bundle, unless -D was used.\n";
    const std::string no_root = error_block("No root directory specified.") + error_block("No root");

    struct Case {
        Texts arguments;
        int exit_code;
        std::string output;
    };
    const std::vector<Case> cases{
        {{"bundle"}, 1, bundle_help},
        {{"bundle", "--help"}, 1, bundle_help},
        {{"quick-bundle"}, 1, quick_help},
        {{"quick-bundle", "-h"}, 1, quick_help},
        {{"quick-bundle", "-m"}, 1, no_root},
        {{"bundle", "-m", "x.log"}, 1, no_root},
        {{"-b", "quick-bundle", "-m"}, 1, error_block("No root directory specified.")},
        // Flags without a file log build nothing; a reported unknown flag ends the run with 1.
        {{"bundle", "-r", "root", "-m"}, 0, ""},
        {{"bundle", "-r", "root", "-x", "-m"}, 1, error_block("Unknown flag -x use -h for help")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.arguments.front() + " " + (test.arguments.size() > 1 ? test.arguments[1] : ""));
        const RunResult result = run_bundler_in(test.arguments, temp.path());
        EXPECT_EQ(result.exit_code, test.exit_code);
        EXPECT_EQ(result.standard_output, banner + test.output);
        EXPECT_FALSE(fs::exists(temp / "root/bundles"));
    }
}

// A root that is not there is reported, and nothing is written: an empty bundle
// would take the place of a good one.
TEST(BundleCommandLine, MissingRootIsAnErrorAndWritesNothing)
{
    TempDir temp;
    temp.write_file("out.bundle", "previous bundle");
    temp.write_file("x.log", log_line("a.txt"));
    const std::string missing = engine_form(temp / "missing");
    const std::string expected =
        banner + error_block("Root directory " + missing + " doesn't exist.") + error_block("No root");
    for (const Texts& arguments : {Texts{"quick-bundle", "-r", "missing", "-D", "out.bundle"},
                                   Texts{"quick-bundle", "-r", "missing"},
                                   Texts{"bundle", "-r", "missing", "-D", "out.bundle", "x.log"}}) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const RunResult result = run_bundler_in(arguments, temp.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, expected);
        EXPECT_EQ(names_in(temp.path()), (Texts{"out.bundle", "x.log"}));
        EXPECT_EQ(temp.read_file("out.bundle"), "previous bundle");
    }
}

class BundleCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::vector<std::pair<std::string, std::string>> files{
            {"a.txt", "alpha"}, {"b.txt", "bravo!"}, {"c.txt", "charlie"}, {"d.txt", "delta"},
            {"e.txt", "echo"},  {"f.txt", "foxtrot"}, {"G.txt", "golf"},
        };
        for (const auto& [name, text] : files) temp_.write_file("Root/" + name, text);
        temp_.write_file("prepend.log", log_line("b.txt"));
        temp_.write_file("main.log", log_line("D.TXT") + log_line("a.txt"));
        temp_.write_file("append.log", log_line("f.txt"));
    }

    RunResult bundle(Texts flags)
    {
        Texts arguments{"bundle", "-r", "Root", "-p", "prepend.log", "-a", "append.log", "-n", "g.txt",
                        "-F", (temp_ / "Root/G.txt").string(), "-D", "out.bundle"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        arguments.push_back("main.log");
        return run_bundler_in(arguments, temp_.path());
    }

    TempDir temp_;
};

TEST_F(BundleCommandTest, DataFollowsPrependLogAppendAndForcedFiles)
{
    const RunResult result = bundle({});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner);
    const std::vector<StoredFile> files = files_in_data_order(temp_ / "out.bundle");
    // g.txt is skipped by -n in the walk but forced in by -F; c and e are only walked.
    EXPECT_EQ(paths_of(files), (Texts{"b.txt", "d.txt", "a.txt", "f.txt", "g.txt"}));
    const Texts contents{"bravo!", "delta", "alpha", "foxtrot", "golf"};
    for (std::size_t i = 0; i < files.size() && i < contents.size(); ++i) EXPECT_EQ(files[i].bytes, contents[i]);
    EXPECT_EQ(temp_.read_file("out.bundle.log"),
              "a.txt\nb.txt\nc.txt (NO DATA)\nd.txt\ne.txt (NO DATA)\nf.txt\ng.txt\n");
}

TEST_F(BundleCommandTest, LogUnionAddsTheRestOfTheRootAfterTheLog)
{
    const RunResult result = bundle({"-L"});
    EXPECT_EQ(result.exit_code, 0);
    const std::vector<StoredFile> files = files_in_data_order(temp_ / "out.bundle");
    EXPECT_EQ(paths_of(files), (Texts{"b.txt", "d.txt", "a.txt", "c.txt", "e.txt", "f.txt", "g.txt"}));
    EXPECT_EQ(files.at(3).bytes, "charlie");
    EXPECT_EQ(temp_.read_file("out.bundle.log"), "a.txt\nb.txt\nc.txt\nd.txt\ne.txt\nf.txt\ng.txt\n");
}

TEST_F(BundleCommandTest, SeveralLogsWriteOneAfterAnotherToTheSameDestination)
{
    temp_.write_file("second.log", log_line("c.txt"));
    const RunResult result =
        run_bundler_in({"-v", "bundle", "-r", "Root", "-D", "out.bundle", "main.log", "second.log"}, temp_.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, banner +
                                          "Creating file log bundle from \"main.log\"\n"
                                          "------- Bundle start -------\n"
                                          "Adding directory\n"
                                          "------- Bundle end!! -------\n"
                                          "Creating file log bundle from \"second.log\"\n"
                                          "------- Bundle start -------\n"
                                          "Adding directory\n"
                                          "------- Bundle end!! -------\n");
    EXPECT_EQ(paths_of(files_in_data_order(temp_ / "out.bundle")), (Texts{"c.txt"}));
    EXPECT_EQ(temp_.read_file("out.bundle.log"),
              "a.txt (NO DATA)\nb.txt (NO DATA)\nc.txt\nd.txt (NO DATA)\ne.txt (NO DATA)\nf.txt (NO DATA)\n"
              "g.txt (NO DATA)\n");
}

// A bundle or its listing that would land on a file log of the run, by its name or
// through a link, is refused before anything is written: the log keeps its bytes.
TEST_F(BundleCommandTest, AnOutputThatIsAFileLogOfTheRunIsRefused)
{
    fs::create_symlink("main.log", temp_ / "linked.bundle");
    struct Case {
        Texts arguments;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{"bundle", "-r", "Root", "-D", "linked.bundle", "main.log"},
         "Cannot write linked.bundle: it is the file log main.log"},
        {{"bundle", "-r", "Root", "-D", "append", "-a", "append.log", "main.log"},
         "Cannot write append.log: it is the file log append.log"},
        {{"quick-bundle", "-r", "Root", "-D", "prepend.log", "-p", "prepend.log"},
         "Cannot write prepend.log: it is the file log prepend.log"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.arguments));
        const RunResult result = run_bundler_in(test.arguments, temp_.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + error_block(test.refusal));
    }
    EXPECT_EQ(temp_.read_file("main.log"), log_line("D.TXT") + log_line("a.txt"));
    EXPECT_EQ(temp_.read_file("append.log"), log_line("f.txt"));
    EXPECT_EQ(temp_.read_file("prepend.log"), log_line("b.txt"));
}

// A bundle or listing that would land on a file the run reads (a file of the root, one
// that a log names, a forced file), by its name or through a link, is refused before
// anything is written: the file keeps its bytes and no listing appears. What an earlier
// run left there, or a file of 0 bytes, is replaced as before.
TEST_F(BundleCommandTest, AnOutputThatIsAFileTheRunReadsIsRefusedAndAnEarlierBundleIsReplaced)
{
    temp_.write_file("Root/notes.log", "kept notes");
    temp_.write_file("Root/sub/h.txt", "hotel");
    temp_.write_file("sub.log", log_line("sub/h.txt"));
    fs::create_symlink("Root/e.txt", temp_ / "linked.bundle");
    const std::string forced = engine_form(temp_ / "Root/G.txt");
    struct Case {
        Texts arguments;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{"quick-bundle", "-r", "Root", "-D", "Root/c.txt"},
         "Cannot write Root/c.txt: it is c.txt, a file of the root being bundled"},
        {{"bundle", "-r", "Root", "-D", "linked.bundle", "main.log"},
         "Cannot write linked.bundle: it is e.txt, a file of the root being bundled"},
        {{"quick-bundle", "-r", "Root", "-D", "Root/notes"},
         "Cannot write Root/notes.log: it is notes.log, a file of the root being bundled"},
        // The walk leaves the folder out; the log still reads the file.
        {{"quick-bundle", "-r", "Root", "-n", "sub", "-p", "sub.log", "-D", "Root/sub/h.txt"},
         "Cannot write Root/sub/h.txt: it is sub\\h.txt, which the file log sub.log names"},
        {{"bundle", "-r", "Root", "-n", "g.txt", "-F", "Root/G.txt", "-D", "Root/G.txt", "main.log"},
         "Cannot write Root/G.txt: it is " + forced + ", which -F forces into the bundle"},
    };
    const std::map<std::string, std::string> before = snapshot(temp_.path());
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.arguments));
        const RunResult result = run_bundler_in(test.arguments, temp_.path());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, banner + error_block(test.refusal));
        EXPECT_TRUE(snapshot(temp_.path()) == before);
    }

    // Rebuilt in place inside its own root: the bundle and its listing of the run
    // before are replaced, never packed; an empty file takes the bundle too.
    temp_.write_file("Root/empty.bundle", "");
    for (const char* destination : {"Root/data.bundle", "Root/data.bundle", "Root/empty.bundle"}) {
        const RunResult result = run_bundler_in({"quick-bundle", "-r", "Root", "-D", destination}, temp_.path());
        EXPECT_EQ(result.exit_code, 0) << destination << result.standard_output;
        const std::string own_name = fs::path(destination).filename().string();
        EXPECT_EQ(temp_.read_file(std::string(destination) + ".log").find(own_name), std::string::npos);
    }
}

TEST_F(BundleCommandTest, MissingMainLogEndsTheCommandAndUnreadableLogIsNamed)
{
    temp_.write_file("broken.log", "   <open path=\"a.txt\" flags=\"r\" \n");
    const RunResult broken = run_bundler_in({"bundle", "-r", "Root", "-D", "out.bundle", "broken.log"}, temp_.path());
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.standard_output,
              banner + error_block("Could not load xml: broken.log: broken.log (2): Expected identifier"));
    EXPECT_FALSE(fs::exists(temp_ / "out.bundle"));

    // A prepend log that does not exist is skipped without a word.
    const RunResult skipped =
        run_bundler_in({"bundle", "-r", "Root", "-p", "nothing.log", "-D", "out.bundle", "main.log"}, temp_.path());
    EXPECT_EQ(skipped.exit_code, 0);
    EXPECT_EQ(skipped.standard_output, banner);
}

// A source whose files say they hold more bytes than they deliver.
class ShortReadStore : public ost::DataStore {
public:
    explicit ShortReadStore(std::uint64_t delivered) : delivered_(delivered) {}
    std::uint32_t write(std::uint64_t, const void*, std::uint32_t) override { return 0; }
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override
    {
        const std::uint64_t available = offset < delivered_ ? delivered_ - offset : 0;
        const auto given = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, available));
        std::fill_n(static_cast<char*>(destination), given, 'x');
        return given;
    }

private:
    std::uint64_t delivered_;
};

class ShortReadFileSystem : public ost::FileSystem {
public:
    explicit ShortReadFileSystem(std::uint64_t claimed_size, std::uint64_t delivered = 4)
        : claimed_size_(claimed_size), delivered_(delivered)
    {
    }
    bool exists(std::string_view) override { return true; }
    std::string system_path(std::string_view path, std::uint64_t*, std::uint32_t*) override { return std::string(path); }
    std::string system_path(std::string_view path) override { return std::string(path); }
    std::string full_path(std::string_view path) override { return std::string(path); }
    ost::Archive open(std::string_view path, std::string_view) override
    {
        return ost::Archive(std::string(path), std::make_unique<ShortReadStore>(delivered_), 0, claimed_size_, false);
    }
    bool make_dir(std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
    void list_dir(std::vector<std::string>&, std::string_view, std::string_view, bool) override {}
    std::uint64_t last_write_time(std::string_view) override { return 0; }

private:
    std::uint64_t claimed_size_;
    std::uint64_t delivered_;
};

std::string failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no failure";
}

// Puts one file of `size` bytes at the start of the tree's data area, as the only file.
void add_one_file(BundleTree& tree, const std::string& name, std::uint32_t size)
{
    ost::BundleDirectoryEntry entry;
    entry.present = 1;
    entry.size = size;
    tree.directory.insert(tree.directory.root_map(), name, entry);
    tree.pending_copies.push_back({entry, name});
    tree.data_size = size;
}

TEST(BundleWriter, ShortReadOrChangedSizeFailsAndWritesNoBundle)
{
    ost::Archive output("out", std::make_unique<ost::NullDataStore>(), 0, 0, true);
    ShortReadFileSystem short_source(10);
    EXPECT_EQ(failure_of([&] { copy_file_data(short_source, output, "data\\f.bin", 10); }),
              "Short read while copying data\\f.bin into the bundle (4 of 10 bytes)");
    EXPECT_EQ(failure_of([&] { copy_file_data(short_source, output, "data\\f.bin", 12); }),
              "File changed size while bundling: data\\f.bin (12 bytes expected, 10 found)");

    TempDir temp;
    BundleTree tree;
    add_one_file(tree, "f.bin", 10);
    const std::string destination = (temp / "out.bundle").string();
    EXPECT_EQ(failure_of([&] { write_bundle(tree, short_source, destination); }),
              "Short read while copying f.bin into the bundle (4 of 10 bytes)");
    EXPECT_FALSE(fs::exists(destination));
}

// A file the walk found on disk is read where it was found; one that moved to another
// spelling since is looked up afresh, and one that grew is refused.
TEST(BundleWriter, AFileFoundOnDiskIsReadWhereItIsNow)
{
    TempDir temp;
    temp.write_file("Game/Data/Intro.XML", "<intro/>");
    ost::DiskFileSystem source((temp / "Game").string());
    BundleTree tree;
    tree.add_with_data(source, "data\\intro.xml", "data\\intro.xml");
    ASSERT_EQ(tree.pending_copies.size(), 1u);
    ASSERT_EQ(tree.pending_copies[0].found_at, (temp / "Game/Data/Intro.XML").string());

    fs::rename(temp / "Game/Data/Intro.XML", temp / "Game/Data/INTRO.xml");
    const fs::path moved = temp / "moved.bundle";
    write_bundle(tree, source, moved.string());
    const std::vector<StoredFile> files = files_in_data_order(moved);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, "<intro/>");

    tree.pending_copies[0].found_at = (temp / "Game/Data/INTRO.xml").string();
    temp.write_file("Game/Data/INTRO.xml", "<intro></intro>");
    const fs::path grown = temp / "grown.bundle";
    EXPECT_EQ(failure_of([&] { write_bundle(tree, source, grown.string()); }),
              "File changed size while bundling: data\\intro.xml (8 bytes expected, 15 found)");
    EXPECT_FALSE(fs::exists(grown));
}

// File data is copied in blocks: a read that comes back short in a later block is
// still refused, and counts every byte that did arrive.
TEST(BundleWriter, ShortReadPastTheFirstBlockIsRefused)
{
    ost::Archive output("out", std::make_unique<ost::NullDataStore>(), 0, 0, true);
    ShortReadFileSystem source(1'000'000, 700'000);
    EXPECT_EQ(failure_of([&] { copy_file_data(source, output, "data\\big.bin", 1'000'000); }),
              "Short read while copying data\\big.bin into the bundle (700000 of 1000000 bytes)");
}

// A disk with room for 100 bytes: the write fails part-way, the previous bundle stays
// byte for byte and no temporary file is left beside it.
TEST(BundleWriter, AWriteThatFailsHalfwayLeavesThePreviousBundle)
{
    TempDir temp;
    temp.write_file("data/f.bin", std::string(1000, 'x'));
    temp.write_file("out/out.bundle", "previous bundle");
    BundleTree tree;
    add_one_file(tree, "f.bin", 1000);
    ost::DiskFileSystem source((temp / "data").string());
    {
        const test_support::FileSizeLimit disk_room(100);
        const std::string failure = failure_of([&] { write_bundle(tree, source, (temp / "out/out.bundle").string()); });
        EXPECT_NE(failure.find("Cannot write to file"), std::string::npos) << failure;
    }
    EXPECT_EQ(temp.read_file("out/out.bundle"), "previous bundle");
    EXPECT_EQ(names_in(temp / "out"), Texts{"out.bundle"});
}

// A real tree: mixed-case names, file links and directory links (posix\... point at
// the zone folders). Bundled, listed and extracted again, every file comes back.
class ZoneinfoRoundTrip : public ::testing::Test {
protected:
    static constexpr const char* source = "/usr/share/zoneinfo";

    void SetUp() override
    {
        if (!fs::is_directory(source)) GTEST_SKIP() << source << " is not installed";
        fs::copy(source, temp_ / "zoneinfo", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    TempDir temp_;
};

// One line of `list -f`: the name filled to 59 characters, the tag filled in front
// to reach 79.
std::string flat_row(const std::string& name, const std::string& tag)
{
    std::string line = name;
    if (line.size() < 59) line.resize(59, ' ');
    if (line.size() + tag.size() < 79) line.append(79 - line.size() - tag.size(), ' ');
    return line + tag + "\n";
}

// What `list -r -f` prints for a folder: the files of each directory in name order
// (lower case) with their sizes, then each subdirectory the same way.
void expected_flat_listing(const fs::path& folder, const std::string& prefix, std::string& out)
{
    std::map<std::string, fs::path> files;
    std::map<std::string, fs::path> directories;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        (entry.is_directory() ? directories : files)[name] = entry.path();
    }
    for (const auto& [name, path] : files) {
        out += flat_row(prefix + name, "[" + std::to_string(fs::file_size(path)) + " bytes]");
    }
    for (const auto& [name, path] : directories) expected_flat_listing(path, prefix + name + "\\", out);
}

TEST_F(ZoneinfoRoundTrip, QuickBundleListAndExtract)
{
    const RunResult made = run_bundler_in({"quick-bundle", "-r", "zoneinfo", "-D", "zoneinfo.bundle"}, temp_.path());
    ASSERT_EQ(made.exit_code, 0) << made.standard_output;
    EXPECT_EQ(made.standard_output, banner);

    std::string expected;
    expected_flat_listing(temp_ / "zoneinfo", "", expected);
    const RunResult listed = run_bundler_in({"list", "-r", "-f", "zoneinfo.bundle"}, temp_.path());
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.standard_output, banner + expected);

    temp_.make_directory("extracted");
    const RunResult extracted = run_bundler_in({"extract", "-r", "zoneinfo.bundle", "\\", "extracted"}, temp_.path());
    EXPECT_EQ(extracted.exit_code, 0) << extracted.standard_output;
    std::size_t compared = 0;
    for (auto it = fs::recursive_directory_iterator(temp_ / "zoneinfo", fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) continue;
        std::string relative = it->path().lexically_relative(temp_ / "zoneinfo").string();
        for (char& c : relative) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const fs::path copy = temp_ / "extracted" / relative;
        ASSERT_TRUE(fs::is_regular_file(copy)) << relative;
        EXPECT_EQ(test_support::read_file(copy), test_support::read_file(it->path())) << relative;
        ++compared;
    }
    std::size_t extracted_files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temp_ / "extracted")) {
        if (entry.is_regular_file()) ++extracted_files;
    }
    EXPECT_GT(compared, 500u);
    EXPECT_EQ(extracted_files, compared);
}

}  // namespace
