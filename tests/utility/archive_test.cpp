/*
 * Checks Archive, a cursor over a bounded or growable window of a DataStore, together with the
 * stores behind it: ConstMemoryDataStore over caller bytes, NullDataStore, which keeps no bytes
 * but tracks a size, and FileDataStore over a real file. Views narrow a parent archive to a window
 * that shares the parent's store, and copies share the store but keep their own positions; the
 * store is deleted with the last archive. The tests trace seeking, bounded and growable reads and
 * writes, zero-terminated strings and lines, and the exact error text of each refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "support/temp_dir.h"

namespace {

using ost::Archive;
using test_support::read_file;
using test_support::TempDir;
// Wrap cases use it: any nonzero offset added to it overflows.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// Ten bytes, so seek and view cases can be checked against a size of 10.
const std::string digits = "0123456789";

// A bounded or growable archive over constant bytes that the test keeps alive.
Archive memory_archive(const std::string& bytes, bool growable = false, std::string name = "mem") {
    // The store only points at `bytes`, so the string must outlive the archive. The window starts
    // at 0 and spans the whole string.
    return Archive(std::move(name),
                   std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                   0, bytes.size(), growable);
}

// Runs `call` and returns the message of the std::range_error it raises, or a marker when none is
// raised, so tests can compare exact texts; any other exception propagates.
template <typename Call>
std::string range_error_text(Call&& call) {
    try {
        call();
    } catch (const std::range_error& error) {
        return error.what();
    }
    return "(no range_error)";
}

// One seek. As the cases show, mode 0 counts from the start, 1 from the current position and 2
// back from the size.
struct SeekCase {
    bool growable;
    std::uint64_t start;
    std::uint64_t offset;
    int mode;
    std::optional<std::uint64_t> expected;  // nothing: the seek error
};

// A refused seek must leave the position and size as they were. A growable archive grows to any
// position past its end, so seeking to 100 gives size 100, but no mode may go below 0 or wrap past
// 2^64. An unknown mode moves to 0 whatever the offset.
TEST(Archive, SetPositionMovesByModeAndNeverWraps) {
    const SeekCase cases[] = {
        {false, 0, 10, 0, 10},        // exactly to the size
        {false, 0, 11, 0, {}},        // past the size
        {false, 0, 3, 2, 7},          // back from the size
        {false, 5, 5, 1, 10},         // forward
        {false, 5, 6, 1, {}},         // forward past the size
        {false, 5, 3, 7, 0},          // unknown mode
        {false, 0, 11, 2, {}},        // back past 0 would wrap
        {false, 5, max_u64, 1, {}},   // forward would wrap
        {true, 0, 100, 0, 100},       // a growable archive grows
        {true, 0, 11, 2, {}},         // even growable, no position below 0
        {true, 5, max_u64 - 4, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "growable " << c.growable << " start " << c.start << " offset " << c.offset
                                        << " mode " << c.mode);
        Archive archive = memory_archive(digits, c.growable, "ten");
        // The starting seek uses mode 0 and stays within the ten bytes, so it never throws.
        archive.set_position(c.start, 0);
        if (c.expected) {
            archive.set_position(c.offset, c.mode);
            EXPECT_EQ(archive.position(), *c.expected);
            EXPECT_EQ(archive.size(), std::max<std::uint64_t>(10, *c.expected));
        } else {
            EXPECT_EQ(range_error_text([&] { archive.set_position(c.offset, c.mode); }),
                      "Archive::set_position() Attempt to seek past end of archive 'ten'");
            EXPECT_EQ(archive.position(), c.start);
            EXPECT_EQ(archive.size(), 10u);
        }
    }
}

// At position 8 only two bytes remain. A four-byte read or write therefore throws and leaves the
// position at 8, while a two-byte read returns "89" and ends at 10.
TEST(Archive, BoundedReadsAndWritesStayInsideAndKeepThePosition) {
    Archive archive = memory_archive(digits, false, "ten");
    archive.set_position(8, 0);
    char buffer[4] = {};
    EXPECT_EQ(range_error_text([&] { archive.checked_read(buffer, 4); }),
              "Archive::checked_read() Attempt to read past end of archive 'ten'");
    EXPECT_EQ(archive.position(), 8u);
    EXPECT_EQ(range_error_text([&] { archive.checked_write("abcd", 4); }),
              "Archive::checked_write() Attempt to write past end of archive 'ten'");
    EXPECT_EQ(archive.checked_read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(archive.position(), 10u);
}

// A read is cut short at the end of the ten bytes (four bytes from offset 6) and returns 0 at or
// past the end, even at 2^64 - 1, where offset + count would wrap. Writing to constant memory and
// reading from the null store throw instead.
TEST(DataStores, MemoryAndNullStoresReadWriteAndRefuseAsSpecified) {
    ost::ConstMemoryDataStore memory(digits.data(), 10);
    char buffer[8] = {};
    EXPECT_EQ(memory.read(6, buffer, 8), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(memory.read(10, buffer, 8), 0u);
    EXPECT_EQ(memory.read(max_u64, buffer, 8), 0u);
    try {
        memory.write(0, "x", 1);
        ADD_FAILURE() << "write to constant memory succeeded";
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "Cant write to const memmory data store");
    }

    ost::NullDataStore null_store;
    try {
        null_store.read(0, buffer, 1);
        ADD_FAILURE() << "read from the null store succeeded";
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "Cant read from null data store");
    }
}

// The growable archive measures output: 16 bytes, then a seek to 100 and four more bytes give a
// size of 104 in both the archive and the store.
TEST(Archive, GrowableArchiveOverNullStoreMeasuresOutput) {
    auto owned = std::make_unique<ost::NullDataStore>();
    const ost::NullDataStore& store = *owned;
    Archive archive("measure", std::move(owned), 0, 0, true);
    const std::vector<char> sixteen(16, 'x');
    EXPECT_EQ(archive.checked_write(sixteen.data(), 16), 16u);
    archive.set_position(100, 0);
    archive.checked_write("abcd", 4);
    EXPECT_EQ(archive.size(), 104u);
    EXPECT_EQ(store.size(), 104u);
}

struct ViewCase {
    bool parent_growable;
    std::uint64_t offset;
    std::uint64_t size;
    bool growable;
    bool accepted;
};

// A view must fit inside a bounded parent; an empty view at offset 10 fits, but one at 11 does
// not. Overflow in offset + size must be caught rather than wrapped, and a growable view is
// refused even with offset 0 and size 0. All refusals share one message naming the parent.
TEST(Archive, ViewsOfABoundedParentLieInsideIt) {
    const ViewCase cases[] = {
        {false, 4, 6, false, true},
        {false, 4, 7, false, false},
        {false, 10, 0, false, true},
        {false, 11, 0, false, false},
        {false, 0, 0, true, false},                 // a growable view of a bounded parent
        {false, max_u64 - 7, 16, false, false},     // offset + size wraps to 8
        {false, 2, max_u64 - 1, false, false},      // so does size + offset
        {true, 100, 50, true, true},                // a growable parent takes any view
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size << " growable " << c.growable);
        const Archive parent = memory_archive(digits, c.parent_growable, "parent");
        if (c.accepted) {
            const Archive view(parent, c.offset, c.size, c.growable);
            EXPECT_EQ(view.size(), c.size);
            EXPECT_EQ(view.position(), 0u);
            EXPECT_EQ(view.name(), "parent");
        } else {
            EXPECT_EQ(range_error_text([&] { Archive(parent, c.offset, c.size, c.growable); }),
                      "Attempt to grow archive parent beyond limits");
        }
    }
}

// Offsets are relative to the enclosing view: the inner view's 3 is the parent's 5. Asking for 4
// bytes from offset 3 of a 6-byte view is refused even though the parent has room.
TEST(Archive, ViewsOfViewsReadTheirOwnWindow) {
    const Archive parent = memory_archive(digits);
    Archive outer(parent, 2, 6, false);  // "234567"
    Archive inner(outer, 3, 2, false);   // "56"
    char buffer[2] = {};
    EXPECT_EQ(inner.checked_read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "56");
    EXPECT_THROW(Archive(outer, 3, 4, false), std::range_error);
}

// A store that tells when it is deleted.
class WatchedStore : public ost::NullDataStore {
public:
    // Keeps a reference to a flag owned by the test, so the flag must outlive the store.
    explicit WatchedStore(bool& deleted) : deleted_(deleted) {}
    ~WatchedStore() override { deleted_ = true; }

private:
    bool& deleted_;
};

// Copy construction and assignment, including self-assignment through a reference, all share the
// one store, and writing through a copy moves only that copy's cursor. The store outlives the
// copies and is deleted only when `first`, the last archive, is reset.
TEST(Archive, CopiesShareTheStoreAndKeepTheirOwnCursor) {
    bool deleted = false;
    auto first = std::make_unique<Archive>("shared", std::make_unique<WatchedStore>(deleted), 0, 0, true);
    {
        Archive copy = *first;
        copy.checked_write("abc", 3);
        EXPECT_EQ(first->position(), 0u);
        Archive assigned;
        assigned = copy;
        const Archive& same = assigned;
        assigned = same;
        EXPECT_EQ(assigned.position(), 3u);
    }
    EXPECT_FALSE(deleted);
    first->checked_write("x", 1);
    first.reset();
    EXPECT_TRUE(deleted);
}

// Without a store, reads return 0 and leave both the buffer and the position alone, the text
// readers clear their string, and a write throws an error naming the archive.
TEST(Archive, WithoutStoreReadsNothingAndRefusesWrites) {
    Archive archive("missing.txt", nullptr, 0, 0, true);
    EXPECT_FALSE(archive.has_store());
    char buffer[4] = {'k', 'e', 'e', 'p'};
    EXPECT_EQ(archive.checked_read(buffer, 4), 0u);
    EXPECT_EQ(archive.position(), 0u);
    EXPECT_EQ(std::string(buffer, 4), "keep");
    std::string text = "old";
    archive.read_string(text);
    EXPECT_EQ(text, "");
    archive.read_line(text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(archive.position(), 0u);
    try {
        archive.checked_write("x", 1);
        ADD_FAILURE() << "write without a store succeeded";
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_NE(std::string(error.what()).find("'missing.txt' has no data store"), std::string::npos);
    }
    EXPECT_EQ(archive.size(), 0u);
}

struct TextCase {
    const char* label;
    std::string bytes;
    std::uint64_t view_offset;
    // With view_size max_u64, or with growable set, text_archive returns the whole-string archive;
    // any other value becomes a bounded view at view_offset.
    std::uint64_t view_size;  // max_u64: the whole store, bounded; 0 with growable: a growable archive
    bool growable;
    std::vector<std::pair<std::string, std::uint64_t>> expected;  // text and position after each read
};

// The view shares the whole-string archive's store, so returning it alone keeps the bytes
// reachable.
Archive text_archive(const std::string& bytes, const TextCase& c) {
    Archive whole = memory_archive(bytes, c.growable, "text");
    if (c.growable || c.view_size == max_u64) return whole;
    return Archive(whole, c.view_offset, c.view_size, false);
}

// read_string consumes the terminating zero byte, so in "abc\0def" the position is 4 after "abc".
// At the store end or the view end it stops without a terminator, and a read that starts at the
// end gives "" and leaves the position where it was. The 600-byte cases check that long strings
// end at the right place.
TEST(Archive, ReadStringStopsAtZeroByteStoreEndAndArchiveEnd) {
    const std::string long_text(600, 's');
    const TextCase cases[] = {
        {"two strings", std::string("abc\0def", 7), 0, max_u64, false, {{"abc", 4}, {"def", 7}, {"", 7}}},
        {"across a chunk edge", long_text + std::string(1, '\0') + "t", 0, max_u64, false, {{long_text, 601}, {"t", 602}}},
        {"growable, unterminated", "xyz", 0, 0, true, {{"xyz", 3}}},
        {"empty string", std::string("\0a", 2), 0, max_u64, false, {{"", 1}, {"a", 2}}},
        // A view ends the string at its own end, not at the next file's bytes.
        {"view end", std::string("abcdef\0", 7), 0, 3, false, {{"abc", 3}}},
        {"long view end", long_text + "tail", 0, 600, false, {{long_text, 600}}},
        {"view inside", std::string("xx\0ab\0yy", 8), 3, 3, false, {{"ab", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Archive archive = text_archive(c.bytes, c);
        for (const auto& [text, position] : c.expected) {
            std::string read = "junk";
            archive.read_string(read);
            EXPECT_EQ(read, text);
            EXPECT_EQ(archive.position(), position);
        }
    }
}

// A line ends at LF or at a zero byte, and the ending is consumed. A CR directly before LF is
// dropped ("ab\r\n" gives "ab" with position 4), a lone CR stays in the text, and a 2-byte view
// cuts "abcd" to "ab".
TEST(Archive, ReadLineSplitsAtLineFeedOrZeroByte) {
    const std::string long_line(700, 'l');
    const TextCase cases[] = {
        {"CR LF, empty line, last line", "ab\r\n\nc", 0, max_u64, false, {{"ab", 4}, {"", 5}, {"c", 6}, {"", 6}}},
        {"zero byte ends a line", std::string("ab\0cd\nef", 8), 0, max_u64, false, {{"ab", 3}, {"cd", 6}, {"ef", 8}}},
        {"longer than a chunk", long_line + "\nz", 0, max_u64, false, {{long_line, 701}, {"z", 702}}},
        {"view end", "abcd\n", 0, 2, false, {{"ab", 2}}},
        {"lone CR kept", "a\rb\n", 0, max_u64, false, {{"a\rb", 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Archive archive = text_archive(c.bytes, c);
        for (const auto& [text, position] : c.expected) {
            std::string read = "junk";
            archive.read_line(read);
            EXPECT_EQ(read, text);
            EXPECT_EQ(archive.position(), position);
        }
    }
}

// write_string writes the text and its zero byte, so "abc" takes 4 bytes and "" takes one. In a
// bounded archive of size 3 those 4 bytes do not fit, so the whole write is refused: nothing
// reaches the store and the position stays at 0.
TEST(Archive, WriteStringWritesTheZeroByteAndNothingWhenItDoesNotFit) {
    auto owned = std::make_unique<ost::NullDataStore>();
    const ost::NullDataStore& store = *owned;
    Archive archive("out", std::move(owned), 0, 0, true);
    archive.write_string("abc");
    EXPECT_EQ(archive.position(), 4u);
    archive.write_string("");
    EXPECT_EQ(archive.position(), 5u);
    EXPECT_EQ(store.size(), 5u);

    auto small_owned = std::make_unique<ost::NullDataStore>();
    const ost::NullDataStore& small_store = *small_owned;
    Archive bounded("small", std::move(small_owned), 0, 3, false);
    EXPECT_EQ(range_error_text([&] { bounded.write_string("abc"); }),
              "Archive::checked_write() Attempt to write past end of archive 'small'");
    EXPECT_EQ(small_store.size(), 0u);
    EXPECT_EQ(bounded.position(), 0u);
}

// Writes a uint32, then "name" with its zero byte, then seeks to 20 and writes "end\n". The 4 + 5
// written bytes and the 11-byte gap read back as the value, "name" and 12 zeros, for a size of 24.
// The expected bytes 44 33 22 11 assume a little-endian machine. Reading back checks a short read
// at the file end, a read past it returning 0, and a seek 4 back from the end landing on the last
// line.
TEST(FileDataStore, RoundTripThroughArchives) {
    TempDir folder;
    const std::string path = (folder / "data.bin").string();
    {
        Archive out(path,
                    std::make_unique<ost::FileDataStore>(path, ost::sys::create_always,
                                                         ost::sys::generic_read | ost::sys::generic_write,
                                                         ost::sys::file_share_read),
                    0, 0, true);
        const std::uint32_t value = 0x11223344;
        out.checked_write(&value, sizeof value);
        out.write_string("name");
        out.set_position(20, 0);
        out.checked_write("end\n", 4);
        EXPECT_EQ(out.size(), 24u);
    }
    EXPECT_EQ(read_file(path), std::string("\x44\x33\x22\x11name", 8) + std::string(12, '\0') + "end\n");

    auto store = std::make_unique<ost::FileDataStore>(path, ost::sys::open_existing, ost::sys::generic_read,
                                                      ost::sys::file_share_read);
    EXPECT_TRUE(store->is_open());
    EXPECT_EQ(store->size(), 24u);
    char tail[8] = {};
    EXPECT_EQ(store->read(20, tail, 8), 4u);  // short at the end of the file
    EXPECT_EQ(store->read(100, tail, 8), 0u);
    const std::uint64_t size = store->size();
    Archive in(path, std::move(store), 0, size, false);
    std::uint32_t value = 0;
    in.checked_read(&value, sizeof value);
    EXPECT_EQ(value, 0x11223344u);
    std::string text;
    in.read_string(text);
    EXPECT_EQ(text, "name");
    in.set_position(4, Archive::from_end);
    in.read_line(text);
    EXPECT_EQ(text, "end");
    EXPECT_EQ(in.position(), 24u);
}

// Returns the DiskError message raised when opening `path`, or "(opened)"; a store that does open
// is destroyed as the try block ends.
std::string open_error(const std::string& path, std::uint32_t create_mode, std::uint32_t access,
                       std::uint32_t share_mode) {
    try {
        ost::FileDataStore store(path, create_mode, access, share_mode);
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "(opened)";
}

// The message must begin with the source file location and end with the path, each flag in hex as
// passed, the error code and the system text for that code, which must not be empty. Each further
// case must fail with its listed code, and none of them may change the existing file's bytes.
TEST(FileDataStore, OpenFailuresNameFileNumbersAndCode) {
    TempDir folder;
    const std::string missing = (folder / "missing.bin").string();
    const std::string message = open_error(missing, ost::sys::open_existing, ost::sys::generic_read, 1);
    const std::string expected_tail = ") Cannot open " + missing +
                                      " with create mode: 0x3, access: 0x80000000, share_mode: 0x1 => error code 0x2: " +
                                      ost::sys::error_text(2);
    EXPECT_EQ(message.rfind("source/utility/archive/data_stores.cpp(", 0), 0u) << message;
    ASSERT_GE(message.size(), expected_tail.size());
    EXPECT_EQ(message.substr(message.size() - expected_tail.size()), expected_tail);
    EXPECT_NE(ost::sys::error_text(2), "");

    const std::string existing = folder.write_file("existing.bin", "keep").string();
    struct Case {
        std::string path;
        std::uint32_t create_mode;
        std::uint32_t access;
        const char* code;
    };
    const Case cases[] = {
        {existing, ost::sys::create_new, ost::sys::generic_write, "=> error code 0x50: "},
        {(folder / "").string(), ost::sys::open_existing, ost::sys::generic_read, "=> error code 0x5: "},
        {(folder / "no/such/dir/file").string(), ost::sys::create_always, ost::sys::generic_write, "=> error code 0x3: "},
        {existing, 0, ost::sys::generic_read, "=> error code 0x57: "},
        {existing, ost::sys::truncate_existing, ost::sys::generic_read, "=> error code 0x57: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_NE(open_error(c.path, c.create_mode, c.access, 0).find(c.code), std::string::npos);
    }
    EXPECT_EQ(read_file(existing), "keep");
}

TEST(FileDataStore, NameThatIsNotUtf8IsRefused) {
    TempDir folder;
    // The byte 0xff never occurs in UTF-8, so the store must throw before any file is created.
    const std::string path = (folder / "bad\xff.bin").string();
    EXPECT_THROW(ost::FileDataStore(path, ost::sys::create_always, ost::sys::generic_write, 0), ost::ErrorWithCStack);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// While a writer holds the file and shares only reading, a second writer fails with the listed
// code and the file keeps its bytes. A reader that asks only to read, and allows the open writer
// by sharing writing, is let in.
TEST(FileDataStore, SecondWriterOfUnsharedFileIsRefusedAndTheFileKeepsItsBytes) {
    TempDir folder;
    const std::string path = folder.write_file("bundle.bin", "original").string();
    ost::FileDataStore writer(path, ost::sys::open_existing, ost::sys::generic_read | ost::sys::generic_write,
                              ost::sys::file_share_read);
    const std::string message =
        open_error(path, ost::sys::create_always, ost::sys::generic_write, ost::sys::file_share_read);
    EXPECT_NE(message.find("Cannot open " + path + " with create mode: 0x2, access: 0x40000000, share_mode: 0x1"
                           " => error code 0x20: "),
              std::string::npos)
        << message;
    EXPECT_EQ(read_file(path), "original");
    // A reader is welcome: the writer shares reading, and the reader shares writing.
    EXPECT_EQ(open_error(path, ost::sys::open_existing, ost::sys::generic_read,
                         ost::sys::file_share_read | ost::sys::file_share_write),
              "(opened)");
}

// Every write to /dev/full fails, so a write must raise DiskError instead of returning a short
// count. A zero-byte write returns 0 without raising.
TEST(FileDataStore, WriteToAFullDiskRaisesInsteadOfLosingBytes) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ost::FileDataStore store("/dev/full", ost::sys::open_existing, ost::sys::generic_write, 0);
    try {
        store.write(0, "abc", 3);
        ADD_FAILURE() << "write to a full disk succeeded";
    } catch (const ost::DiskError& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot write to file /dev/full => error code 0x70: "),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(store.write(0, "abc", 0), 0u);
}

}  // namespace
