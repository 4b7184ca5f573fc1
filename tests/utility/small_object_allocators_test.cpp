/*
 * Tests for the small-object allocators, alone and as the chain an allocator list tries in turn.
 * The chain registers a slot allocator, a coarse heap, a fine heap and the C heap in one list, and
 * the list routes each request by size to the first that accepts it. Other tests build a slot
 * allocator or a small heap on its own over the system page allocator, with a fixed address range.
 * They check page layout, page reuse, joining of freed neighbours, refusal once the range is used
 * up, and the one-line and detailed reports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/small_object_allocators.h"
#include "ostrelx/utility/strings.h"

namespace {

// page_of masks with page_size - 1, so this must stay a power of two.
constexpr std::size_t page_size = 4096;

// Every allocator built here takes its pages from this one page allocator instance.
ost::PageAllocator& system_pages() { return ost::Win32PageAllocator::instance(); }

// Clears the low twelve bits, so 0x12345 maps to 0x12000; two blocks share a page exactly when
// these values match.
std::uintptr_t page_of(const void* block) { return reinterpret_cast<std::uintptr_t>(block) & ~(page_size - 1); }

// Returns the C string that make throws, or "(nothing thrown)" if it returns normally; exceptions
// of any other type pass through to the test.
std::string c_string_thrown_by(void (*make)()) {
    try {
        make();
    } catch (const char* message) {
        return message;
    }
    return "(nothing thrown)";
}

// The whole chain over a list of its own, as the program's first allocation builds it.
class AtlasChainTest : public ::testing::Test {
protected:
    // Declared before chain so that it already exists when chain's constructor registers its
    // allocators with it.
    ost::AllocatorList list;
    ost::AtlasAllocatorChain chain{list, system_pages()};
};

// The list tries its entries in this order, so small sizes stop at the slots before any heap sees
// them.
TEST_F(AtlasChainTest, ListReadsSlotsThenCoarseThenFineHeapThenCHeap) {
    const auto entries = list.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], &chain.slots());
    EXPECT_EQ(entries[1], &chain.coarse_heap());
    EXPECT_EQ(entries[2], &chain.fine_heap());
    EXPECT_EQ(entries[3], &chain.heap());
}

// Each size is sent through the list, then checked against the allocator that should own the
// block, the rounded block size it reports and its alignment.
TEST_F(AtlasChainTest, EachSizeGoesWhereItsAlignmentIsKept) {
    struct Case {
        std::size_t size;
        ost::Allocator* (*server)(ost::AtlasAllocatorChain&);
        std::size_t block_size;
        std::size_t alignment;
    };
    const auto slots = [](ost::AtlasAllocatorChain& c) -> ost::Allocator* { return &c.slots(); };
    const auto coarse = [](ost::AtlasAllocatorChain& c) -> ost::Allocator* { return &c.coarse_heap(); };
    const auto fine = [](ost::AtlasAllocatorChain& c) -> ost::Allocator* { return &c.fine_heap(); };
    const auto heap = [](ost::AtlasAllocatorChain& c) -> ost::Allocator* { return &c.heap(); };
    // Sizes 0 to 4 take 4-byte slots, 5 to 8 take 8-byte fine-heap blocks, and 9 to 512 go to the
    // coarse heap, rounded up to a multiple of 16 (17 becomes 32, 500 becomes 512). Past 512 the C
    // heap reports the exact size.
    const Case cases[] = {
        {0, slots, 4, 4},      {1, slots, 4, 4},       {4, slots, 4, 4},       {5, fine, 8, 8},
        {8, fine, 8, 8},       {9, coarse, 16, 16},    {12, coarse, 16, 16},   {16, coarse, 16, 16},
        {17, coarse, 32, 16},  {28, coarse, 32, 16},   {29, coarse, 32, 16},   {500, coarse, 512, 16},
        {512, coarse, 512, 16}, {513, heap, 513, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        void* const block = list.allocate(c.size);
        ASSERT_NE(block, nullptr);
        ost::Allocator* const server = c.server(chain);
        EXPECT_TRUE(server->owns(block));
        EXPECT_EQ(server->block_size(block), c.block_size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u);
        // Each block is freed before the next size, so every case starts from the same state;
        // deallocate returns true only when some listed allocator owned the block.
        EXPECT_TRUE(list.deallocate(block));
    }
}

TEST_F(AtlasChainTest, HugeRequestsNeverReachASmallAllocator) {
    // Sizes that a 32-bit size or a wrapping round-up would make small.
    for (const std::size_t size : {std::size_t{0x100000004}, SIZE_MAX, SIZE_MAX - 3}) {
        // 0x100000004 cut to 32 bits is 4, and SIZE_MAX - 3 rounded up to a multiple of 4 wraps to
        // 0; each small allocator has to refuse all three.
        EXPECT_FALSE(chain.slots().can_allocate(size));
        EXPECT_FALSE(chain.coarse_heap().can_allocate(size));
        EXPECT_FALSE(chain.fine_heap().can_allocate(size));
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer stops the process instead of failing malloc
    // No small allocator accepts half the address space, so the request reaches the C heap, whose
    // failure must throw ErrorWithCStack carrying the size.
    try {
        list.allocate(SIZE_MAX / 2);
        FAIL() << "no error";
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_EQ(std::string(error.what()), "Out of memory allocating " + std::to_string(SIZE_MAX / 2) + " bytes");
    }
#endif
}

// Random sizes 1..512 allocated, filled and freed in random order: every block keeps
// its bytes, and once all are freed the heaps hold whole free pages again.
TEST_F(AtlasChainTest, RandomTrafficKeepsEveryBlockAndJoinsFreedMemory) {
    // A fixed seed makes every run replay the same sizes and order.
    std::mt19937 random(1234);
    std::uniform_int_distribution<std::size_t> size_of(1, 512);
    struct Live {
        std::size_t size;
        unsigned char fill;
    };
    // Keyed by address, so a block handed out twice is caught at insertion.
    std::map<unsigned char*, Live> live;
    const auto check_and_free = [&](std::map<unsigned char*, Live>::iterator at) {
        for (std::size_t i = 0; i < at->second.size; ++i) ASSERT_EQ(at->first[i], at->second.fill);
        ASSERT_TRUE(list.deallocate(at->first));
        live.erase(at);
    };
    for (int step = 0; step < 40000; ++step) {
        // While fewer than 2000 blocks are live, it allocates about two steps in three and always
        // when none are live. At 2000 it only frees.
        if (live.size() < 2000 && (live.empty() || random() % 3 != 0)) {
            const std::size_t size = size_of(random);
            auto* const block = static_cast<unsigned char*>(list.allocate(size));
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(live.count(block), 0u) << "block handed out twice";
            // The fill is the step number cut to a byte, so neighbouring blocks mostly hold
            // different bytes, and any overlap shows up when the earlier block is checked.
            const auto fill = static_cast<unsigned char>(step);
            std::memset(block, fill, size);
            live[block] = {size, fill};
        } else {
            auto at = live.begin();
            // Picks a live block uniformly by walking the map from its start.
            std::advance(at, static_cast<std::ptrdiff_t>(random() % live.size()));
            check_and_free(at);
        }
    }
    while (!live.empty()) check_and_free(live.begin());

    for (ost::SmallHeapAllocator* heap : {&chain.coarse_heap(), &chain.fine_heap()}) {
        EXPECT_EQ(heap->bytes_in_use(), 0);
        const std::size_t pages = heap->pages_bytes() / page_size;
        // Freed neighbours must have joined back into one free block per page, each the page minus
        // its bitmap.
        EXPECT_EQ(heap->large_free_blocks(), std::vector<std::size_t>(pages, page_size - heap->bitmap_size()));
    }
    // Class 1 is the 4-byte slot class, which holds every request of 1 to 4 bytes.
    EXPECT_EQ(chain.slots().class_stats(1).in_use, 0);
}

TEST(SlotAllocator, FreedPageServesTheNextClassThatNeedsAPage) {
    ost::SlotAllocator slots(8, system_pages(), 16 * page_size);
    std::vector<void*> first_page;
    // Slots begin 16 bytes into each page, so (4096 - 16) / 4 = 1020 four-byte slots fill one
    // page, and the 1021st must open a second page.
    for (int i = 0; i < 1020; ++i) first_page.push_back(slots.allocate(4));  // 4080 bytes after the header
    void* const on_second_page = slots.allocate(4);
    ASSERT_NE(page_of(on_second_page), page_of(first_page.front()));
    EXPECT_EQ(page_of(first_page.back()), page_of(first_page.front()));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first_page.front()) - page_of(first_page.front()), 16u);

    // Once every slot of a page is free, the whole page goes back to the free-page pool and its
    // slots leave the class's free list.
    for (void* block : first_page) slots.deallocate(block);
    EXPECT_EQ(slots.free_page_count(), 1);
    EXPECT_EQ(slots.class_stats(1).free_blocks, 0);  // none of the freed page's blocks stay listed
    EXPECT_EQ(slots.class_stats(1).in_use, 1);
    // The peak keeps the 1021 reached before the frees, while in_use drops to the single block on
    // the second page.
    EXPECT_EQ(slots.class_stats(1).peak, 1021);

    // The 8-byte class has no page of its own yet, so it takes the pooled page and no new page is
    // committed.
    void* const eight = slots.allocate(8);
    EXPECT_EQ(page_of(eight), page_of(first_page.front()));
    EXPECT_EQ(slots.block_size(eight), 8u);
    EXPECT_EQ(slots.free_page_count(), 0);
    EXPECT_EQ(slots.pages_bytes(), 2 * page_size);
}

// A range of one page holds exactly 1020 four-byte slots; the next request returns null, with no
// error thrown.
TEST(SlotAllocator, DeclinesOnceItsRangeIsUsedUp) {
    ost::SlotAllocator slots(4, system_pages(), page_size);
    for (int i = 0; i < 1020; ++i) ASSERT_NE(slots.allocate(4), nullptr);
    EXPECT_EQ(slots.allocate(4), nullptr);
    EXPECT_EQ(slots.class_stats(1).in_use, 1020);
}

// Both constructors throw a C string, not an exception object, when the slot size is not a
// multiple of 4.
TEST(SmallObjectAllocators, SizesNotDivisibleByFourAreRefused) {
    EXPECT_EQ(c_string_thrown_by([] { ost::SlotAllocator(6, system_pages(), page_size); }),
              "slot size must be divisible by 4");
    EXPECT_EQ(c_string_thrown_by([] { ost::SmallHeapAllocator(510, 16, system_pages(), page_size); }),
              "slot size must be divisible by 4");
}

TEST(SmallHeapAllocator, FirstBlockIsCutFromAFreshPage) {
    struct Case {
        std::uint32_t granularity;
        std::size_t size;
        std::size_t bitmap;
        std::size_t block;
    };
    // Each case gives a granularity, a request, the expected bitmap size at the page start and the
    // rounded block: with granularity 16, 20 bytes round to 32, while with granularity 4, 8 stays
    // 8.
    for (const Case& c : {Case{4, 8, 128, 8}, Case{16, 20, 64, 32}}) {
        SCOPED_TRACE(c.granularity);
        ost::SmallHeapAllocator heap(512, c.granularity, system_pages(), 16 * page_size);
        void* const block = heap.allocate(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(heap.bitmap_size(), c.bitmap);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) - page_of(block), c.bitmap);
        EXPECT_EQ(heap.block_size(block), c.block);
        // What the first block leaves stays one free block, for example 4096 - 64 - 32 = 4000.
        EXPECT_EQ(heap.large_free_blocks(), std::vector<std::size_t>{page_size - c.bitmap - c.block});
        EXPECT_EQ(heap.bytes_in_use(), static_cast<std::int64_t>(c.block));
    }
}

class SmallHeapJoins : public ::testing::Test {
protected:
    // Consecutive 16-byte blocks from a fresh page, and one more that keeps the rest
    // of the page apart from them.
    std::vector<void*> take_blocks(int count) {
        std::vector<void*> blocks;
        for (int i = 0; i < count; ++i) blocks.push_back(heap.allocate(16));
        // This extra block stays in use, so freed blocks cannot join the free remainder of the
        // page and change the listed counts.
        heap.allocate(16);
        return blocks;
    }
    // In these tests class c lists free blocks of c × 16 bytes: class 1 holds 16, class 2 holds
    // 32, class 3 holds 48.
    std::vector<std::size_t> listed(std::uint32_t c) const { return heap.class_free_blocks(c); }

    ost::SmallHeapAllocator heap{512, 16, system_pages(), 16 * page_size};
};

TEST_F(SmallHeapJoins, FreedBlockBetweenTwoFreeBlocksJoinsAllThree) {
    const auto blocks = take_blocks(3);
    heap.deallocate(blocks[0]);
    heap.deallocate(blocks[2]);
    EXPECT_EQ(listed(1), (std::vector<std::size_t>{16, 16}));
    // The middle block joins both free neighbours, so the two 16-byte entries leave class 1 and
    // one 48-byte block goes to class 3.
    heap.deallocate(blocks[1]);
    EXPECT_TRUE(listed(1).empty());
    EXPECT_EQ(listed(3), std::vector<std::size_t>{48});
    // The joined block serves a request of its whole length.
    EXPECT_EQ(heap.allocate(48), blocks[0]);
}

// A free block right after a two-unit block in use: the set bits of the two read
// "1 1 1", and the free one is still found as the freed block's neighbour.
TEST_F(SmallHeapJoins, FreeNeighbourAfterAShortBlockInUseIsJoined) {
    const auto blocks = take_blocks(3);
    heap.deallocate(blocks[1]);
    heap.deallocate(blocks[2]);
    // Freeing blocks[2] absorbs the free blocks[1] before it, leaving no 16-byte entry and one
    // 32-byte block, while blocks[0] keeps its size.
    EXPECT_TRUE(listed(1).empty());
    EXPECT_EQ(listed(2), std::vector<std::size_t>{32});
    EXPECT_EQ(heap.block_size(blocks[0]), 16u);
}

TEST_F(SmallHeapJoins, FreedLastBlockRejoinsTheRestOfThePage) {
    void* const block = heap.allocate(16);
    heap.deallocate(block);
    // With no take_blocks spacer, the freed block rejoins the rest of the page: 4096 minus the
    // 64-byte bitmap.
    EXPECT_EQ(heap.large_free_blocks(), std::vector<std::size_t>{page_size - 64});
    EXPECT_EQ(heap.bytes_in_use(), 0);
    EXPECT_EQ(heap.peak_bytes_in_use(), 16);
}

TEST(SmallHeapAllocator, DeclinesOnceItsRangeIsUsedUp) {
    ost::SmallHeapAllocator heap(512, 16, system_pages(), page_size);
    for (int i = 0; i < 7; ++i) ASSERT_NE(heap.allocate(512), nullptr);  // 3584 of 4032 bytes
    // The 64-byte bitmap leaves 4032 bytes per page; after 3584, 448 remain, too few for 512, and
    // the one-page range allows no second page.
    EXPECT_EQ(heap.allocate(512), nullptr);
    EXPECT_NE(heap.allocate(448), nullptr);  // the rest of the page still serves
}

TEST(SmallObjectReports, OneLineFormsNameUsageObjectsAndAddressSpace) {
    ost::SlotAllocator slots(4, system_pages(), 16 * page_size);
    ost::SmallHeapAllocator heap(512, 4, system_pages(), 32 * page_size);
    slots.allocate(3);
    slots.allocate(4);
    heap.allocate(8);

    std::ostringstream slot_line;
    // 3 and 4 bytes both take 4-byte slots, so 8 bytes lie in objects, on one 4096-byte page.
    EXPECT_EQ(slots.report(slot_line, 0), (ost::MemoryUsage{8, 4096}));
    EXPECT_EQ(slot_line.str(), "Slot allocator:      " + ost::format_byte_size(8) + " in 2 objects, " +
                                   ost::format_byte_size(16 * 4096) + " address space.\n");
    std::ostringstream heap_line;
    EXPECT_EQ(heap.report(heap_line, 0), (ost::MemoryUsage{8, 4096}));
    // The heap name pads the granularity to two places, giving "( 4)" here and "(16)" below.
    EXPECT_EQ(heap_line.str(), "Heap allocator ( 4): " + ost::format_byte_size(8) + " in 1 objects, " +
                                   ost::format_byte_size(32 * 4096) + " address space.\n");
}

TEST(SmallObjectReports, DetailedFormsListClassesAndTotals) {
    ost::SlotAllocator slots(8, system_pages(), 16 * page_size);
    slots.allocate(4);
    slots.deallocate(slots.allocate(8));
    std::ostringstream slot_report;
    // The 8-byte block was freed, emptying its own page, which is why one free page shows and 8192
    // bytes stay allocated. Overhead is 8192 - 4 = 8188.
    slots.report(slot_report, 2);
    EXPECT_EQ(slot_report.str(), "Slot allocator\n--------------\n\n"
                                 "1 objects of size 4 (max count 1)\n"
                                 "0 objects of size 8 (max count 1)\n\n"
                                 "Objects:          1\n"
                                 "Free pages:       1\n"
                                 "Used memory:      " + ost::format_byte_size(4) + "\n"
                                 "Allocated memory: " + ost::format_byte_size(8192) + "\n"
                                 "Overhead:         " + ost::format_byte_size(8188) + "\n"
                                 "Address space:    " + ost::format_byte_size(65536) + "\n\n");

    // Allocating 32 bytes and then 16 sets the peak at 48. Freeing the 16 leaves 32 in use.
    ost::SmallHeapAllocator heap(512, 16, system_pages(), 16 * page_size);
    heap.allocate(32);
    heap.deallocate(heap.allocate(16));
    std::ostringstream heap_report;
    heap.report(heap_report, 2);
    // Unused allocated is the peak minus the bytes in use, 48 - 32 = 16, and overhead is 4096 - 32
    // - 16 = 4048.
    EXPECT_EQ(heap_report.str(), "Heap allocator (16)\n------------------\n\n"
                                 "1 objects of size 32, 0 free slots.\n\n"
                                 "Objects:          1\n"
                                 "Used memory:      " + ost::format_byte_size(32) + "\n"
                                 "Max used memory:  " + ost::format_byte_size(48) + "\n"
                                 "Allocated memory: " + ost::format_byte_size(4096) + "\n"
                                 "Unused allocated: " + ost::format_byte_size(16) + "\n"
                                 "Overhead:         " + ost::format_byte_size(4048) + "\n"
                                 "Address space:    " + ost::format_byte_size(65536) + "\n\n");
}

}  // namespace
