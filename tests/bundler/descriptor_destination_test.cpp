// Bundles written to a destination named through a descriptor (-D /dev/fd/N), run
// through the real bundler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;
using Texts = std::vector<std::string>;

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

    TempDir temp_;
    std::string bundle_;
};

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
