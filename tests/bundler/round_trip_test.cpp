// Trees packed by every command that writes bundles, then read back whole: listed,
// extracted, applied as a patch and read through the engine's bundle file system,
// byte for byte as the trees were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundler_output.h"
#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/file_system.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Texts = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes; a folder ends in '/'

struct TreeCase {
    const char* name;
    Tree files;
};

// Empty files where the writer places them: at the next multiple of 4 after the data
// before them, which after the last data lies past the end of the bundle.
const std::vector<TreeCase>& trees_with_empty_files()
{
    static const std::vector<TreeCase> cases{
        {"after 1 byte", {{"a.bin", "1"}, {"b.txt", ""}}},
        {"after 2 bytes", {{"a.bin", "12"}, {"b.txt", ""}}},
        {"after 3 bytes", {{"a.bin", "123"}, {"b.txt", ""}}},
        {"after 4 bytes", {{"a.bin", "1234"}, {"b.txt", ""}}},
        {"first", {{"a.txt", ""}, {"b.txt", "xyz"}}},
        {"alone", {{"e.txt", ""}}},
        {"last in nested folders",
         {{"a.txt", "A"},
          {"b.txt", ""},
          {"sub/", ""},
          {"sub/c.txt", "hello"},
          {"sub/deeper/", ""},
          {"sub/deeper/e.txt", ""},
          {"sub/deeper/f.bin", "12345"},
          {"sub/z.txt", ""}}},
        {"before folders that hold data",
         {{"a.txt", "A"}, {"m/", ""}, {"m/n.txt", "nn"}, {"m/o.txt", ""}, {"z.txt", ""}}},
    };
    return cases;
}

// A file log that names every file of the tree, in path order.
std::string log_of(const Tree& tree)
{
    std::string log;
    for (const auto& [path, bytes] : tree) {
        if (!path.ends_with('/')) log += log_line(path);
    }
    return log;
}

// One tree's bundles, in a temporary folder of their own.
class RoundTrip {
public:
    void write_tree(const std::string& folder, const Tree& tree)
    {
        temp_.make_directory(folder);
        for (const auto& [path, bytes] : tree) {
            if (path.ends_with('/')) {
                temp_.make_directory(folder + "/" + path);
            } else {
                temp_.write_file(folder + "/" + path, bytes);
            }
        }
    }

    void write_file(const std::string& path, const std::string& bytes) { temp_.write_file(path, bytes); }

    void run(const Texts& arguments)
    {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const auto result = run_bundler_in(arguments, temp_.path());
        EXPECT_EQ(result.standard_output, banner);
        EXPECT_EQ(result.exit_code, 0);
    }

    // The bundle extracted with -r -d into `folder` (made when missing), and listed.
    Tree extracted(const std::string& bundle, const std::string& folder)
    {
        if (!fs::exists(temp_ / folder)) temp_.make_directory(folder);
        run({"extract", "-r", "-d", bundle, "", folder});
        const auto listed = run_bundler_in({"list", "-r", bundle}, temp_.path());
        EXPECT_EQ(listed.exit_code, 0) << listed.standard_output;
        return snapshot(temp_ / folder);
    }

    // Every file of the tree, read through the engine's bundle file system.
    Tree read_through_file_system(const std::string& bundle, const Tree& tree)
    {
        ost::DiskFileSystem disk("");
        ost::BundleFileSystem file_system;
        file_system.attach(disk.open((temp_ / bundle).string(), "r"), 0);
        Tree read;
        for (const auto& [path, bytes] : tree) {
            if (path.ends_with('/')) {
                EXPECT_TRUE(file_system.is_dir(path)) << path;
                read[path] = "";
                continue;
            }
            ost::Archive file = file_system.open(path, "r");
            std::string content(file.size(), '\0');
            file.checked_read(content.data(), static_cast<std::uint32_t>(content.size()));
            read[path] = content;
        }
        return read;
    }

private:
    TempDir temp_;
};

TEST(RoundTrip, EmptyFilesComeBackFromEveryKindOfBundle)
{
    for (const TreeCase& tree : trees_with_empty_files()) {
        SCOPED_TRACE(tree.name);
        RoundTrip trip;
        trip.write_tree("source", tree.files);

        trip.run({"quick-bundle", "-r", "source", "-D", "quick.bundle"});
        EXPECT_EQ(trip.extracted("quick.bundle", "from_quick"), tree.files);
        EXPECT_EQ(trip.read_through_file_system("quick.bundle", tree.files), tree.files);

        trip.write_file("files.log", log_of(tree.files));
        trip.run({"bundle", "-r", "source", "-D", "logged.bundle", "files.log"});
        EXPECT_EQ(trip.extracted("logged.bundle", "from_log"), tree.files);

        // A patch from a tree that holds one other file: applied to an extraction of
        // that tree, it gives this one.
        trip.write_tree("before", {{"old.txt", "old"}});
        trip.run({"quick-bundle", "-r", "before", "-D", "before.bundle"});
        trip.run({"make-patch", "before.bundle", "quick.bundle", "patch.bundle"});
        trip.extracted("before.bundle", "patched");
        EXPECT_EQ(trip.extracted("patch.bundle", "patched"), tree.files);
    }
}

}  // namespace
