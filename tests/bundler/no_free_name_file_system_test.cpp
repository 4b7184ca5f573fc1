// The bundler's outputs on a file system that keeps no name free and makes no hard
// link, as FAT through FUSE answers (a rename that is to keep its new name free fails
// with EINVAL, a link with EPERM): the real program runs under a filter of its system
// calls that gives those answers, on a disk of its own that has room for each output
// but not for a second copy of it. A bundle and its listing (quick-bundle -D),
// extract's files and a compiled .xmb take their names whole, byte for byte what the
// same run writes on an ordinary file system, as a fresh open reads them, and nothing
// else is left in the folder; a bundle that cannot be replaced for want of room stays
// as it was, and the run says why.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_harness.h"
#include "support/private_mounts.h"
#include "support/refused_calls.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Texts = std::vector<std::string>;

// Every file below `folder` by its path there, with its bytes as a fresh open reads them.
std::map<std::string, std::string> files_below(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = test_support::read_file(entry.path());
    }
    return files;
}

// Bytes that no compression makes smaller, so that the disk's room is what they take.
std::string random_bytes(std::size_t count)
{
    std::mt19937 generator(71);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::string many_elements()
{
    std::string text = "<root>\n";
    for (int i = 0; i < 2000; ++i) {
        text += "  <item name=\"n" + std::to_string(i) + "\" value=\"" + std::string(20, 'v') + "\">text " +
                std::to_string(i) + "</item>\n";
    }
    return text + "</root>\n";
}

struct CommandCase {
    std::string name;
    // The input copied into the folder before the run (compile-xml's), or none.
    std::string input;
    // Run in the test's folder; "<folder>" stands for the output folder.
    Texts arguments;
    bool again;  // run a second time over the first run's outputs
};

std::vector<std::string> with_folder(const Texts& arguments, const fs::path& folder)
{
    std::vector<std::string> result;
    for (std::string argument : arguments) {
        if (const std::size_t at = argument.find("<folder>"); at != std::string::npos)
            argument.replace(at, 8, folder.string());
        result.push_back(argument);
    }
    return result;
}

constexpr std::uintmax_t page = 4096;
std::uintmax_t pages_of(std::uintmax_t bytes) { return (bytes + page - 1) / page; }

}  // namespace

TEST(NoFreeNameFileSystem, OutputsTakeTheirNamesWholeWithRoomForOneCopy)
{
    TempDir temp;
    temp.write_file("tree/big.bin", random_bytes(200 * 1024));
    temp.write_file("tree/sub/a.txt", "alpha");
    temp.write_file("gen.xml", many_elements());
    const auto made =
        test_support::run_bundler_program({"quick-bundle", "-r", (temp / "tree").string(), "-D",
                                           (temp / "tree.bundle").string()});
    ASSERT_EQ(made.exit_code, 0) << made.standard_output;
    const std::vector<CommandCase> cases = {
        {"quick-bundle -D onto a new name", "", {"quick-bundle", "-r", "tree", "-D", "<folder>/out.bundle"}, false},
        {"extract -r", "", {"extract", "-r", "tree.bundle", "", "<folder>"}, false},
        {"compile-xml", "gen.xml", {"compile-xml", "<folder>/gen.xml"}, false},
        {"quick-bundle -D again, no room for a second bundle", "",
         {"quick-bundle", "-r", "tree", "-D", "<folder>/out.bundle"}, true},
    };
    for (const CommandCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The same run on the ordinary file system, which the filtered run must match.
        const fs::path ordinary = temp.make_directory("ordinary-" + std::to_string(&test - cases.data()));
        if (!test.input.empty()) fs::copy_file(temp / test.input, ordinary / test.input);
        test_support::RunOptions options;
        options.working_directory = temp.path();
        const auto reference = test_support::run_bundler_program(with_folder(test.arguments, ordinary), options);
        ASSERT_EQ(reference.exit_code, 0) << reference.standard_output;
        const std::map<std::string, std::string> expected = files_below(ordinary);
        // Room for every file of the folder once, and a little more, but not for a
        // second copy of the largest output.
        std::uintmax_t used = 0;
        std::uintmax_t largest = 0;
        for (const auto& [path, bytes] : expected) {
            used += pages_of(bytes.size());
            if (path != test.input) largest = std::max(largest, pages_of(bytes.size()));
        }
        constexpr std::uintmax_t spare = 4;
        ASSERT_GT(largest, spare);
        const std::string room = "size=" + std::to_string((used + spare) * page);

        const fs::path disk = temp.make_directory("disk-" + std::to_string(&test - cases.data()));
        constexpr int no_tmpfs = 78;
        constexpr int no_filter = 77;
        const auto child = test_support::run_with_private_mounts(
            [&] {
                if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, room.c_str()) != 0) ::_exit(no_tmpfs);
                if (!test.input.empty()) fs::copy_file(temp / test.input, disk / test.input);
                if (!test_support::refuse_calls({true, true})) ::_exit(no_filter);
                std::string report;
                for (int run = 0; run < (test.again ? 2 : 1); ++run) {
                    const auto result = test_support::run_bundler_program(with_folder(test.arguments, disk), options);
                    report += std::to_string(result.exit_code) + "\n" + result.standard_output;
                }
                for (const auto& [path, bytes] : files_below(disk)) {
                    const auto found = expected.find(path);
                    report += path + (found == expected.end() ? " (not in the ordinary run)"
                                      : found->second == bytes ? "" : " (other bytes)") + "\n";
                }
                std::fputs(report.c_str(), stdout);
            },
            std::chrono::seconds(120));
        if (!child || child->exit_code == no_tmpfs) GTEST_SKIP() << "no mount namespace with a tmpfs of its own here";
        if (child->exit_code == no_filter) GTEST_SKIP() << "no filter of system calls here";
        ASSERT_EQ(child->exit_code, 0) << child->standard_error;
        std::string files;
        for (const auto& [path, bytes] : expected) files += path + "\n";
        if (!test.again) {
            EXPECT_EQ(child->standard_output, "0\n" + reference.standard_output + files);
            continue;
        }
        const std::string first = "0\n" + reference.standard_output;
        ASSERT_TRUE(child->standard_output.starts_with(first)) << child->standard_output;
        const std::string second = child->standard_output.substr(first.size());
        EXPECT_TRUE(second.starts_with("1\n")) << second;
        EXPECT_NE(second.find("No space left on device"), std::string::npos) << second;
        EXPECT_TRUE(second.ends_with(files)) << second;
    }
}
