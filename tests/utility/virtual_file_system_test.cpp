/*
 * Tests for VirtualFileSystem, which resolves paths over mounts of disk and bundle file systems.
 * Paths are matched without regard to case or slash direction and are reported in lowercase with
 * backslashes. An earlier mount serves a file first, and a bundle's removal record hides the same
 * path in later mounts. Writes reach only writable mounts, and opens can be logged to
 * bundles/<script>.xml under the disk root. BundleBuilder writes bundle bytes; the fixture stores
 * each bundle as a file of its own and attaches it to a BundleFileSystem through a DiskFileSystem
 * with an empty root.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "support/temp_dir.h"

namespace ost {
namespace {

using test_support::TempDir;

// Builds a version 2 bundle: the directory comes first, the file data from a fixed
// offset on, so offsets are known while the directory is still being written.
class BundleBuilder {
public:
    // The directory records must stay under this size, because bytes() resizes to it and a longer
    // directory would be cut off.
    static constexpr std::uint64_t data_start = 4096;

    BundleBuilder& directory(const std::string& name) {
        // Tag 1 opens a directory; its second byte is 1, the value a present file carries where a
        // removal carries 0.
        u8(1).u8(1).text(name);
        return *this;
    }
    // Tag 3 closes the list of the innermost open directory.
    BundleBuilder& end_directory() { return u8(3); }
    BundleBuilder& file(const std::string& name, const std::string& content) {
        // Tag 2, then an absolute offset: data_start plus the bytes already queued. A first file
        // sits at 4096, and a 5-byte first file puts the next at 4101. Then a 32-bit size, a
        // present byte of 1, and the name.
        u8(2).u64(data_start + data_.size()).u32(static_cast<std::uint32_t>(content.size())).u8(1).text(name);
        data_ += content;
        return *this;
    }
    // A removal record has offset 0, size 0 and present byte 0.
    BundleBuilder& removed(const std::string& name) { return u8(2).u64(0).u32(0).u8(0).text(name); }

    std::string bytes() const {
        // A 16-byte header: the magic text, version 2, then two zero words, written in host byte
        // order like every number here.
        std::string out = "BNDL";
        for (std::uint32_t value : {2u, 0u, 0u}) out.append(reinterpret_cast<const char*>(&value), 4);
        out += directory_;
        out += '\3';  // end of the root list
        // Pads with zeros up to data_start, so each file's data lands at the offset its record
        // gives.
        out.resize(data_start, '\0');
        return out + data_;
    }

private:
    BundleBuilder& u8(std::uint8_t value) {
        directory_ += static_cast<char>(value);
        return *this;
    }
    BundleBuilder& u32(std::uint32_t value) {
        directory_.append(reinterpret_cast<const char*>(&value), 4);
        return *this;
    }
    BundleBuilder& u64(std::uint64_t value) {
        directory_.append(reinterpret_cast<const char*>(&value), 8);
        return *this;
    }
    BundleBuilder& text(const std::string& name) {
        directory_ += name;
        directory_ += '\0';
        return *this;
    }

    std::string directory_;
    std::string data_;
};

// Reads exactly size() bytes, so the string's length matches the archive's size.
std::string read_all(Archive archive) {
    std::string bytes(archive.size(), '\0');
    archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

class VirtualFileSystemTest : public ::testing::Test {
protected:
    // A bundle file system over `bundle`, written to a file of its own.
    std::unique_ptr<BundleFileSystem> make_bundle(const BundleBuilder& bundle) {
        // Numbered names keep two bundles in one test from sharing a file. They go in bundles_,
        // not disk_root_, so they never show up in disk listings.
        const auto path = bundles_.write_file("test" + std::to_string(++bundle_count_) + ".bundle", bundle.bytes());
        // An empty root lets the absolute temp path be opened as given.
        DiskFileSystem absolute("");
        auto file_system = std::make_unique<BundleFileSystem>();
        file_system->attach(absolute.open(path.string(), "r"), 0);
        return file_system;
    }

    TempDir disk_root_;
    // Built from disk_root_, which is declared first and so already exists.
    DiskFileSystem disk_{disk_root_.path().string()};

private:
    TempDir bundles_;
    int bundle_count_ = 0;
};

TEST_F(VirtualFileSystemTest, EarlierMountServesAFileThatBothHold) {
    disk_root_.write_file("shared.txt", "from disk");
    const auto bundle = [] {
        return BundleBuilder().file("bundle_only.txt", "only").file("shared.txt", "from bundle");
    };
    {
        VirtualFileSystem vfs;
        vfs.mount("", disk_);
        vfs.mount("", make_bundle(bundle()));
        // The disk was mounted first, so it serves shared.txt, even when asked as Shared.TXT.
        EXPECT_EQ(read_all(vfs.open("Shared.TXT", "r")), "from disk");
        EXPECT_EQ(read_all(vfs.open("bundle_only.txt", "r")), "only");
    }
    {
        VirtualFileSystem vfs;
        vfs.mount("", make_bundle(bundle()));
        vfs.mount("", disk_);
        EXPECT_EQ(read_all(vfs.open("shared.txt", "r")), "from bundle");
    }
}

TEST_F(VirtualFileSystemTest, RemovalRecordedByAnEarlierMountHidesLaterFiles) {
    disk_root_.write_file("maps/old.xml", "old");
    disk_root_.write_file("maps/new.xml", "new");
    VirtualFileSystem vfs;
    // The bundle, mounted first, records maps/old.xml as removed.
    vfs.mount("", make_bundle(BundleBuilder().directory("maps").removed("old.xml").end_directory()));
    vfs.mount("", disk_);

    EXPECT_FALSE(vfs.exists("maps\\old.xml"));
    // A hidden file opens as an archive with no store and size 0, and system_path hands the path
    // back unchanged.
    const Archive hidden = vfs.open("Maps/Old.xml", "r");
    EXPECT_FALSE(hidden.has_store());
    EXPECT_EQ(hidden.size(), 0u);
    EXPECT_EQ(vfs.system_path("maps\\old.xml"), "maps\\old.xml");
    EXPECT_EQ(vfs.last_write_time("maps\\old.xml"), 0u);

    // A path the bundle holds no record of is still found on the disk.
    EXPECT_TRUE(vfs.exists("maps\\new.xml"));
    EXPECT_EQ(read_all(vfs.open("maps\\new.xml", "r")), "new");
}

TEST_F(VirtualFileSystemTest, HeldFileIsOpenedFromTheMountThatHoldsItAndLoggedAsAnOpen) {
    disk_root_.write_file("maps/old.xml", "old");
    disk_root_.write_file("maps/new.xml", "new");
    VirtualFileSystem vfs;
    vfs.mount("", make_bundle(BundleBuilder().directory("maps").removed("old.xml").file("b.xml", "bundled").end_directory()));
    vfs.mount("", disk_);
    vfs.set_script_name("held");
    // Log lines go to bundles/held.xml under disk_'s root.
    vfs.set_logging(true);

    // find_held logs nothing: the log below holds only the two open_held lines.
    EXPECT_FALSE(vfs.find_held("maps\\old.xml").has_value());  // hidden by the removal record
    // Found in the disk mount with a path in a different case; full_path gives the same canonical
    // path as a direct lookup.
    const std::optional<VirtualFileSystem::HeldFile> on_disk = vfs.find_held("Maps/New.xml");
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->full_path, vfs.full_path("Maps/New.xml"));
    const std::optional<VirtualFileSystem::HeldFile> bundled = vfs.find_held("maps/b.xml");
    ASSERT_TRUE(bundled.has_value());

    // Each is read from the mount that holds it, and logged as an open is.
    EXPECT_EQ(read_all(vfs.open_held(*bundled, "r")), "bundled");
    EXPECT_EQ(read_all(vfs.open_held(*on_disk, "r")), "new");
    const std::string two_opens =
        "   <open path=\"maps\\b.xml\" flags=\"r\" />\n   <open path=\"maps\\new.xml\" flags=\"r\" />\n";
    EXPECT_EQ(disk_root_.read_file("bundles/held.xml"), two_opens);

    // Found and opened in one walk: the same files, the same logged opens, and
    // nothing for a file that no mount holds or that a removal record hides.
    EXPECT_FALSE(vfs.open_if_held("maps\\old.xml").has_value());
    EXPECT_FALSE(vfs.open_if_held("maps\\missing.xml").has_value());
    for (const auto& [path, bytes] : {std::pair{"maps/b.xml", "bundled"}, {"Maps/New.xml", "new"}}) {
        std::optional<VirtualFileSystem::OpenedFile> opened = vfs.open_if_held(path);
        ASSERT_TRUE(opened.has_value()) << path;
        EXPECT_EQ(opened->file.full_path, vfs.full_path(path));
        EXPECT_EQ(read_all(std::move(opened->archive)), bytes);
    }
    EXPECT_EQ(disk_root_.read_file("bundles/held.xml"), two_opens + two_opens);

    // An open that also tells where it found the file: the same files and full
    // paths, and like open it logs a file that no mount holds.
    for (const auto& [path, bytes] : {std::pair{"maps/b.xml", "bundled"}, {"Maps/New.xml", "new"}}) {
        std::optional<VirtualFileSystem::OpenedFile> opened = vfs.open_and_locate(path);
        ASSERT_TRUE(opened.has_value()) << path;
        EXPECT_EQ(opened->file.full_path, vfs.full_path(path));
        EXPECT_EQ(read_all(std::move(opened->archive)), bytes);
    }
    EXPECT_FALSE(vfs.open_and_locate("maps\\old.xml").has_value());
    EXPECT_FALSE(vfs.open_and_locate("Maps/Missing.xml").has_value());
    // open_and_locate logs the hidden and the missing path as well, in canonical form.
    EXPECT_EQ(disk_root_.read_file("bundles/held.xml"),
              two_opens + two_opens + two_opens +
                  "   <open path=\"maps\\old.xml\" flags=\"r\" />\n   <open path=\"maps\\missing.xml\" flags=\"r\" />\n");

    // A name the disk holds that cannot be opened is held, and its open raises as open's does.
    std::filesystem::create_symlink("nowhere.xml", disk_root_.path() / "maps" / "dangling.xml");
    EXPECT_THROW(vfs.open("maps\\dangling.xml", "r"), DiskError);
    EXPECT_THROW(vfs.open_if_held("maps\\dangling.xml"), DiskError);
    EXPECT_THROW(vfs.open_and_locate("maps\\dangling.xml"), DiskError);
}

TEST_F(VirtualFileSystemTest, ListDirGivesEachCanonicalNameOnceInOrderOfFirstAppearance) {
    TempDir second_root;
    // Both A.xml and a.xml are written, so each folder holds case twins that the listing folds
    // into one lowercase name.
    for (const char* name : {"A.xml", "a.xml", "zeta.xml"}) disk_root_.write_file(std::string("levels/") + name, "");
    for (const char* name : {"a.xml", "A.xml", "Beta.xml", "skip.txt"}) {
        second_root.write_file(std::string("levels/") + name, "");
    }
    DiskFileSystem second(second_root.path().string());
    VirtualFileSystem vfs;
    vfs.mount("", disk_);
    vfs.mount("", second);

    std::vector<std::string> names{"kept"};
    // false asks for files; the results are appended after "kept", and skip.txt fails the *.xml
    // pattern.
    vfs.list_dir(names, "Levels", "*.xml", false);
    // zeta.xml from the first mount comes before beta.xml, which only the second mount has.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a.xml", "zeta.xml", "beta.xml"}));
}

// Both kinds listed at once give what a listing of the files and then one of the
// directories give: the same canonical names, and the names the disk leaves out
// told in the same order, under one mount or several.
TEST_F(VirtualFileSystemTest, ListingFilesAndDirsAtOnceMatchesTwoListings) {
    // Collects the message of each name a disk listing leaves out.
    struct Recorder : SkippedNameReporter {
        void skipped(const SkippedName& name) override { messages.push_back(name.message()); }
        std::vector<std::string> messages;
    };
    TempDir second_root;
    // Sub and sub are the case twin folders, and gone.xml below is the dangling link: these are
    // the two names left out.
    for (const char* name : {"Levels/A.xml", "Levels/b.xml", "Levels/Sub/x", "Levels/sub/x", "Levels/Deep/x"}) {
        disk_root_.write_file(name, "");
    }
    std::filesystem::create_symlink("nowhere", disk_root_.path() / "Levels" / "gone.xml");
    for (const char* name : {"levels/a.xml", "levels/C.xml", "levels/deep/y", "levels/more/y"}) {
        second_root.write_file(name, "");
    }
    DiskFileSystem second(second_root.path().string());

    for (const bool two_mounts : {false, true}) {
        SCOPED_TRACE(two_mounts ? "two mounts" : "one mount");
        VirtualFileSystem vfs;
        vfs.mount("", disk_);
        if (two_mounts) vfs.mount("", second);

        Recorder separate;
        // Only disk_ gets a reporter, so every message comes from the first mount.
        disk_.set_skipped_name_reporter(&separate);
        std::vector<std::string> files;
        std::vector<std::string> directories;
        vfs.list_dir(files, "Levels", "*", false);
        vfs.list_dir(directories, "Levels", "*", true);

        Recorder joint;
        disk_.set_skipped_name_reporter(&joint);
        std::vector<std::string> joint_files{"kept"};
        std::vector<std::string> joint_directories;
        vfs.list_files_and_dirs(joint_files, joint_directories, "Levels", "*");
        // Cleared so that disk_ keeps no pointer to joint once this iteration destroys it.
        disk_.set_skipped_name_reporter(nullptr);

        // joint_files started with "kept", so this checks that the joint listing appends rather
        // than clears.
        files.insert(files.begin(), "kept");
        EXPECT_EQ(joint_files, files);
        EXPECT_EQ(joint_directories, directories);
        EXPECT_EQ(joint.messages, separate.messages);
        EXPECT_EQ(separate.messages.size(), 2u);  // the dangling link, then the case twin folder
    }
}

TEST_F(VirtualFileSystemTest, WritesSkipReadOnlyMounts) {
    VirtualFileSystem vfs;
    vfs.mount("", make_bundle(BundleBuilder().file("new.txt", "bundled")));
    vfs.mount("", disk_);

    // The bundle holds new.txt and is mounted first, but it takes no writes, so the file is made
    // on disk as new.txt.
    Archive written = vfs.open("New.txt", "w");
    ASSERT_TRUE(written.has_store());
    written.write_string("fresh");
    // Closing the archive makes the write land on disk before it is read back.
    written = Archive();  // closes the file
    // write_string also writes the closing zero byte, so the file holds 6 bytes.
    EXPECT_EQ(disk_root_.read_file("new.txt"), std::string("fresh", 6));

    EXPECT_TRUE(vfs.make_dir("Made"));
    EXPECT_TRUE(std::filesystem::is_directory(disk_root_ / "made"));
    EXPECT_TRUE(vfs.remove("made"));
    EXPECT_FALSE(std::filesystem::exists(disk_root_ / "made"));
}

TEST_F(VirtualFileSystemTest, LogRecordsEveryOpenWithEscapedAttributes) {
    const std::string intro = "   <open path=\"data\\levels\\intro.xml\" flags=\"r\" />\n";
    // &, " and < are escaped in both attributes; > is left as it is.
    const std::string escaped = "   <open path=\"tom &amp; jerry\\&quot;quote&quot; &lt;1>.xml\" flags=\"r&lt;\" />\n";
    {
        VirtualFileSystem vfs;
        vfs.mount("", disk_);
        vfs.set_script_name("run");
        vfs.set_logging(true);
        // No mount has the file: it is logged all the same.
        EXPECT_FALSE(vfs.open("Data/Levels/Intro.XML", "r").has_store());
        vfs.open("Tom & Jerry/\"Quote\" <1>.xml", "r<");
        // Flushed per line: the log is complete while the stream is still open.
        EXPECT_EQ(disk_root_.read_file("bundles/run.xml"), intro + escaped);
    }
    {
        VirtualFileSystem vfs;
        vfs.mount("", disk_);
        vfs.set_script_name("run");
        vfs.set_logging(true);
        vfs.open("Data/Levels/Intro.XML", "r");
        vfs.set_logging(false);
        // After set_logging(false), this open adds no line.
        vfs.open("not/logged.xml", "r");
    }
    // A second session appends; nothing is logged once logging is off.
    EXPECT_EQ(disk_root_.read_file("bundles/run.xml"), intro + escaped + intro);
}

TEST_F(VirtualFileSystemTest, LogThatCannotBeOpenedDropsLinesAndOpensGoOn) {
    // A file named bundles blocks the log folder. logging() still reports true, and opens still
    // work, with their lines dropped.
    disk_root_.write_file("bundles", "a file where the log folder should be");
    disk_root_.write_file("a.txt", "text");
    VirtualFileSystem vfs;
    vfs.mount("", disk_);
    vfs.set_logging(true);
    EXPECT_TRUE(vfs.logging());
    EXPECT_EQ(read_all(vfs.open("a.txt", "r")), "text");
    vfs.set_logging(false);
    EXPECT_FALSE(vfs.logging());
}

TEST_F(VirtualFileSystemTest, PathThatNoMountCoversIsPassedThrough) {
    VirtualFileSystem vfs;
    // A path outside Data/ is covered by no mount.
    vfs.mount("Data/", disk_);
    std::uint64_t offset = 7;
    std::uint32_t size = 9;
    EXPECT_EQ(vfs.system_path("Other/X.txt"), "Other/X.txt");
    // With no mount, the offset and size outputs keep their values 7 and 9.
    EXPECT_EQ(vfs.system_path("Other/X.txt", &offset, &size), "Other/X.txt");
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(vfs.full_path("Other/X.txt"), "Other/X.txt");
    EXPECT_FALSE(vfs.exists("Other/X.txt"));
    // No mount covers other, so make_dir has nowhere to make it and returns false.
    EXPECT_FALSE(vfs.make_dir("other"));
    const Archive archive = vfs.open("Other/X.txt", "w");
    EXPECT_FALSE(archive.has_store());
    EXPECT_EQ(archive.size(), 0u);
}

TEST_F(VirtualFileSystemTest, MountNumbersRiseByOnePerCall) {
    VirtualFileSystem vfs;
    const std::uint32_t first = vfs.mount("", disk_);
    // Each call returns one more than the last, whatever its mount point.
    EXPECT_EQ(vfs.mount("a", disk_), first + 1);
    EXPECT_EQ(vfs.mount("b", disk_), first + 2);
    VirtualFileSystem other;  // the counter is shared by the process
    // other continues the same count, so first depends on mounts made earlier in the process.
    EXPECT_EQ(other.mount("", disk_), first + 3);
}

TEST_F(VirtualFileSystemTest, ResolvesAPathOverEveryCoveringMountInOrder) {
    DiskFileSystem a(""), b(""), c("");
    VirtualFileSystem vfs;
    vfs.mount("", a);
    vfs.mount("DATA/", b);
    // dat is not a whole leading component of data\maps\x.xml, so c is left out.
    vfs.mount("dat", c);  // covers whole components only
    // Mount points are kept in canonical form: lowercase with a trailing backslash.
    EXPECT_EQ(vfs.mounts()[1].mount_point, "data\\");

    std::vector<VirtualFileSystem::Resolution> resolution;
    ASSERT_TRUE(vfs.find_mounts("Data/Maps/x.xml", resolution));
    ASSERT_EQ(resolution.size(), 2u);
    EXPECT_EQ(resolution[0].file_system, &a);
    EXPECT_EQ(resolution[0].relative_path, "data\\maps\\x.xml");
    EXPECT_EQ(resolution[1].file_system, &b);
    EXPECT_EQ(resolution[1].relative_path, "maps\\x.xml");

    // The mount point itself resolves to an empty path.
    ASSERT_TRUE(vfs.find_mounts("data", resolution));
    ASSERT_EQ(resolution.size(), 2u);
    EXPECT_EQ(resolution[1].relative_path, "");
}

TEST_F(VirtualFileSystemTest, FreeFunctionsReachTheLiveInstance) {
    // With no live instance, the free functions fall back: open gives no store, full_path passes
    // the path through, and the root is "/".
    EXPECT_EQ(VirtualFileSystem::instance(), nullptr);
    EXPECT_FALSE(open_file("a.txt", "r").has_store());
    EXPECT_EQ(full_path("A/b.txt"), "A/b.txt");
    EXPECT_EQ(root_system_path(), "/");

    disk_root_.write_file("a.txt", "text");
    {
        VirtualFileSystem vfs;
        // Building a VirtualFileSystem makes it the instance, and destroying it clears the
        // instance to null again.
        EXPECT_EQ(VirtualFileSystem::instance(), &vfs);
        vfs.mount("", disk_);
        EXPECT_EQ(read_all(open_file("A.TXT", "r")), "text");
        // The root system path is that of disk_, the only mount.
        EXPECT_EQ(root_system_path(), disk_.root());
        EXPECT_EQ(full_path("A.TXT"), "a.txt");
    }
    EXPECT_EQ(VirtualFileSystem::instance(), nullptr);
}

}  // namespace
}  // namespace ost
