/*
 * Checks a store that keeps its bytes in fixed-size blocks against a memory store that holds
 * everything in one buffer. Each table case replays the same offset writes into both stores. It
 * then streams the block store into an archive backed by a memory store and expects the two
 * results to be byte for byte equal. The remaining tests read back through the block store, where
 * a read stops at the written size and unwritten holes come back as zeros. They also check that
 * the constructor refuses block sizes that are zero, not a power of two, or too large for one
 * 32-bit write.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/exporter/block_data_store.h"
#include "ostrelx/utility/archive.h"

namespace {

// One step of a replayed sequence: the bytes go to offset, which may lie past the current end and
// so leave a hole.
struct Write {
    std::uint64_t offset;
    std::string bytes;
};

// The name labels the case through SCOPED_TRACE, so a failure names the sequence that broke.
struct WriteCase {
    const char* name;
    std::vector<Write> writes;
};

// The bytes a store gathering everything in one buffer ends up with.
std::string gathered_whole(const std::vector<Write>& writes) {
    // The reference result: every write lands in one contiguous buffer.
    ost::MemoryDataStore whole;
    for (const Write& write : writes)
        whole.write(write.offset, write.bytes.data(), static_cast<std::uint32_t>(write.bytes.size()));
    return whole.bytes();
}

// What a file gets from a store of four-byte blocks after the writes.
std::string written_through_blocks(const std::vector<Write>& writes) {
    // Four-byte blocks make short writes cross block borders; for example "defghij" at 3 covers
    // byte 3 of block 0, all of block 1 and bytes 8 and 9 of block 2.
    BlockDataStore blocks(4);
    for (const Write& write : writes)
        EXPECT_EQ(blocks.write(write.offset, write.bytes.data(), static_cast<std::uint32_t>(write.bytes.size())),
                  write.bytes.size());
    // The test keeps a reference to the memory store before the pointer moves into the archive,
    // because it reads what write_to produced through that reference.
    auto file_store = std::make_unique<ost::MemoryDataStore>();
    const ost::MemoryDataStore& file_bytes = *file_store;
    ost::Archive file("model", std::move(file_store), 0, 0, true);
    blocks.write_to(file);
    // The size the block store reports must match the number of bytes the file actually received.
    EXPECT_EQ(blocks.size(), file_bytes.bytes().size());
    return file_bytes.bytes();
}

TEST(BlockDataStore, FileGetsTheBytesOneBufferWouldHold) {
    // In "a size filled in after what it measures", the writes at 0 and 6 leave bytes 2 to 5 as a
    // hole, and "SIZE" then fills exactly that hole in blocks that were already passed. In "a
    // first write past the start", bytes 0 to 5 are never written and must come out as zeros.
    const WriteCase cases[] = {
        {"nothing written", {}},
        {"appends within one block", {{0, "ab"}, {2, "c"}}},
        {"appends across blocks", {{0, "abc"}, {3, "defghij"}, {10, "k"}}},
        {"one write over several blocks", {{0, "abcdefghijklmn"}}},
        {"a size filled in after what it measures", {{0, "hd"}, {6, "payload"}, {2, "SIZE"}, {13, "z"}}},
        {"an early block written again at the end", {{0, "xxxxxxxxxxxx"}, {1, "ab"}, {4, "CD"}}},
        {"a gap over whole blocks reads as zeros", {{0, "a"}, {11, "b"}}},
        {"a gap then a write into it", {{0, "a"}, {9, "end"}, {5, "mid"}}},
        {"a first write past the start", {{6, "late"}}},
        {"empty writes change nothing", {{0, "ab"}, {9, ""}}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both stores get the same writes, so any difference is in the block store.
        EXPECT_EQ(written_through_blocks(c.writes), gathered_whole(c.writes));
    }
}

TEST(BlockDataStore, ReadsWhatWasWrittenUpToTheSize) {
    BlockDataStore blocks(4);
    // Writing 7 bytes at 2 makes the size 9, and bytes 0 and 1 are never written.
    blocks.write(2, "abcdefg", 7);
    char out[16] = {};
    // A 16-byte read from offset 1 is cut to 9 - 1 = 8 bytes, and the first of them is the
    // unwritten zero at offset 1.
    EXPECT_EQ(blocks.read(1, out, 16), 8u);
    EXPECT_EQ(std::string(out, 8), std::string("\0abcdefg", 8));
    // A read that starts exactly at the size returns no bytes.
    EXPECT_EQ(blocks.read(9, out, 4), 0u);
}

TEST(BlockDataStore, BlockSizeIsAPowerOfTwoThatFitsOneWrite) {
    // 0 and 6 are not powers of two; 1 << 32 is a power of two but is larger than the 32-bit
    // length a single write can take.
    for (const std::size_t refused : {std::size_t{0}, std::size_t{6}, std::size_t{1} << 32}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(BlockDataStore{refused}, std::invalid_argument);
    }
}

}  // namespace
