/*
 * Tests the reading and writing of bundle directories. A bundle directory is a tree of directories
 * and files that follows a 16-byte header, written in version 2 with one-byte tags and 64-bit
 * offsets, or in version 1 with 32-bit marks. ByteWriter builds bundles by hand, and
 * bundle_archive reads them from memory. serialize writes a BundleDirectory's entries to a memory
 * archive, so reading and writing can be compared byte for byte. The tests cover path lookup in
 * any case and with either separator, removed entries, listing, BundleFileSystem's use of another
 * FileSystem, and the reader refusing unsafe names, deep nesting, truncation and data past the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/errors.h"

namespace ost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian byte builder for hand-made bundles.
struct ByteWriter {
    // Holds everything appended so far; chained calls end by taking .bytes.
    Bytes bytes;

    ByteWriter& u8(std::uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    // Appends the low byte first, so u32(0x01020304) appends 04 03 02 01.
    ByteWriter& u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    ByteWriter& u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    // Names are NUL-terminated, so "a" takes two bytes.
    ByteWriter& name(const std::string& text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return *this;
    }
    ByteWriter& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // Writes sixteen bytes: the 'BNDL' magic, the version and two zero words. The directory
    // follows straight after.
    ByteWriter& header(std::uint32_t version) {
        bytes.insert(bytes.end(), {'B', 'N', 'D', 'L'});
        return u32(version).u32(0).u32(0);
    }
};

// The example tree: 'a' (directory holding 'b.txt', offset 100, size 5) and
// 'c.bin' (offset 200, size 0).
const Bytes& example_v2_directory() {
    // Version 2 records work as follows. Tag 1 opens a directory (present flag, name). Tag 2 is a
    // file (64-bit offset, 32-bit size, present flag, name). Tag 3 closes the open directory, and
    // the last tag 3 closes the root.
    static const Bytes bytes = ByteWriter()
                                   .u8(1).u8(1).name("a")
                                   .u8(2).u64(100).u32(5).u8(1).name("b.txt")
                                   .u8(3)
                                   .u8(2).u64(200).u32(0).u8(1).name("c.bin")
                                   .u8(3)
                                   .bytes;
    return bytes;
}

const Bytes& example_v1_directory() {
    // Version 1 uses 32-bit marks instead of tags. 0xFFFFFFFF opens a directory and 0xFFFFFFFE
    // closes one. Any other word is a file's offset, followed by its size, flag and name.
    static const Bytes bytes = ByteWriter()
                                   .u32(0xFFFFFFFF).u8(1).name("a")
                                   .u32(100).u32(5).u8(1).name("b.txt")
                                   .u32(0xFFFFFFFE)
                                   .u32(200).u32(0).u8(1).name("c.bin")
                                   .u32(0xFFFFFFFE)
                                   .bytes;
    return bytes;
}

// A bundle in memory: the archive shares a store over bytes the fixture keeps alive.
class BundleTest : public ::testing::Test {
protected:
    // Copies the bytes into held_ so the store's pointer stays valid while the fixture lives.
    // Because each copy sits behind a unique_ptr, it keeps its address as held_ grows. The whole
    // copy becomes the archive, from offset 0.
    Archive bundle_archive(const Bytes& bytes, const std::string& name = "test.bundle", bool growable = false) {
        held_.push_back(std::make_unique<Bytes>(bytes));
        const Bytes& kept = *held_.back();
        return Archive(name, std::make_unique<ConstMemoryDataStore>(kept.data(), static_cast<std::uint32_t>(kept.size())),
                       0, kept.size(), growable);
    }

    // Header, directory, and data bytes 0, 1, 2 ... up to offset 210.
    Bytes example_bundle(std::uint32_t version) {
        // Version 1 gets the v1 directory and any other version the v2 bytes. File offsets are
        // absolute within the bundle, and the padding byte at position n has value n, so 'b.txt'
        // at 100 holds the bytes 100 to 104.
        Bytes bytes = ByteWriter().header(version).raw(version == 1 ? example_v1_directory() : example_v2_directory()).bytes;
        while (bytes.size() < 210) bytes.push_back(static_cast<std::uint8_t>(bytes.size()));
        return bytes;
    }

    // Builds in memory the same tree the example bytes encode, so writing it must reproduce them.
    // 'c.bin' keeps its default size, which the comparison expects to be written as 0.
    static BundleDirectory example_tree(std::uint32_t version) {
        BundleDirectory directory;
        directory.set_version(version);
        auto a = BundleDirectoryEntry::make_directory();
        BundleDirectoryEntry b;
        b.present = 1;
        b.offset = 100;
        b.size = 5;
        directory.insert(*a.children, "b.txt", b);
        BundleDirectoryEntry c;
        c.present = 1;
        c.offset = 200;
        directory.insert(directory.root_map(), "a", a);
        directory.insert(directory.root_map(), "c.bin", c);
        return directory;
    }

    // The reference to the store is taken before the archive takes ownership of it, so its bytes
    // can still be copied out after writing. Only entries are written, with no header, and base is
    // added to every file offset.
    static Bytes serialize(const BundleDirectory& directory, std::int32_t base = 0) {
        auto store = std::make_unique<MemoryDataStore>();
        const MemoryDataStore& written = *store;
        Archive archive("out", std::move(store), 0, 0, true);
        directory.write_entries(archive, directory.root_map(), base);
        return Bytes(written.bytes().begin(), written.bytes().end());
    }

    // Passes only if action throws a std::exception whose message contains fragment; returning
    // normally counts as a failure.
    static void expect_read_error(const std::function<void()>& action, const std::string& fragment) {
        try {
            action();
            ADD_FAILURE() << "no error; expected one containing: " << fragment;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
        }
    }

    // Holds every copy given to bundle_archive until the fixture is destroyed.
    std::vector<std::unique_ptr<Bytes>> held_;
};

TEST_F(BundleTest, WritesTheExampleTreeInBothVersions) {
    EXPECT_EQ(serialize(example_tree(2)), example_v2_directory());
    EXPECT_EQ(serialize(example_tree(1)), example_v1_directory());
    // Any other version writes nothing.
    EXPECT_TRUE(serialize(example_tree(3)).empty());
}

TEST_F(BundleTest, AddsTheSignExtendedBaseToFileOffsets) {
    // A base of -50 is widened with its sign, so b's offset 100 is written as 50 rather than
    // wrapping to a huge value.
    const Bytes v2 = serialize(example_tree(2), -50);
    // 'b.txt' offset follows tag 1, flag, "a\0" and tag 2.
    std::uint64_t offset = 0;
    std::memcpy(&offset, v2.data() + 5, sizeof offset);
    EXPECT_EQ(offset, 50u);
}

TEST_F(BundleTest, ReadsBothVersionsBackIntoTheSameTree) {
    for (std::uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        BundleDirectory directory;
        // Each version reads the same tree back from a complete example bundle, header included.
        directory.read(bundle_archive(example_bundle(version)));
        EXPECT_EQ(directory.version(), version);

        std::uint64_t offset = 0;
        std::uint32_t size = 0;
        EXPECT_TRUE(directory.data_location("a\\b.txt", &offset, &size));
        EXPECT_EQ(offset, 100u);
        EXPECT_EQ(size, 5u);
        EXPECT_TRUE(directory.is_dir("a"));
        EXPECT_TRUE(directory.exists("c.bin"));
        EXPECT_FALSE(directory.has_data("c.bin"));
        // 'c.bin' has no data, so data_location fails but still sets offset to 0; the size pointer
        // may be null.
        EXPECT_FALSE(directory.data_location("c.bin", &offset, nullptr));
        EXPECT_EQ(offset, 0u);

        // Lookup ignores case and accepts '/' for '\\'. The five bytes read are the padding values
        // at the file's offset.
        Archive b = directory.open("A/B.TXT");
        ASSERT_EQ(b.size(), 5u);
        EXPECT_EQ(b.name(), "A/B.TXT");  // named by the path as passed
        std::uint8_t data[5] = {};
        b.checked_read(data, 5);
        EXPECT_EQ(data[0], 100);
        EXPECT_EQ(data[4], 104);

        // An empty file still opens with a store, unlike a directory or a missing path.
        Archive c = directory.open("c.bin");
        EXPECT_TRUE(c.has_store());
        EXPECT_EQ(c.size(), 0u);

        // Written again, the tree gives the bytes it was read from.
        directory.set_version(version);
        EXPECT_EQ(serialize(directory), version == 1 ? example_v1_directory() : example_v2_directory());
    }
}

TEST_F(BundleTest, FindTakesAnyCaseAndSeparator) {
    BundleDirectory directory;
    directory.read(bundle_archive(example_bundle(2)));
    const BundleDirectoryEntry* b = directory.find("a\\b.txt");
    ASSERT_NE(b, nullptr);
    // Leading, doubled and trailing separators are ignored and case is folded; each form yields
    // the very same entry pointer.
    for (const char* path : {"A/B.TXT", "/a//b.txt", "a\\b.txt\\"}) {
        EXPECT_EQ(directory.find(path), b) << path;
    }
    // An empty path finds nothing, not the root.
    EXPECT_EQ(directory.find(""), nullptr);
    EXPECT_EQ(directory.find("a\\missing"), nullptr);
    EXPECT_EQ(directory.find("c.bin\\below"), nullptr);  // a file has nothing below it
    // Directories and missing paths open as empty archives without a store.
    EXPECT_FALSE(directory.open("a").has_store());
    EXPECT_FALSE(directory.open("nothing").has_store());
}

TEST_F(BundleTest, InsertingForgetsACachedMiss) {
    BundleDirectory directory;
    // This miss is remembered, so the insert below must forget it or the new name would stay
    // invisible.
    EXPECT_EQ(directory.find("new.txt"), nullptr);
    BundleDirectoryEntry entry;
    entry.present = 1;
    directory.insert(directory.root_map(), "new.txt", entry);
    EXPECT_NE(directory.find("new.txt"), nullptr);

    EXPECT_EQ(directory.find("other.txt"), nullptr);
    // Writing through the mutable root_map() must drop remembered misses as well.
    directory.root_map().emplace("other.txt", entry);  // the mutable map forgets too
    EXPECT_NE(directory.find("other.txt"), nullptr);
}

// 'a' removed (with 'b.txt' below it), 'c.bin' removed, 'd' present with 'e.xml'.
Bytes removal_directory() {
    // Version 2 records without a header; a present flag of 0 marks an entry as removed.
    return ByteWriter()
        .u8(1).u8(0).name("a")
        .u8(2).u64(0).u32(0).u8(1).name("b.txt")
        .u8(3)
        .u8(2).u64(0).u32(0).u8(0).name("c.bin")
        .u8(1).u8(1).name("d")
        .u8(2).u64(0).u32(0).u8(1).name("e.xml")
        .u8(3)
        .u8(3)
        .bytes;
}

TEST_F(BundleTest, RemovedDirectoryAnswersForItsChildren) {
    BundleFileSystem file_system;
    // The number passed to attach is returned as every path's last write time.
    file_system.attach(bundle_archive(ByteWriter().header(2).raw(removal_directory()).bytes), 1234);
    const BundleDirectory& directory = file_system.directory();

    const BundleDirectoryEntry* a = directory.find("a");
    ASSERT_NE(a, nullptr);
    // A path under a removed directory resolves to that directory's entry, so the removal covers
    // 'b.txt' even though 'b.txt' is stored as present.
    EXPECT_EQ(directory.find("a\\b.txt"), a);
    EXPECT_FALSE(file_system.exists("a\\b.txt"));
    EXPECT_TRUE(file_system.is_removed("a\\b.txt"));
    EXPECT_TRUE(file_system.has_entry("a\\b.txt"));
    // A removed directory is not a directory to the file system, while has_entry counts removed
    // paths too.
    EXPECT_FALSE(file_system.is_dir("a"));
    EXPECT_FALSE(file_system.has_entry("zzz"));
    EXPECT_FALSE(file_system.is_removed("d"));
    EXPECT_EQ(file_system.last_write_time("anything"), 1234u);
    EXPECT_TRUE(file_system.is_read_only());
    EXPECT_FALSE(file_system.make_dir("x"));
    EXPECT_FALSE(file_system.remove("d"));
}

TEST_F(BundleTest, ListShowsRemovedNamesAndListPresentDoesNot) {
    BundleDirectory directory;
    directory.read(bundle_archive(ByteWriter().header(2).raw(removal_directory()).bytes));
    struct Case {
        bool removed_too;
        const char* directory;
        bool directories;
        std::vector<std::string> names;
    };
    // list includes removed names and list_present leaves them out; the directories flag chooses
    // directory names or file names. Inside removed 'a' nothing is listed, although 'b.txt' is
    // stored present. A file path or a missing path lists empty.
    const Case cases[] = {
        {true, "", true, {"a", "d"}},   {true, "", false, {"c.bin"}},  {false, "", true, {"d"}},
        {false, "", false, {}},         {false, "D", false, {"e.xml"}}, {true, "a", false, {}},
        {true, "c.bin", false, {}},     {true, "missing", true, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        if (c.removed_too)
            directory.list(c.directory, c.directories, names);
        else
            directory.list_present(c.directory, c.directories, names);
        EXPECT_EQ(names, c.names) << c.removed_too << " '" << c.directory << "' " << c.directories;
    }
}

TEST_F(BundleTest, UnknownVersionReadsAsAnEmptyTree) {
    BundleDirectory directory;
    // Version 3 is recorded, but its directory is not parsed, so the tree stays empty.
    directory.read(bundle_archive(ByteWriter().header(3).raw(example_v2_directory()).bytes));
    EXPECT_EQ(directory.version(), 3u);
    EXPECT_TRUE(directory.root_map().empty());
    EXPECT_FALSE(directory.exists("a"));
}

TEST_F(BundleTest, RepeatedNameKeepsTheFirstEntryAndStaysInStep) {
    // A second root 'a' does not replace the first, and its child 'second' is dropped. Its records
    // are still consumed, so the later file 'z' is read at the root.
    const Bytes bytes = ByteWriter()
                            .header(2)
                            .u8(1).u8(1).name("a")
                            .u8(2).u64(1).u32(1).u8(1).name("first")
                            .u8(3)
                            .u8(1).u8(1).name("a")
                            .u8(2).u64(2).u32(2).u8(1).name("second")
                            .u8(3)
                            .u8(7)  // an unknown tag is skipped
                            .u8(2).u64(3).u32(3).u8(1).name("z")
                            .u8(3)
                            .bytes;
    BundleDirectory directory;
    directory.read(bundle_archive(bytes));
    EXPECT_TRUE(directory.exists("a\\first"));
    EXPECT_FALSE(directory.exists("a\\second"));
    EXPECT_TRUE(directory.exists("z"));
}

class StubFileSystem : public FileSystem {
public:
    // Only 'loose.txt' exists here, which lets tests tell delegated answers from bundle answers.
    bool exists(std::string_view path) override { return path == "loose.txt"; }
    std::string system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) override {
        if (offset) *offset = 0;
        // The bundle never gives 0xFFFFFFFF as a size, so seeing it shows the answer came from
        // this stub.
        if (size) *size = 0xFFFFFFFF;
        return "disk:" + std::string(path);
    }
    std::string system_path(std::string_view path) override { return "disk:" + std::string(path); }
    std::string full_path(std::string_view path) override { return "full:" + std::string(path); }
    Archive open(std::string_view path, std::string_view) override {
        // A size of 7 marks an archive as coming from this stub.
        return Archive(std::string(path), std::make_unique<NullDataStore>(), 0, 7, false);
    }
    bool make_dir(std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
    void list_dir(std::vector<std::string>&, std::string_view, std::string_view, bool) override {}
    std::uint64_t last_write_time(std::string_view) override { return 0; }
};

TEST_F(BundleTest, FileSystemPathsAndOpen) {
    StubFileSystem disk;
    // disk is the other file system the bundle file system consults.
    BundleFileSystem file_system(&disk);
    file_system.attach(bundle_archive(example_bundle(2)), 0);

    std::uint64_t offset = 1;
    std::uint32_t size = 1;
    // A path found in neither place comes back unchanged, with offset and size cleared from 1 to
    // 0.
    EXPECT_EQ(file_system.system_path("missing.txt", &offset, &size), "missing.txt");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    // A bundled file reports the name 'bundle_' together with its offset and size inside the
    // bundle.
    EXPECT_EQ(file_system.system_path("a\\b.txt", &offset, &size), "bundle_");
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(file_system.system_path("loose.txt", &offset, &size), "disk:loose.txt");
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_EQ(file_system.system_path("loose.txt"), "disk:loose.txt");
    EXPECT_EQ(file_system.full_path("loose.txt"), "full:loose.txt");
    // full_path leaves bundled paths unchanged.
    EXPECT_EQ(file_system.full_path("a\\b.txt"), "a\\b.txt");

    EXPECT_EQ(file_system.open("a\\b.txt", "r").size(), 5u);
    // Without data in the bundle the file system searched first is asked.
    EXPECT_EQ(file_system.open("c.bin", "r").name(), "c.bin");
    EXPECT_EQ(file_system.open("c.bin", "r").size(), 7u);

    // Each of these modes writes, and each yields an empty archive without a store.
    for (const char* mode : {"w", "rw", "w+"}) {
        Archive written = file_system.open("a\\b.txt", mode);
        EXPECT_FALSE(written.has_store()) << mode;
        EXPECT_EQ(written.size(), 0u);
    }

    // With no other file system, an unknown path gets 'bundle_' put in front of it, and a bundled
    // file without data cannot be opened with a store.
    BundleFileSystem alone;
    alone.attach(bundle_archive(example_bundle(2)), 0);
    EXPECT_EQ(alone.system_path("no\\such.file"), "bundle_no\\such.file");
    EXPECT_FALSE(alone.open("c.bin", "r").has_store());
}

TEST_F(BundleTest, ListDirGroupsNamesByPatternPiece) {
    ByteWriter writer;
    writer.header(2);
    // Five files at the root, then a directory 'sub.xml' closed at once, then the root's end tag.
    for (const char* name : {"a.xmb", "a.xml", "b.txt", "b.xmb", "c.xml"})
        writer.u8(2).u64(0).u32(0).u8(1).name(name);
    writer.u8(1).u8(1).name("sub.xml").u8(3);
    writer.u8(3);
    BundleFileSystem file_system;
    file_system.attach(bundle_archive(writer.bytes), 0);

    std::vector<std::string> names{"kept"};
    // Matches are appended after what names already holds, grouped by pattern piece in the order
    // given: every '*.xmb' name comes before any '*.xml' name. Only files are listed, so 'sub.xml'
    // is left out.
    file_system.list_dir(names, "", "*.xmb;*.xml", false);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a.xmb", "b.xmb", "a.xml", "c.xml"}));

    names.clear();
    // With directories requested only 'sub.xml' matches; '/' names the root.
    file_system.list_dir(names, "/", "*.xml", true);
    EXPECT_EQ(names, std::vector<std::string>{"sub.xml"});
}

TEST_F(BundleTest, ReaderRejectsUnsafeNames) {
    // Each name is tried as a file and as a directory, and names holding a separator count as
    // unsafe too. The error must name both the entry and the bundle, and a failed read leaves the
    // root empty.
    for (const std::string name : {"..", ".", "", "a\\b", "a/b"}) {
        for (bool as_directory : {false, true}) {
            SCOPED_TRACE("'" + name + "' directory " + std::to_string(as_directory));
            ByteWriter writer;
            writer.header(2);
            if (as_directory)
                writer.u8(1).u8(1).name(name).u8(3);
            else
                writer.u8(2).u64(0).u32(0).u8(1).name(name);
            writer.u8(3);
            BundleDirectory directory;
            expect_read_error([&] { directory.read(bundle_archive(writer.bytes, "evil.bundle")); },
                              "'" + name + "' in bundle 'evil.bundle'");
            EXPECT_TRUE(directory.root_map().empty());
        }
    }
    // In version 1 as well.
    BundleDirectory directory;
    // Version 1 file record: offset 0, size 0, present flag, the name '..', then the root's end
    // mark.
    const Bytes v1 = ByteWriter().header(1).u32(0).u32(0).u8(1).name("..").u32(0xFFFFFFFE).bytes;
    EXPECT_THROW(directory.read(bundle_archive(v1)), ErrorWithCStack);
}

TEST_F(BundleTest, ReaderLimitsDirectoryNesting) {
    // Builds depth nested directories named 'd', puts a file 'f' in the deepest, then writes
    // depth+1 end tags to close them and the root.
    auto nested = [](int depth) {
        ByteWriter writer;
        writer.header(2);
        for (int i = 0; i < depth; ++i) writer.u8(1).u8(1).name("d");
        writer.u8(2).u64(0).u32(0).u8(1).name("f");
        for (int i = 0; i <= depth; ++i) writer.u8(3);
        return writer.bytes;
    };
    BundleDirectory directory;
    // Exactly 256 levels still read.
    directory.read(bundle_archive(nested(256)));
    std::string deepest;
    for (int i = 0; i < 256; ++i) deepest += "d\\";
    EXPECT_TRUE(directory.exists(deepest + "f"));

    expect_read_error([&] { directory.read(bundle_archive(nested(257), "deep.bundle")); },
                      "deeper than 256 levels in bundle 'deep.bundle'");
    // A far deeper one fails the same way instead of exhausting the stack.
    EXPECT_THROW(directory.read(bundle_archive(nested(100000))), ErrorWithCStack);
}

TEST_F(BundleTest, OpenRefusesFilesPastTheEndOfTheBundle) {
    const struct {
        std::uint64_t offset;
        std::uint32_t size;
    } cases[] = {{60, 1}, {0, 100}, {0xFFFFFFFFFFFFFFF0ull, 0x20}, {0xFFFFFFFFFFFFFFFFull, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes bytes = ByteWriter().header(2).u8(2).u64(c.offset).u32(c.size).u8(1).name("f").u8(3).bytes;
        // The 17 directory bytes are tag 1, offset 8, size 4, flag 1, "f" with its NUL 2, and the
        // end tag 1.
        bytes.resize(60);  // header 16 + directory 17, then data up to 60
        BundleDirectory directory;
        directory.read(bundle_archive(bytes, "small.bundle"));
        expect_read_error([&] { directory.open("f"); }, "Attempt to grow archive small.bundle beyond limits");
    }
}

// The bundle writer puts an empty file at the next multiple of 4 after the data before
// it and writes nothing there, so after the last data its offset lies past the end.
TEST_F(BundleTest, AnEmptyFileOpensEmptyWhereverItsOffsetPoints) {
    // 60 is the very end, 64 lies past it, and the last is the largest offset; with size 0, none
    // of them is refused.
    for (const std::uint64_t offset : {std::uint64_t{60}, std::uint64_t{64}, std::uint64_t{0xFFFFFFFFFFFFFFFF}}) {
        SCOPED_TRACE(offset);
        Bytes bytes = ByteWriter().header(2).u8(2).u64(offset).u32(0).u8(1).name("empty.txt").u8(3).bytes;
        bytes.resize(60);
        BundleDirectory directory;
        directory.read(bundle_archive(bytes, "small.bundle"));
        const Archive view = directory.open("empty.txt");
        EXPECT_TRUE(view.has_store());
        EXPECT_FALSE(view.is_growable());
        EXPECT_EQ(view.size(), 0u);
        EXPECT_EQ(view.name(), "empty.txt");

        BundleFileSystem file_system;
        file_system.attach(bundle_archive(bytes, "small.bundle"), 0);
        EXPECT_TRUE(file_system.exists("empty.txt"));
        EXPECT_EQ(file_system.open("empty.txt", "r").size(), 0u);
    }
}

TEST_F(BundleTest, VersionOneWriterRefusesOffsetsThatCollideWithMarks) {
    // Version 1 holds offsets in 32 bits. 0xFFFFFFFE and 0xFFFFFFFF would read back as the close
    // and open marks, and 0x100000000 does not fit.
    for (std::uint64_t offset : {0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull}) {
        BundleDirectory directory;
        directory.set_version(1);
        BundleDirectoryEntry file;
        file.present = 1;
        file.offset = offset;
        file.size = 1;
        directory.insert(directory.root_map(), "big.bin", file);
        EXPECT_THROW(serialize(directory), ErrorWithCStack) << offset;
        // Version 2 stores it whole.
        directory.set_version(2);
        EXPECT_NO_THROW(serialize(directory));
    }
    // The last offset that fits is written.
    BundleDirectory directory;
    directory.set_version(1);
    BundleDirectoryEntry file;
    file.offset = 0xFFFFFFF0;
    directory.insert(directory.root_map(), "f", file);
    // Base and offset are summed before the check. 0xFFFFFFF0 + 0xD = 0xFFFFFFFD is written, while
    // 0xFFFFFFF0 + 0xE = 0xFFFFFFFE is refused.
    EXPECT_NO_THROW(serialize(directory, 0xD));
    EXPECT_THROW(serialize(directory, 0xE), ErrorWithCStack);
}

TEST_F(BundleTest, TruncatedDirectoryRaisesTheArchiveReadError) {
    Bytes bytes = ByteWriter().header(2).raw(example_v2_directory()).bytes;
    bytes.resize(bytes.size() - 1);  // the final end tag is missing
    BundleDirectory directory;
    expect_read_error([&] { directory.read(bundle_archive(bytes, "cut.bundle")); },
                      "Archive::checked_read() Attempt to read past end of archive 'cut.bundle'");
    // Nothing of the partly read tree is kept after the archive's read error passes through.
    EXPECT_TRUE(directory.root_map().empty());
}

TEST_F(BundleTest, EveryCutOfAValidBundleRaisesOrReads) {
    for (std::uint32_t version : {1u, 2u}) {
        const Bytes whole = ByteWriter().header(version).raw(version == 1 ? example_v1_directory() : example_v2_directory()).bytes;
        // Every prefix from 0 bytes up to the whole bundle is tried: only the whole may read, and
        // every shorter one must throw rather than yield part of a tree.
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            // A growable archive (a file opened for update) has no end to check
            // against: the store running dry must end the read as well.
            for (bool growable : {false, true}) {
                const Archive archive = bundle_archive(cut, "cut.bundle", growable);
                BundleDirectory directory;
                try {
                    directory.read(archive);
                    EXPECT_EQ(length, whole.size()) << "version " << version << " growable " << growable;
                } catch (const std::exception&) {
                    EXPECT_LT(length, whole.size()) << "version " << version << " growable " << growable;
                }
            }
        }
    }
}

// A directory of several hundred kilobytes is read in blocks: names and values
// that straddle a block boundary, and cuts just past one, must read as they do
// from a directory read field by field.
TEST_F(BundleTest, LargeDirectoriesReadBackByteForByte) {
    for (std::uint32_t version : {1u, 2u}) {
        BundleDirectory written;
        written.set_version(version);
        // Builds 40 directories of 100 files with every third file removed. Offsets and sizes
        // differ per file: in dir2, file 5 lies at (205)*7 = 1435 with size 65.
        for (int d = 0; d < 40; ++d) {
            auto folder = BundleDirectoryEntry::make_directory();
            for (int f = 0; f < 100; ++f) {
                BundleDirectoryEntry file;
                file.present = static_cast<std::uint8_t>(f % 3 != 0);
                file.offset = static_cast<std::uint64_t>(d * 100 + f) * 7;
                file.size = static_cast<std::uint32_t>(f * 13);
                // Lengths 1 to 97 move every later field across the block boundaries.
                written.insert(*folder.children, std::to_string(f) + std::string(static_cast<std::size_t>((d * 31 + f) % 97), 'n'),
                               file);
            }
            written.insert(written.root_map(), "dir" + std::to_string(d), folder);
        }
        const Bytes whole = ByteWriter().header(version).raw(serialize(written)).bytes;
        // The bundle must span more than three 64 KB blocks, so reads cross several boundaries.
        ASSERT_GT(whole.size(), 3u * 64 * 1024);

        for (bool growable : {false, true}) {
            BundleDirectory read;
            read.read(bundle_archive(whole, "big.bundle", growable));
            read.set_version(version);
            // Read back and written again, the directory must equal the original byte for byte.
            EXPECT_EQ(ByteWriter().header(version).raw(serialize(read)).bytes, whole)
                << "version " << version << " growable " << growable;
        }
        // Cuts one byte before the 64 KB mark, five bytes after it, and one byte short of the end
        // must each throw and leave the tree empty.
        for (std::size_t cut_length : {std::size_t{64 * 1024 - 1}, std::size_t{64 * 1024 + 5}, whole.size() - 1}) {
            for (bool growable : {false, true}) {
                BundleDirectory read;
                EXPECT_ANY_THROW(read.read(bundle_archive(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut_length)),
                                                          "cut.bundle", growable)))
                    << cut_length;
                EXPECT_TRUE(read.root_map().empty());
            }
        }
    }
}

}  // namespace
}  // namespace ost
