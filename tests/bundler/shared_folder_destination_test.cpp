// Bundles and listings that root writes into a folder that every user may write and
// that has the sticky bit (as /tmp), where another user has put something at the
// name, run through the real bundler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "bundler_output.h"
#include "support/cli_harness.h"
#include "support/plain_user.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;
using test_support::TempDir;

void give_to_other_user(const fs::path& path)
{
    const test_support::PlainUser other = test_support::plain_user();
    ASSERT_EQ(::lchown(path.c_str(), other.user, other.group), 0) << path << ": " << std::strerror(errno);
}

}  // namespace

// Another user's link at the bundle's name is not followed, and root's file that it
// leads to keeps its bytes: the command is refused with exit code 1 and writes
// nothing. Another user's link at the listing's name leaves the bundle written and
// the listing out, as any listing that cannot be made.
TEST(SharedFolderDestination, AnotherUsersLinkIsNotFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the links of another user";
    TempDir temp;
    fs::permissions(temp.path(), fs::perms(0755));
    temp.write_file("root/a.txt", "alpha");
    const fs::path secret = temp.write_file("private/secret", "root's");
    fs::permissions(secret, fs::perms(0600));
    const fs::path shared = temp.make_directory("shared");
    fs::permissions(shared, fs::perms(01777));
    fs::create_symlink(secret, shared / "x.bundle");
    give_to_other_user(shared / "x.bundle");
    fs::create_symlink(secret, shared / "y.bundle.log");
    give_to_other_user(shared / "y.bundle.log");

    const std::string refusal = "it is another user's link in a folder that every user may write and that has the "
                                "sticky bit, which this program does not follow";
    const RunResult bundle = run_bundler_in({"quick-bundle", "-r", "root", "-D", "shared/x.bundle"}, temp.path());
    EXPECT_EQ(bundle.exit_code, 1);
    EXPECT_NE(bundle.standard_output.find("Cannot create shared/x.bundle: " + refusal), std::string::npos)
        << bundle.standard_output;
    const RunResult listing = run_bundler_in({"quick-bundle", "-r", "root", "-D", "shared/y.bundle"}, temp.path());
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_NE(listing.standard_output.find("Bundle listing not written: "), std::string::npos) << listing.standard_output;
    EXPECT_NE(listing.standard_output.find("Cannot create shared/y.bundle.log: " + refusal), std::string::npos)
        << listing.standard_output;
    EXPECT_TRUE(fs::is_regular_file(shared / "y.bundle"));
    EXPECT_EQ(temp.read_file("private/secret"), "root's");
    EXPECT_TRUE(fs::is_symlink(shared / "x.bundle"));
}
