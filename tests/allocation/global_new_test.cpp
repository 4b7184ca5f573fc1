// Runs with the program's replacement allocation operators linked in: every
// allocation of this process, GoogleTest's included, goes through the allocator list.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/memory.h"

namespace {

// Each test starts by checking that the process-wide allocator list holds exactly two entries: a
// MultiSlotAllocator first, then a MallocAllocator. A failed ASSERT here skips the test body, so
// the body can use both pointers without checking them.
class GlobalAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        const auto entries = ost::allocator_list().entries();
        ASSERT_EQ(entries.size(), 2u);
        slots = dynamic_cast<ost::MultiSlotAllocator*>(entries[0]);
        heap = dynamic_cast<ost::MallocAllocator*>(entries[1]);
        ASSERT_NE(slots, nullptr);
        ASSERT_NE(heap, nullptr);
    }

    // Gives the number of live blocks in the size class that serves `size`. Other code shares
    // these classes, so tests compare a count before and after rather than expecting fixed values.
    std::int32_t slot_blocks_in_use(std::size_t size) const { return slots->size_class_stats(size).used_count; }

    ost::MultiSlotAllocator* slots = nullptr;
    ost::MallocAllocator* heap = nullptr;
};

TEST_F(GlobalAllocation, ChainIsSlotsThenHeapOverTheReservedRange) {
    // 512 is the largest request the slot allocator accepts; anything bigger falls through to the
    // heap entry.
    EXPECT_TRUE(slots->can_allocate(512));
    EXPECT_FALSE(slots->can_allocate(513));
    EXPECT_GT(slots->committed_bytes(), 0u);  // start-up allocations already went through it
}

TEST_F(GlobalAllocation, ZeroBytesGiveDistinctSmallBlocks) {
    // Zero-byte requests must still return distinct non-null pointers; the slot allocator serves
    // them from its 4-byte class.
    void* const first = ::operator new(0);
    void* const second = ::operator new(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(slots->owns(first));
    EXPECT_EQ(slots->block_size(second), 4u);
    ::operator delete(first);
    ::operator delete(second);
}

TEST_F(GlobalAllocation, DeletingNullDoesNothing) {
    // Snapshots of the heap's used bytes and the 4-byte class count, so the test can show that no
    // delete form touches either of them.
    const std::int64_t heap_used = heap->used();
    const std::int32_t small_in_use = slot_blocks_in_use(4);
    ::operator delete(nullptr);
    ::operator delete[](nullptr);
    ::operator delete(nullptr, std::size_t{16});
    ::operator delete(nullptr, std::nothrow);
    delete static_cast<std::string*>(nullptr);
    EXPECT_EQ(heap->used(), heap_used);
    EXPECT_EQ(slot_blocks_in_use(4), small_in_use);
}

TEST_F(GlobalAllocation, EveryFormGoesThroughTheChain) {
    // 100 bytes fall in the 112-byte class; 1000 bytes go to the heap allocator.
    const std::int32_t before = slot_blocks_in_use(100);
    const std::int64_t heap_before = heap->used();

    // Four forms, each asking for 100 bytes: a plain allocation, a 25 × 4-byte array, and the two
    // nothrow forms. All four should land in the same slot class, hence `before + 4`.
    void* const plain = ::operator new(100);
    auto* const array = new std::uint32_t[25];
    void* const quiet = ::operator new(100, std::nothrow);
    void* const quiet_array = ::operator new[](100, std::nothrow);
    for (void* block : {plain, static_cast<void*>(array), quiet, quiet_array}) EXPECT_TRUE(slots->owns(block));
    EXPECT_EQ(slot_blocks_in_use(100), before + 4);

    auto* const large = new (std::nothrow) char[1000];
    EXPECT_FALSE(slots->owns(large));
    // The heap counts each block as its requested size plus a fixed block_overhead, so 1000 bytes
    // add 1000 + block_overhead.
    EXPECT_EQ(heap->used(), heap_before + 1000 + ost::MallocAllocator::block_overhead);

    ::operator delete(plain, std::size_t{100});
    delete[] array;
    ::operator delete(quiet, std::nothrow);
    ::operator delete[](quiet_array, std::size_t{100});
    delete[] large;
    EXPECT_EQ(slot_blocks_in_use(100), before);
    EXPECT_EQ(heap->used(), heap_before);
}

TEST_F(GlobalAllocation, ExhaustedHeapRaisesOrGivesNull) {
    // Half the range of size_t cannot be satisfied. The nothrow forms must return null, and the
    // throwing form must raise ErrorWithCStack with the size in its message.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
    try {
        void* const block = ::operator new(huge);
        ADD_FAILURE() << "allocated " << huge << " bytes";
        ::operator delete(block);
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_EQ(std::string(error.what()), "Out of memory allocating " + std::to_string(huge) + " bytes");
    }
}

TEST_F(GlobalAllocation, ThreadsShareTheChainAndCountsStayExact) {
    // 400 bytes fall in the 448-byte class, which nothing else here uses.
    const std::int32_t before = slot_blocks_in_use(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < 200; ++round) {
                std::vector<void*> blocks;
                // Odd i gives 400 bytes, from the 448-byte slot class; even i gives 600 bytes,
                // which goes past 512 to the heap. Each thread therefore holds 10 slot blocks at
                // once per round.
                for (int i = 0; i < 20; ++i) blocks.push_back(::operator new(i % 2 ? 400 : 600));
                for (void* block : blocks) ::operator delete(block);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(slot_blocks_in_use(400), before);
    // A single thread alone reaches 10 live 400-byte blocks, so the peak must be at least before +
    // 10. The exact in-use count after the joins shows that concurrent frees did not lose updates.
    EXPECT_GE(slots->size_class_stats(400).peak_count, before + 10);
}

TEST_F(GlobalAllocation, ReportsDescribeTheChain) {
    std::vector<std::string*> texts;
    // The 50 strings stay alive until after both reports, so the used-byte check expects at least
    // 50 × 48 = 2400 bytes.
    for (int i = 0; i < 50; ++i) texts.push_back(new std::string(40, 'x'));

    std::ostringstream lines;
    const ost::MemoryUsage slot_usage = slots->report(lines, 0);
    const ost::MemoryUsage heap_usage = heap->report(lines, 0);
    EXPECT_GE(slot_usage.first, 50 * 48);
    EXPECT_GE(slot_usage.second, slot_usage.first);
    EXPECT_EQ(heap_usage.first, heap_usage.second);
    // At level 0 each allocator writes one summary line: its name padded to column 27, then two
    // 10-character fields.
    EXPECT_TRUE(std::regex_match(lines.str(), std::regex("MultiSlot                  : .{10} / .{10} in \\d+ objects\n"
                                                         "Malloc                     : .{10} / .{10}\n")))
        << lines.str();

    // The detailed report lists the program's 26 classes in ascending order.
    std::ostringstream detail;
    slots->report(detail, 2);
    const std::string text = detail.str();
    const std::regex class_line("\\d+ objects of size (\\d+) \\(max count \\d+\\)\n");
    std::vector<std::uint32_t> sizes;
    // The capture group takes each size class from the level-2 report, so `sizes` keeps the order
    // in which they were printed.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), class_line); it != std::sregex_iterator(); ++it)
        sizes.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
    EXPECT_EQ(sizes, std::vector<std::uint32_t>(ost::default_size_classes.begin(), ost::default_size_classes.end()));
    EXPECT_NE(text.find("Address space:     469    MB\n\n"), std::string::npos) << text;

    for (std::string* t : texts) delete t;
}

}  // namespace
