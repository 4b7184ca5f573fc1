/*
 * Exercises the memory allocators: a MultiSlotAllocator that carves size-classed blocks out of
 * pages it reserves and commits through a PageAllocator, the MallocAllocator heap, the
 * AllocatorList chain that tries its entries in order, and the system Win32PageAllocator. Most
 * tests drive the slot allocator over FakePageAllocator, whose reserve and commit can be made to
 * fail. They check where blocks land, how pages move between the free, partial and full states,
 * and which requests fall through to the heap. SetUp puts the heap in the chain, and start() later
 * places the slot allocator in front of it, so any request the slot allocator declines reaches
 * malloc.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/memory.h"

namespace {

// The report tests pin this at 4096: two pages with one class each show as 8192 bytes committed,
// and a 64-page range shows as 262 KB of address space.
constexpr std::size_t page_size = ost::MultiSlotAllocator::page_size;

// Address space from the ordinary heap, with reserve and commit failures on demand.
class FakePageAllocator final : public ost::PageAllocator {
public:
    // Hands out real heap memory aligned to a page, so page_of() can mask block addresses. Each
    // reserve frees the range from the previous one, and refuse_reserve makes it return null, as a
    // failed reservation would.
    void* reserve(std::size_t size) override {
        if (refuse_reserve) return nullptr;
        memory_.reset(static_cast<std::byte*>(std::aligned_alloc(page_size, size)));
        return memory_.get();
    }
    // Commits nothing, because the reserved memory is already usable. It only counts grants, and
    // returns null once commits_allowed is spent or when one request spans more than
    // largest_commit bytes, which lets a test force one-page commits.
    void* commit(void* address, std::size_t size) override {
        if (commits_allowed == 0 || size > largest_commit) return nullptr;
        --commits_allowed;
        ++commit_count;
        return address;
    }

    bool refuse_reserve = false;
    // INT_MAX and SIZE_MAX leave the fake unlimited unless a test lowers them.
    int commits_allowed = INT_MAX;
    std::size_t largest_commit = SIZE_MAX;
    int commit_count = 0;  // commits granted

private:
    struct FreeMemory {
        void operator()(std::byte* memory) const { std::free(memory); }
    };
    // Owns the last reserved range and releases it with std::free, the partner of
    // std::aligned_alloc.
    std::unique_ptr<std::byte, FreeMemory> memory_;
};

// A slot allocator with the program's size classes over a small fake range, and the
// program's chain: the slot allocator first, the heap allocator behind it.
class SlotAllocatorTest : public ::testing::Test {
protected:
    // The heap is in the chain from the start, so even tests whose reservation fails have
    // somewhere to fall through.
    void SetUp() override { chain.add(heap); }

    // Reserves `range_pages` pages and puts the slot allocator in front of the chain.
    void start(std::size_t range_pages = 64) {
        for (const std::uint32_t block_size : ost::default_size_classes) slots.add_size_class(block_size);
        slots.reserve_range(range_pages * page_size);
        // add_first puts the slot allocator ahead of the heap added in SetUp.
        chain.add_first(slots);
    }

    // Takes blocks straight from the slot allocator, not the chain, so a null entry means the slot
    // allocator itself declined.
    std::vector<void*> allocate_many(std::size_t size, int count) {
        std::vector<void*> blocks;
        for (int i = 0; i < count; ++i) blocks.push_back(slots.allocate(size));
        return blocks;
    }

    // Rounds an address down to its page start by clearing the low bits, which relies on page_size
    // being a power of two and on the fake reserving page-aligned memory; with 4096, 0x12345
    // becomes 0x12000.
    static std::byte* page_of(void* block) {
        return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{page_size - 1});
    }

    FakePageAllocator pages;
    ost::MultiSlotAllocator slots{pages};
    ost::MallocAllocator heap;
    ost::AllocatorList chain;
};

// Each request must land in the smallest registered class at least as large: 0 and 1 go to 4, 33
// to 40 and 289 to 320. At 513 the request exceeds the 512 class, so the chain serves it from the
// heap, which counts block_overhead on top.
TEST_F(SlotAllocatorTest, RequestsTakeTheSmallestClassThatFits) {
    start();
    const struct {
        std::size_t request;
        std::size_t block;
    } cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {33, 40}, {40, 40}, {41, 48}, {289, 320}, {320, 320}, {512, 512}};
    for (const auto& c : cases) {
        void* const block = chain.allocate(c.request);
        ASSERT_TRUE(slots.owns(block)) << c.request;
        EXPECT_EQ(slots.block_size(block), c.block) << c.request;
        EXPECT_EQ(slots.size_class_stats(c.request).used_count, 1) << c.request;
        // Natural alignment: a block is aligned to its size's power of two, up to 16.
        const std::uintptr_t alignment = std::min<std::uintptr_t>(c.block & -c.block, 16);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << c.request;
        EXPECT_TRUE(chain.deallocate(block));
    }

    void* const large = chain.allocate(513);
    EXPECT_FALSE(slots.can_allocate(513));
    EXPECT_FALSE(slots.owns(large));
    EXPECT_EQ(heap.used(), 513 + ost::MallocAllocator::block_overhead);
    EXPECT_TRUE(chain.deallocate(large));
    EXPECT_EQ(heap.used(), 0);
}

// 1016 blocks of 4 bytes take 4064 bytes, which is what one page holds after its header. They are
// packed back to back from just past the header, and block 1017 needs a new page.
TEST_F(SlotAllocatorTest, SmallBlocksCarryNoHeader) {
    start();
    const std::vector<void*> blocks = allocate_many(4, 1016);  // exactly one page
    const auto* const first = static_cast<std::byte*>(blocks.front());
    EXPECT_EQ(first, page_of(blocks.front()) + ost::MultiSlotAllocator::page_header_size);
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], first + 4 * i);
    EXPECT_EQ(slots.committed_bytes(), page_size);
    EXPECT_NE(page_of(slots.allocate(4)), page_of(blocks.front()));  // the 1017th needs a second page
}

// A page whose last block is freed goes to the shared free list instead of staying with its class.
// A 512-byte request then takes it at the same address, and the 8-byte class has to commit a new
// page.
TEST_F(SlotAllocatorTest, EmptiedPageServesTheNextClaimOfAnyClass) {
    start();
    void* const small = slots.allocate(8);
    std::byte* const page = page_of(small);
    slots.deallocate(small);
    EXPECT_EQ(slots.free_page_count(), 1);
    EXPECT_EQ(slots.size_class_stats(8).partial_count, 0);

    void* const large = slots.allocate(512);
    EXPECT_EQ(large, page + ost::MultiSlotAllocator::page_header_size);
    EXPECT_EQ(slots.block_size(large), 512u);
    EXPECT_EQ(slots.free_page_count(), 0);
    EXPECT_EQ(slots.committed_bytes(), page_size);

    // The 8-byte class let go of the page: its next block comes from a new one.
    void* const small_again = slots.allocate(8);
    EXPECT_NE(page_of(small_again), page);
    EXPECT_EQ(slots.block_size(large), 512u);  // and did not write into the reused page
    EXPECT_EQ(slots.committed_bytes(), 2 * page_size);
}

// Pages fill in order: blocks 0-6 are page 1, 7-13 page 2 and 14-20 page 3. The next two
// allocations come from page 3 and then page 1, and the emptied page 2 is reused without a new
// commit. used_count ends at 21 - 9 freed + 3 = 15, while peak_count keeps 21.
TEST_F(SlotAllocatorTest, PartialListHoldsPagesWithFreeBlocksNewestFirst) {
    start();
    // Three full pages of seven 512-byte blocks each.
    const std::vector<void*> blocks = allocate_many(512, 21);
    EXPECT_EQ(slots.committed_bytes(), 3 * page_size);
    EXPECT_EQ(slots.size_class_stats(512).partial_count, 0);  // full pages are not listed

    slots.deallocate(blocks[3]);   // page 1
    slots.deallocate(blocks[10]);  // page 2
    slots.deallocate(blocks[17]);  // page 3, now at the front
    EXPECT_EQ(slots.size_class_stats(512).partial_count, 3);

    // Emptying page 2 takes it out of the middle of the list.
    for (int i = 7; i < 14; ++i)
        if (i != 10) slots.deallocate(blocks[i]);
    EXPECT_EQ(slots.size_class_stats(512).partial_count, 2);
    EXPECT_EQ(slots.free_page_count(), 1);

    EXPECT_EQ(slots.allocate(512), blocks[17]);
    EXPECT_EQ(slots.allocate(512), blocks[3]);
    EXPECT_EQ(slots.size_class_stats(512).partial_count, 0);
    void* const reused = slots.allocate(512);
    EXPECT_EQ(page_of(reused), page_of(blocks[7]));
    EXPECT_EQ(slots.committed_bytes(), 3 * page_size);
    EXPECT_EQ(slots.size_class_stats(512).used_count, 15);
    EXPECT_EQ(slots.size_class_stats(512).peak_count, 21);
}

// With no range, the slot allocator refuses every size and owns nothing. The chain therefore sends
// even sizes it has classes for to the heap, and the report prints a line of zeros.
TEST_F(SlotAllocatorTest, RefusedReservationLeavesEverythingToTheHeap) {
    pages.refuse_reserve = true;
    start();
    EXPECT_FALSE(slots.can_allocate(4));
    // With no range nothing is owned, not even the addresses just above zero.
    EXPECT_FALSE(slots.owns(reinterpret_cast<void*>(std::uintptr_t{64})));
    EXPECT_EQ(slots.allocate(4), nullptr);

    std::vector<void*> blocks;
    for (const std::size_t size : {0, 4, 100, 512}) {
        blocks.push_back(chain.allocate(size));
        EXPECT_FALSE(slots.owns(blocks.back()));
    }
    EXPECT_GT(heap.used(), 0);
    for (void* block : blocks) EXPECT_TRUE(chain.deallocate(block));
    EXPECT_EQ(heap.used(), 0);

    std::ostringstream report;
    slots.report(report, 0);
    EXPECT_EQ(report.str(), "MultiSlot                  :    0     B /    0     B in 0 objects\n");
}

// commits_allowed = 1 lets only the first page be committed, so after the seven 512-byte blocks
// that fill it, the eighth goes to the heap. Granting one more commit lets the next request take
// the page right after the first in the range.
TEST_F(SlotAllocatorTest, FailedCommitFallsThroughAndLaterRequestsResume) {
    pages.commits_allowed = 1;
    start();
    const std::vector<void*> blocks = allocate_many(512, 7);  // fills the one page

    void* const overflow = chain.allocate(512);
    ASSERT_NE(overflow, nullptr);
    EXPECT_FALSE(slots.owns(overflow));
    EXPECT_EQ(heap.used(), 512 + ost::MallocAllocator::block_overhead);
    EXPECT_EQ(slots.size_class_stats(512).used_count, 7);  // the declined request is not counted
    EXPECT_EQ(slots.committed_bytes(), page_size);

    slots.deallocate(blocks[2]);
    EXPECT_EQ(chain.allocate(512), blocks[2]);  // a free block is served again without a commit

    pages.commits_allowed = 1;
    void* const fresh = chain.allocate(512);
    EXPECT_TRUE(slots.owns(fresh));
    EXPECT_EQ(page_of(fresh), page_of(blocks[0]) + page_size);
    EXPECT_TRUE(chain.deallocate(overflow));
}

// Two pages hold fourteen 512-byte blocks. Once both are full no page is left for any class, so
// even a 4-byte request is declined and the chain sends it to the heap.
TEST_F(SlotAllocatorTest, UsedUpRangeFallsThroughToTheHeap) {
    start(2);
    const std::vector<void*> blocks = allocate_many(512, 14);
    for (void* block : blocks) ASSERT_TRUE(slots.owns(block));
    EXPECT_EQ(slots.allocate(512), nullptr);
    EXPECT_EQ(slots.allocate(4), nullptr);

    void* const overflow = chain.allocate(4);
    EXPECT_FALSE(slots.owns(overflow));
    EXPECT_TRUE(chain.deallocate(overflow));
    EXPECT_EQ(slots.size_class_stats(512).used_count, 14);
    EXPECT_EQ(slots.committed_bytes(), 2 * page_size);
}

// The 4-byte class holds the blocks for requests of 4, 3 and 1, one of which is freed, and the
// 40-byte class holds one block. That makes 2 * 4 + 40 = 48 bytes used out of 8192 committed over
// two pages, so the overhead is 8144. The 64-page range gives 262144 bytes of address space.
TEST_F(SlotAllocatorTest, ReportsAtEachLevel) {
    start();
    void* const a = slots.allocate(4);
    slots.allocate(3);
    slots.allocate(1);
    slots.allocate(40);
    slots.deallocate(a);  // 2 of 4 bytes in use, 3 at most; 1 of 40 bytes

    std::ostringstream line;
    EXPECT_EQ(slots.report(line, 0), ost::MemoryUsage(48, 8192));
    EXPECT_EQ(line.str(), "MultiSlot                  :   48     B /    8.19 KB in 3 objects\n");

    const std::string summary =
        "Objects:          3\n"
        "Free pages:       0\n"
        "Used memory:        48     B\n"
        "Allocated memory:    8.19 KB\n"
        "Overhead:            8.14 KB\n"
        "Address space:     262    KB\n\n";
    std::ostringstream level1;
    slots.report(level1, 1);
    EXPECT_EQ(level1.str(), "MultiSlot allocator\n--------------\n\n" + summary);

    // Level 2 adds one line per size class, in the order the classes were registered, before the
    // summary.
    std::string classes;
    for (const std::uint32_t block_size : ost::default_size_classes) {
        if (block_size == 4) {
            classes += "2 objects of size 4 (max count 3)\n";
        } else if (block_size == 40) {
            classes += "1 objects of size 40 (max count 1)\n";
        } else {
            classes += "0 objects of size " + std::to_string(block_size) + " (max count 0)\n";
        }
    }
    std::ostringstream level2;
    slots.report(level2, 2);
    EXPECT_EQ(level2.str(), "MultiSlot allocator\n--------------\n\n" + classes + "\n" + summary);
}

// Each block counts as its size plus 36 in used(), so freeing the 100-byte block takes away 136.
// max_used keeps the peak after everything is freed. Blocks are 16-byte aligned, and block_size
// returns exactly the size that was asked for.
TEST(MallocAllocator, BlocksAreAlignedAndCountedExactly) {
    ost::MallocAllocator heap;
    std::vector<void*> blocks;
    std::int64_t expected = 0;
    for (const std::size_t size : {1, 24, 100, 513, 4097, 70000}) {
        void* const block = heap.allocate(size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << size;
        EXPECT_EQ(heap.block_size(block), size);
        std::memset(block, 0xab, size);  // the whole size is usable
        expected += static_cast<std::int64_t>(size) + 36;
        EXPECT_EQ(heap.used(), expected);
        blocks.push_back(block);
    }
    const std::int64_t peak = heap.used();
    heap.deallocate(blocks[2]);
    EXPECT_EQ(heap.used(), peak - 136);
    blocks.erase(blocks.begin() + 2);
    for (void* block : blocks) heap.deallocate(block);
    EXPECT_EQ(heap.used(), 0);
    EXPECT_EQ(heap.max_used(), peak);
}

TEST(MallocAllocator, SizesTheHeapCannotServeRaiseOutOfMemory) {
    ost::MallocAllocator heap;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // The header would wrap these sizes round to a tiny heap block.
    for (const std::size_t size : {max, max - 8}) {
        try {
            heap.allocate(size);
            ADD_FAILURE() << size;
        } catch (const ost::ErrorWithCStack& error) {
            // The message names the requested size in decimal.
            EXPECT_EQ(std::string(error.what()), "Out of memory allocating " + std::to_string(size) + " bytes");
        }
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer stops the process instead of failing malloc
    // Half the address space does not wrap, so this reaches a real malloc failure, which must also
    // raise ErrorWithCStack and leave used() at zero.
    EXPECT_THROW(heap.allocate(max / 2), ost::ErrorWithCStack);
#endif
    EXPECT_EQ(heap.used(), 0);
}

// The 1000-byte block is freed again, so used is 100 + 36 = 136, while max used reached 136 + 1036
// = 1172, printed as 1.17 KB. Under the quiltmake flavor the one-line report uses a different
// layout.
TEST(MallocAllocator, ReportsAtEachLevel) {
    ost::MallocAllocator heap;
    void* const kept = heap.allocate(100);
    heap.deallocate(heap.allocate(1000));

    std::ostringstream line;
    EXPECT_EQ(heap.report(line, 0), ost::MemoryUsage(136, 136));
    EXPECT_EQ(line.str(), "Malloc                     :  136     B /  136     B\n");

    std::ostringstream full;
    heap.report(full, 1);
    EXPECT_EQ(full.str(),
              "Malloc allocator\n---------------\n"
              "Used memory:       136     B\n"
              "Max used memory:     1.17 KB\n\n");

    const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
    std::ostringstream atlas_line;
    EXPECT_EQ(heap.report(atlas_line, 0), ost::MemoryUsage(136, 136));
    EXPECT_EQ(atlas_line.str(), "Malloc allocator:     136     B\n");
    heap.deallocate(kept);
}

// An empty list has no entries and yields null. add appends and add_first prepends, and both throw
// std::length_error once capacity entries are held, even when every entry is the same allocator.
TEST(AllocatorList, KeepsOrderAndRefusesMoreThanItsRoom) {
    FakePageAllocator pages;
    ost::MallocAllocator heap;
    ost::MultiSlotAllocator slots{pages};
    ost::AllocatorList list;
    EXPECT_FALSE(list.exists());
    EXPECT_EQ(list.allocate(8), nullptr);
    list.add(heap);
    list.add_first(slots);
    ASSERT_EQ(list.entries().size(), 2u);
    EXPECT_EQ(list.entries()[0], &slots);
    EXPECT_EQ(list.entries()[1], &heap);

    ost::AllocatorList full;
    for (std::size_t i = 0; i < ost::AllocatorList::capacity; ++i) full.add(heap);
    EXPECT_THROW(full.add(heap), std::length_error);
    EXPECT_THROW(full.add_first(heap), std::length_error);
}

// Runs against the real system allocator: instance() is one object, reserve returns page-aligned
// address space, and a committed page is writable. A commit that does not start on a page, or a
// reserve of 2^62 bytes, returns null.
TEST(Win32PageAllocator, ReservesWithoutAccessAndCommitsPages) {
    ost::Win32PageAllocator& system = ost::Win32PageAllocator::instance();
    EXPECT_EQ(&system, &ost::Win32PageAllocator::instance());

    auto* const range = static_cast<std::byte*>(system.reserve(4 * page_size));
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(range) % page_size, 0u);
    ASSERT_EQ(system.commit(range + page_size, page_size), range + page_size);
    std::memset(range + page_size, 0x5a, page_size);
    EXPECT_EQ(range[page_size + 100], std::byte{0x5a});

    EXPECT_EQ(system.commit(range + 1, page_size), nullptr);  // not a page start
    EXPECT_EQ(system.reserve(std::size_t{1} << 62), nullptr);
}

// A zero-size reserve fails in every flavor, but only under quiltmake is the failure written to
// the error channel, which is captured here for the whole test.
TEST(Win32PageAllocator, TheAtlasBuildReportsAFailedReserveOnTheErrorChannel) {
    std::ostringstream errors;
    const ost::ScopedDebugChannel channel(ost::DebugChannel::error, errors);
    ost::Win32PageAllocator& system = ost::Win32PageAllocator::instance();
    EXPECT_EQ(system.reserve(0), nullptr);  // the other programs say nothing
    {
        const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
        EXPECT_EQ(system.reserve(0), nullptr);
    }
    EXPECT_EQ(errors.str(), "[Win32PageAllocator] Failed to alloc memory 87\n");
}

// 280 blocks of 512 bytes fill 40 pages, and at most seven commits are allowed, so pages must be
// committed several at a time.
TEST_F(SlotAllocatorTest, PagesAreCommittedAheadInGrowingSteps) {
    start(64);
    const std::vector<void*> blocks = allocate_many(512, 7 * 40);  // 40 pages of one class
    for (void* block : blocks) ASSERT_TRUE(slots.owns(block));
    EXPECT_EQ(slots.committed_bytes(), 40 * page_size);
    EXPECT_LE(pages.commit_count, 7);  // not one commit per page
    for (void* block : blocks) slots.deallocate(block);
}

// With no commit larger than one page granted, the allocator still fills all eight pages of the
// range, with one commit each.
TEST_F(SlotAllocatorTest, RefusedCommitAheadFallsBackToOnePage) {
    pages.largest_commit = page_size;
    start(8);
    const std::vector<void*> blocks = allocate_many(512, 7 * 8);  // the whole range
    for (void* block : blocks) ASSERT_TRUE(slots.owns(block));
    EXPECT_EQ(pages.commit_count, 8);
    EXPECT_EQ(slots.allocate(512), nullptr);  // used up
    for (void* block : blocks) slots.deallocate(block);
}

// Four threads each take and free 50 blocks of 64 bytes, 200 times over. The class counts must
// come back to exactly zero, which checks that concurrent allocation and deallocation keep the
// statistics consistent.
TEST_F(SlotAllocatorTest, ThreadsAllocatingAtOnceKeepTheCountsExact) {
    start(256);
    const auto churn = [this] {
        for (int round = 0; round < 200; ++round) {
            std::vector<void*> blocks = allocate_many(64, 50);
            for (void* block : blocks) {
                ASSERT_NE(block, nullptr);
                slots.deallocate(block);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(churn);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(slots.size_class_stats(64).used_count, 0);
    EXPECT_EQ(slots.size_class_stats(64).partial_count, 0);
}

}  // namespace
