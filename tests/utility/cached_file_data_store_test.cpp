#include "ostrelx/utility/cached_file_data_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "support/temp_dir.h"

namespace {

using ost::CachedFileDataStore;

constexpr std::uint32_t kb = 1024;

// Deterministic file contents in which every byte differs from its neighbours and
// every block from the others.
std::vector<std::byte> make_contents(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::byte> bytes(size);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::byte>(random());
    return bytes;
}

// What the disk behind the scripted reader holds and what was asked of it. A read
// stays in flight until the test lands it, unless the store waits for it first.
struct FakeDisk {
    struct Request {
        std::uint64_t offset;
        std::span<std::byte> destination;
    };

    std::vector<std::byte> contents;
    std::vector<Request> requests;
    bool in_flight = false;
    bool landed = false;
    int waits_before_landing = 0;  // reads the store had to wait for
    int cancels = 0;
    bool fail_size = false;
    bool fail_start = false;
    bool fail_completion = false;

    // The bytes of the read in flight arrive in the store's ring.
    void land() {
        ASSERT_TRUE(in_flight);
        const Request& request = requests.back();
        std::fill(request.destination.begin(), request.destination.end(), std::byte{0xEE});
        std::copy_n(contents.begin() + static_cast<std::ptrdiff_t>(request.offset), bytes_of(request),
                    request.destination.begin());
        landed = true;
    }

    std::size_t bytes_of(const Request& request) const {
        if (request.offset >= contents.size()) return 0;
        return std::min<std::size_t>(request.destination.size(), contents.size() - request.offset);
    }
};

class FakeBlockReader : public ost::sys::AsyncBlockReader {
public:
    explicit FakeBlockReader(std::shared_ptr<FakeDisk> disk) : disk_(std::move(disk)) {}

    std::optional<std::uint64_t> file_size() override {
        if (disk_->fail_size) {
            ost::sys::set_last_error(ost::sys::error_access_denied);
            return std::nullopt;
        }
        return disk_->contents.size();
    }

    bool start(std::uint64_t offset, std::span<std::byte> destination) override {
        EXPECT_FALSE(disk_->in_flight) << "a second read started while one is in flight";
        if (disk_->fail_start) {
            ost::sys::set_last_error(ost::sys::error_invalid_parameter);
            return false;
        }
        disk_->requests.push_back({offset, destination});
        disk_->in_flight = true;
        disk_->landed = false;
        return true;
    }

    bool is_pending() override { return disk_->in_flight && !disk_->landed; }

    std::optional<std::size_t> wait() override {
        EXPECT_TRUE(disk_->in_flight);
        if (!disk_->landed) {
            ++disk_->waits_before_landing;
            disk_->land();
        }
        disk_->in_flight = false;
        if (disk_->fail_completion) {
            ost::sys::set_last_error(ost::sys::error_io_device);
            return std::nullopt;
        }
        return disk_->bytes_of(disk_->requests.back());
    }

    void cancel() noexcept override {
        if (!disk_->in_flight) return;
        ++disk_->cancels;
        disk_->in_flight = false;
    }

private:
    std::shared_ptr<FakeDisk> disk_;
};

// A store over the scripted disk, in blocks of 1 KB.
struct ScriptedStore {
    explicit ScriptedStore(std::size_t file_size, std::uint32_t cache_kb = 3)
        : disk(std::make_shared<FakeDisk>()) {
        disk->contents = make_contents(file_size);
        store = std::make_unique<CachedFileDataStore>("scripted.bin", std::make_unique<FakeBlockReader>(disk),
                                                      cache_kb, 1);
    }

    // Reads through the store and checks the bytes against the disk; returns the count.
    std::uint32_t read_checked(std::uint64_t offset, std::uint32_t count) {
        std::vector<std::byte> buffer(count, std::byte{0x5A});
        const std::uint32_t got = store->read(offset, buffer.data(), count);
        const std::size_t expected =
            offset >= disk->contents.size() ? 0 : std::min<std::size_t>(count, disk->contents.size() - offset);
        EXPECT_EQ(got, expected) << "read of " << count << " at " << offset;
        for (std::size_t i = 0; i < expected; ++i) {
            if (buffer[i] != disk->contents[offset + i]) {
                ADD_FAILURE() << "byte " << offset + i << " differs";
                break;
            }
        }
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(expected), buffer.end(),
                                [](std::byte b) { return b == std::byte{0x5A}; }))
            << "bytes beyond the count read were written";
        return got;
    }

    // The ring slot a request wrote into. The first request of a fresh store fills slot 0.
    std::size_t slot_of(const FakeDisk::Request& request) const {
        return static_cast<std::size_t>(request.destination.data() - disk->requests.front().destination.data()) / kb;
    }

    std::shared_ptr<FakeDisk> disk;
    std::unique_ptr<CachedFileDataStore> store;
};

TEST(CachedFileDataStore, SlotCountIsTheCacheInBlocksCappedByTheFile) {
    struct Case {
        std::size_t file_size;
        std::uint32_t cache_kb, block_kb, slots;
    };
    const Case cases[] = {
        {100 * kb, 192, 64, 2},  // 100 KB spans two 64 KB blocks
        {1024 * kb, 192, 64, 3},
        {64 * kb, 192, 64, 1},
        {64 * kb + 1, 192, 64, 2},
        {1, 192, 64, 1},
        {0, 192, 64, 0},         // an empty file has no blocks
        {1024 * kb, 32, 64, 1},  // a cache smaller than a block still holds one
    };
    for (const Case& c : cases) {
        auto disk = std::make_shared<FakeDisk>();
        disk->contents.resize(c.file_size);
        CachedFileDataStore store("f", std::make_unique<FakeBlockReader>(disk), c.cache_kb, c.block_kb);
        EXPECT_EQ(store.ring_state().slot_count, c.slots) << c.file_size << " bytes, " << c.cache_kb << "/" << c.block_kb;
        EXPECT_EQ(store.size(), c.file_size);
        EXPECT_TRUE(store.is_open());
    }
    // A block of 0 KB would divide by zero.
    EXPECT_THROW(CachedFileDataStore("f", std::make_unique<FakeBlockReader>(std::make_shared<FakeDisk>()), 192, 0),
                 std::invalid_argument);
}

TEST(CachedFileDataStore, FirstReadLoadsItsBlockAndReadsTheNextOneAhead) {
    ScriptedStore s(8 * kb);
    s.read_checked(0, 10);

    ASSERT_EQ(s.disk->requests.size(), 2u);
    EXPECT_EQ(s.disk->requests[0].offset, 0u);
    EXPECT_EQ(s.disk->requests[0].destination.size(), kb);
    EXPECT_EQ(s.disk->waits_before_landing, 1);  // block 0 was waited for
    const auto state = s.store->ring_state();
    EXPECT_EQ(state.first_cached, 0u);
    EXPECT_EQ(state.cached_count, 1u);
    EXPECT_TRUE(state.read_pending);  // block 1 is still on its way into slot 1
    EXPECT_EQ(state.pending_block, 1u);
    EXPECT_EQ(state.pending_slot, 1u);
    EXPECT_EQ(s.disk->requests[1].offset, kb);
}

TEST(CachedFileDataStore, ForwardReaderFindsReadAheadBlocksLoaded) {
    ScriptedStore s(10 * kb + 300);
    bool wrapped = false;
    for (std::uint64_t offset = 0; offset < s.disk->contents.size(); offset += 100) {
        if (s.disk->in_flight) s.disk->land();  // the background read finishes between two reads
        s.read_checked(offset, 100);
        const auto state = s.store->ring_state();
        if (state.read_pending && state.pending_block > 2 && state.pending_slot == 0) wrapped = true;
    }
    // Only the very first block was waited for; every later one had arrived in the background.
    EXPECT_EQ(s.disk->waits_before_landing, 1);
    EXPECT_TRUE(wrapped) << "reading ahead never went round the ring";
    // Each block was read once, in order.
    EXPECT_EQ(s.disk->requests.front().offset, 0u);
    for (std::size_t i = 1; i < s.disk->requests.size(); ++i) {
        const FakeDisk::Request& before = s.disk->requests[i - 1];
        EXPECT_EQ(s.disk->requests[i].offset, before.offset + before.destination.size());
    }
}

TEST(CachedFileDataStore, ReadSpanningTwoBlocksKeepsBothAndTheRunStartsAtTheFirst) {
    ScriptedStore s(8 * kb);
    s.read_checked(kb - 20, 40);
    ASSERT_GE(s.disk->requests.size(), 1u);
    EXPECT_EQ(s.disk->requests[0].offset, 0u);
    EXPECT_EQ(s.disk->requests[0].destination.size(), 2 * kb);  // both blocks in one synchronous read
    const auto state = s.store->ring_state();
    EXPECT_EQ(state.first_cached, 0u);
    EXPECT_EQ(state.cached_count, 2u);
    EXPECT_EQ(state.pending_block, 2u);
}

TEST(CachedFileDataStore, ReadFarAheadOrBackDropsTheRunAndLoadsIntoSlotZero) {
    ScriptedStore s(16 * kb);
    s.read_checked(0, 10);  // block 0 loaded, block 1 in flight

    s.read_checked(9 * kb + 3, 10);
    const FakeDisk::Request far = s.disk->requests[2];
    EXPECT_EQ(far.offset, 9 * kb);
    EXPECT_EQ(s.slot_of(far), 0u);
    auto state = s.store->ring_state();
    EXPECT_EQ(state.ring_start, 0u);
    EXPECT_EQ(state.first_cached, 9u);
    EXPECT_EQ(state.cached_count, 1u);

    s.disk->land();
    s.read_checked(2 * kb + 5, 10);  // back: the block in flight is collected, then everything goes
    const FakeDisk::Request back = s.disk->requests[4];
    EXPECT_EQ(back.offset, 2 * kb);
    EXPECT_EQ(s.slot_of(back), 0u);
    state = s.store->ring_state();
    EXPECT_EQ(state.first_cached, 2u);
    EXPECT_EQ(state.ring_start, 0u);
}

TEST(CachedFileDataStore, RefillKeepsThePreviousBlockAndWrapsTheRing) {
    ScriptedStore s(8 * kb, 2);  // two slots: reading ahead stops when both are full
    s.read_checked(5 * kb, 10);
    s.disk->land();
    s.read_checked(2 * kb, 10);  // back to block 2; block 3 is read ahead into slot 1
    s.disk->land();
    s.read_checked(3 * kb, 10);  // both slots full: nothing more in flight
    EXPECT_FALSE(s.store->ring_state().read_pending);

    // Block 4 is missing: block 3 stays, and block 4 goes into slot 0, round the ring.
    s.read_checked(4 * kb + 1, 10);
    const FakeDisk::Request refill = s.disk->requests.back();
    EXPECT_EQ(refill.offset, 4 * kb);
    EXPECT_EQ(refill.destination.size(), kb);
    EXPECT_EQ(s.slot_of(refill), 0u);
    auto state = s.store->ring_state();
    EXPECT_EQ(state.ring_start, 1u);
    EXPECT_EQ(state.first_cached, 3u);
    EXPECT_EQ(state.cached_count, 2u);

    // A read across blocks 4 and 5 keeps block 4 in slot 0 and puts block 5 in slot 1.
    s.read_checked(5 * kb - 5, 10);
    EXPECT_EQ(s.disk->requests.back().offset, 5 * kb);
    EXPECT_EQ(s.slot_of(s.disk->requests.back()), 1u);
    state = s.store->ring_state();
    EXPECT_EQ(state.first_cached, 4u);
    EXPECT_EQ(state.cached_count, 2u);
}

TEST(CachedFileDataStore, ReadLongerThanTheRingRefillsAsItGoes) {
    ScriptedStore s(12 * kb + 7);
    s.read_checked(300, 7 * kb);  // eight blocks through three slots
    s.read_checked(0, 12 * kb + 7);
    s.read_checked(kb, 11 * kb);
}

TEST(CachedFileDataStore, ReadsStopAtTheEndOfTheFile) {
    ScriptedStore s(2 * kb + 512);
    // Fill every slot with other blocks first, so a stale byte would show.
    s.read_checked(0, 2 * kb);
    s.read_checked(2000, 1000);        // crosses the end: 560 bytes
    s.read_checked(2 * kb + 511, 10);  // the last byte alone
    s.read_checked(2 * kb + 512, 10);  // at the end: nothing
    s.read_checked(1ull << 40, 10);    // far beyond: nothing
    s.read_checked(0, 0xFFFFFFFFu / 4096);
}

TEST(CachedFileDataStore, FileThatShrankReadsZerosWhereItsBytesAreGone) {
    ScriptedStore s(4 * kb);
    const std::vector<std::byte> original = s.disk->contents;
    s.disk->contents.resize(kb + 100);
    std::vector<std::byte> buffer(4 * kb);
    ASSERT_EQ(s.store->read(0, buffer.data(), 4 * kb), 4 * kb);  // the size it had when opened
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kb + 100, original.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + kb + 100, buffer.end(), [](std::byte b) { return b == std::byte{0}; }));
}

TEST(CachedFileDataStore, EmptyFileReadsNothingAndStartsNothing) {
    ScriptedStore s(0);
    EXPECT_EQ(s.read_checked(0, 512), 0u);
    EXPECT_EQ(s.read_checked(1, 1), 0u);
    EXPECT_TRUE(s.disk->requests.empty());
}

TEST(CachedFileDataStore, WriteStoresNothingAndZeroByteReadStartsNothing) {
    ScriptedStore s(4 * kb);
    const char text[] = "changed";
    EXPECT_EQ(s.store->write(0, text, sizeof text), 0u);
    EXPECT_EQ(s.store->write(0, text, 0), 0u);
    EXPECT_EQ(s.read_checked(10, 0), 0u);
    EXPECT_TRUE(s.disk->requests.empty());
    s.read_checked(0, 16);  // the bytes are the disk's
}

TEST(CachedFileDataStore, ReaderFailuresRaiseDiskErrors) {
    {
        auto disk = std::make_shared<FakeDisk>();
        disk->contents.resize(10);
        disk->fail_size = true;
        try {
            CachedFileDataStore store("dir/size.bin", std::make_unique<FakeBlockReader>(disk), 192, 64);
            FAIL() << "no error";
        } catch (const ost::DiskError& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot get file size on cache dir/size.bin => error code 0x5: "),
                      std::string::npos)
                << error.what();
        }
    }
    {
        ScriptedStore s(4 * kb);
        s.disk->fail_start = true;
        std::byte buffer[8];
        try {
            s.store->read(0, buffer, sizeof buffer);
            FAIL() << "no error";
        } catch (const ost::DiskError& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot start io request => error code 0x57: "),
                      std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(s.store->ring_state().read_pending);
        s.disk->fail_start = false;
        s.read_checked(0, 8);  // the store still works
    }
    {
        ScriptedStore s(4 * kb);
        s.disk->fail_completion = true;
        std::byte buffer[8];
        try {
            s.store->read(kb, buffer, sizeof buffer);
            FAIL() << "no error";
        } catch (const ost::DiskError& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot complete pending io request => error code 0x45d: "),
                      std::string::npos)
                << error.what();
        }
        s.disk->fail_completion = false;
        s.read_checked(kb, 8);  // the failed block was not taken as loaded
    }
}

TEST(CachedFileDataStore, DestructionCancelsTheReadInFlightAndDoesNotRaise) {
    ScriptedStore s(8 * kb);
    s.read_checked(0, 10);
    ASSERT_TRUE(s.disk->in_flight);
    // Collecting this read would raise; destruction must not.
    s.disk->fail_completion = true;
    EXPECT_NO_THROW(s.store.reset());
    EXPECT_EQ(s.disk->cancels, 1);
    EXPECT_FALSE(s.disk->in_flight);
}

// Real files through POSIX AIO.
class CachedFileDataStoreOnDisk : public ::testing::Test {
protected:
    std::string write_file(const std::string& name, const std::vector<std::byte>& bytes) {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return directory_.write_file(name, text).string();
    }

    static void expect_same(CachedFileDataStore& store, const std::vector<std::byte>& file, std::uint64_t offset,
                            std::uint32_t count) {
        std::vector<std::byte> buffer(count);
        const std::uint32_t got = store.read(offset, buffer.data(), count);
        const std::size_t expected = offset >= file.size() ? 0 : std::min<std::size_t>(count, file.size() - offset);
        ASSERT_EQ(got, expected) << "read of " << count << " at " << offset;
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                               file.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "read of " << count << " at " << offset;
    }

    test_support::TempDir directory_;
};

TEST_F(CachedFileDataStoreOnDisk, StreamingAndRandomReadsMatchTheFile) {
    const std::vector<std::byte> file = make_contents(3 * 1024 * kb + 123, 7);
    const std::string path = write_file("data.bin", file);
    CachedFileDataStore store(path, 192, 64);
    EXPECT_EQ(store.size(), file.size());

    std::mt19937 random(42);
    std::uint64_t offset = 0;
    while (offset < file.size()) {  // forward, in chunks of 1 byte to 300 KB
        const auto count = std::uniform_int_distribution<std::uint32_t>(1, 300 * kb)(random);
        expect_same(store, file, offset, count);
        offset += count;
    }
    for (int i = 0; i < 300; ++i) {  // anywhere, also across and beyond the end
        const auto at = std::uniform_int_distribution<std::uint64_t>(0, file.size() + 64 * kb)(random);
        const auto count = std::uniform_int_distribution<std::uint32_t>(0, 300 * kb)(random);
        expect_same(store, file, at, count);
    }
    expect_same(store, file, file.size() - 10, 64 * kb);
}

TEST_F(CachedFileDataStoreOnDisk, ShortAndEmptyFiles) {
    const std::vector<std::byte> small = make_contents(100, 3);
    CachedFileDataStore store(write_file("small.bin", small), 192, 64);
    expect_same(store, small, 0, 100);
    expect_same(store, small, 90, 512);
    expect_same(store, small, 100, 512);

    CachedFileDataStore empty(write_file("empty.bin", {}), 192, 64);
    EXPECT_EQ(empty.size(), 0u);
    std::byte buffer[512];
    EXPECT_EQ(empty.read(0, buffer, sizeof buffer), 0u);
}

TEST_F(CachedFileDataStoreOnDisk, SeveralThreadsReadOneStore) {
    const std::vector<std::byte> file = make_contents(1024 * kb + 5, 11);
    CachedFileDataStore store(write_file("shared.bin", file), 192, 64);
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 200; ++i) {
                const auto at = std::uniform_int_distribution<std::uint64_t>(0, file.size())(random);
                const auto count = std::uniform_int_distribution<std::uint32_t>(1, 100 * kb)(random);
                expect_same(store, file, at, count);
            }
        });
    }
    for (auto& reader : readers) reader.join();
}

TEST_F(CachedFileDataStoreOnDisk, OpenFailuresNameTheFile) {
    struct Case {
        std::string path;
        const char* code;
    };
    const Case cases[] = {
        {(directory_ / "missing.bin").string(), " => error code 0x2: "},
        {(directory_ / "no-dir" / "missing.bin").string(), " => error code 0x3: "},
        {directory_.path().string(), " => error code 0x5: "},  // a directory is no file
    };
    for (const Case& c : cases) {
        try {
            CachedFileDataStore store(c.path, 192, 64);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const ost::DiskError& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot open cache " + c.path + c.code), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(CachedFileDataStoreOnDisk, DestructionWithAReadInFlight) {
    const std::vector<std::byte> file = make_contents(8 * 1024 * kb, 5);
    const std::string path = write_file("big.bin", file);
    for (int i = 0; i < 20; ++i) {
        CachedFileDataStore store(path, 192, 64);
        std::byte buffer[16];
        ASSERT_EQ(store.read(static_cast<std::uint64_t>(i) * 300 * kb, buffer, sizeof buffer), sizeof buffer);
        // The store goes while block 1 may still be on its way into the ring.
    }
}

}  // namespace
