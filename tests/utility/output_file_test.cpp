// Files written whole or not at all: the destination keeps its previous bytes until
// the commit, whatever happens before it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ost::OutputFile;
using test_support::TempDir;
using Names = std::vector<std::string>;

Names names_in(const fs::path& folder)
{
    Names names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void write(OutputFile& output, const std::string& bytes)
{
    output.archive().checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::string failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "no failure";
}

// Sets the umask for the object's life.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }

private:
    mode_t previous_;
};

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions(); }

TEST(OutputFile, TheDestinationChangesOnlyAtTheCommit)
{
    TempDir temp;
    const std::string destination = temp.write_file("out.bin", "old bytes").string();
    {
        OutputFile output("out.bin", destination);
        write(output, "new");
        // Beside the destination, hidden, and not the destination.
        const fs::path temporary = output.temporary_path();
        EXPECT_EQ(temporary.parent_path(), temp.path());
        EXPECT_TRUE(temporary.filename().string().starts_with(".out.bin."));
        EXPECT_EQ(temp.read_file("out.bin"), "old bytes");
        output.commit();
        EXPECT_FALSE(fs::exists(temporary));
    }
    EXPECT_EQ(temp.read_file("out.bin"), "new");
    EXPECT_EQ(names_in(temp.path()), Names{"out.bin"});
}

TEST(OutputFile, WithoutACommitNothingIsLeftAndNothingChanges)
{
    TempDir temp;
    temp.write_file("kept.bin", "old bytes");
    {
        OutputFile kept("kept.bin", (temp / "kept.bin").string());
        write(kept, "never seen");
        OutputFile fresh("fresh.bin", (temp / "fresh.bin").string());
        write(fresh, "never seen");
    }
    EXPECT_EQ(temp.read_file("kept.bin"), "old bytes");
    EXPECT_EQ(names_in(temp.path()), Names{"kept.bin"});
}

// A disk with room for 10 bytes: the write fails part-way, the old file stays byte
// for byte and the temporary file goes.
TEST(OutputFile, AWriteThatFailsHalfwayLeavesThePreviousFile)
{
    TempDir temp;
    temp.write_file("out.bin", "old bytes");
    {
        OutputFile output("out.bin", (temp / "out.bin").string());
        const test_support::FileSizeLimit disk_room(10);
        const std::string message = failure_of([&] { write(output, std::string(64, 'x')); });
        EXPECT_NE(message.find("Cannot write to file out.bin"), std::string::npos) << message;
    }
    EXPECT_EQ(temp.read_file("out.bin"), "old bytes");
    EXPECT_EQ(names_in(temp.path()), Names{"out.bin"});
}

TEST(OutputFile, TwoWritersOfOneDestinationLeaveTheLastCommit)
{
    TempDir temp;
    const std::string destination = (temp / "out.bin").string();
    OutputFile first("out.bin", destination);
    OutputFile second("out.bin", destination);
    EXPECT_NE(first.temporary_path(), second.temporary_path());
    write(first, "first, longer");
    write(second, "second");
    second.commit();
    first.commit();
    EXPECT_EQ(temp.read_file("out.bin"), "first, longer");
    EXPECT_EQ(names_in(temp.path()), Names{"out.bin"});
}

// A new file gets what a plain create gives (0666 less the umask); a file that
// exists keeps its own permissions.
TEST(OutputFile, PermissionsAreThoseOfAPlainCreate)
{
    TempDir temp;
    const UmaskGuard mask(027);
    {
        OutputFile output("new.bin", (temp / "new.bin").string());
        output.commit();
    }
    EXPECT_EQ(permissions(temp / "new.bin"), fs::perms(0640));

    const fs::path existing = temp.write_file("private.bin", "secret");
    fs::permissions(existing, fs::perms(0600));
    {
        OutputFile output("private.bin", existing.string());
        output.commit();
    }
    EXPECT_EQ(permissions(existing), fs::perms(0600));
}

// A link at the destination is followed: the file it leads to takes the new bytes
// and the link stays a link.
TEST(OutputFile, ALinkAtTheDestinationReplacesItsTarget)
{
    TempDir temp;
    temp.write_file("real/out.bin", "old");
    fs::create_symlink("real/out.bin", temp / "link.bin");
    {
        OutputFile output("link.bin", (temp / "link.bin").string());
        EXPECT_EQ(fs::path(output.destination()), temp / "real/out.bin");
        write(output, "new");
        output.commit();
    }
    EXPECT_TRUE(fs::is_symlink(temp / "link.bin"));
    EXPECT_EQ(temp.read_file("real/out.bin"), "new");
}

TEST(OutputFile, ADestinationThatCannotTakeTheFileIsRefusedWithItsCause)
{
    TempDir temp;
    const std::string missing_folder = (temp / "missing/out.bin").string();
    EXPECT_NE(failure_of([&] { OutputFile("out.bin", missing_folder); }).find("Cannot create out.bin => error code 0x3"),
              std::string::npos);

    // This process reads the file and shares only reading: replacing it would pull
    // it from under that reader, as Windows refuses too.
    const std::string held = temp.write_file("held.bin", "held").string();
    ost::FileDataStore reader(held, ost::sys::open_existing, ost::sys::generic_read, ost::sys::file_share_read);
    EXPECT_NE(failure_of([&] { OutputFile("held.bin", held); }).find("Cannot create held.bin => error code 0x20"),
              std::string::npos);
    EXPECT_EQ(temp.read_file("held.bin"), "held");
    EXPECT_EQ(names_in(temp.path()), Names{"held.bin"});
}

// Through the virtual file system: the file goes to the first writable mount that
// holds its folder, so a path that only a later disk holds is written there.
TEST(OutputFile, TheVirtualFileSystemWritesWhereTheFolderIs)
{
    TempDir temp;
    temp.make_directory("first");
    temp.write_file("second/levels/old.txt", "");
    ost::VirtualFileSystem file_system;
    file_system.mount("", std::make_unique<ost::DiskFileSystem>((temp / "first").string()));
    file_system.mount("", std::make_unique<ost::DiskFileSystem>((temp / "second").string()));
    for (const char* path : {"levels\\new.txt", "top.txt"}) {
        const std::unique_ptr<OutputFile> output = file_system.create_output(path);
        ASSERT_NE(output, nullptr);
        write(*output, path);
        output->commit();
    }
    EXPECT_EQ(temp.read_file("second/levels/new.txt"), "levels\\new.txt");
    EXPECT_EQ(temp.read_file("first/top.txt"), "top.txt");
}

}  // namespace
