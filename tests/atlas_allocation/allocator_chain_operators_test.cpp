// Runs with quiltmake's allocation operators linked in: every allocation of this
// process, GoogleTest's included, goes through the atlas program's allocator chain.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/memory.h"
#include "ostrelx/utility/small_object_allocators.h"

namespace {

// Fetches the four allocators of the program's chain in order and checks each one's type; a failed
// ASSERT in SetUp ends the test before its body runs.
class ProgramChain : public ::testing::Test {
protected:
    void SetUp() override {
        const auto entries = ost::allocator_list().entries();
        ASSERT_EQ(entries.size(), 4u);
        slots = dynamic_cast<ost::SlotAllocator*>(entries[0]);
        coarse = dynamic_cast<ost::SmallHeapAllocator*>(entries[1]);
        fine = dynamic_cast<ost::SmallHeapAllocator*>(entries[2]);
        heap = dynamic_cast<ost::MallocAllocator*>(entries[3]);
        ASSERT_TRUE(slots && coarse && fine && heap);
    }

    ost::SlotAllocator* slots = nullptr;
    ost::SmallHeapAllocator* coarse = nullptr;
    ost::SmallHeapAllocator* fine = nullptr;
    ost::MallocAllocator* heap = nullptr;
};

TEST_F(ProgramChain, IsBuiltBeforeMainWithEachAllocatorServing) {
    EXPECT_EQ(coarse->granularity(), 16u);
    EXPECT_EQ(fine->granularity(), 4u);
    // Start-up and GoogleTest's own allocations already went through the heaps.
    EXPECT_GT(coarse->pages_bytes(), 0u);
}

// Pins the size boundaries: 0 and 4 bytes go to the slot allocator, 6 to the fine heap, 24 up to
// 512 to the coarse heap, and 513 past the small heaps to malloc.
TEST_F(ProgramChain, NewAndDeleteGoToTheAllocatorOfTheSize) {
    const struct {
        std::size_t size;
        ost::Allocator* owner;
    } cases[] = {{0, slots}, {4, slots}, {6, fine}, {24, coarse}, {512, coarse}, {513, heap}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        void* const block = ::operator new(c.size);
        // The first entry must claim only the sizes it serves, so no block handed out by another
        // allocator ever seems owned by the slot allocator.
        EXPECT_EQ(ost::allocator_list().entries()[0]->owns(block), c.owner == slots);
        EXPECT_TRUE(c.owner->owns(block));
        ::operator delete(block);
    }
    // Zero-byte requests still return distinct pointers, and deleting null must be accepted.
    void* const first = ::operator new(0);
    void* const second = ::operator new[](0);
    EXPECT_NE(first, second);
    ::operator delete(first);
    ::operator delete[](second);
    ::operator delete(nullptr);
}

TEST_F(ProgramChain, ContainersRunOnTheChain) {
    const std::int64_t fine_before = fine->bytes_in_use();
    {
        std::vector<std::unique_ptr<std::int64_t>> numbers;
        // Each unique_ptr holds an 8-byte int64 that lands in the fine heap, so 10000 of them grow
        // its bytes in use by at least 80000.
        for (int i = 0; i < 10000; ++i) numbers.push_back(std::make_unique<std::int64_t>(i));
        EXPECT_GE(fine->bytes_in_use() - fine_before, 10000 * 8);
        std::int64_t sum = 0;
        for (const auto& number : numbers) sum += *number;
        // The sum of 0 through 9999 is 9999 * 10000 / 2 = 49995000, read back through every block.
        EXPECT_EQ(sum, 49995000);
    }
    // Leaving the scope frees every block, so the fine heap returns to its starting count.
    EXPECT_EQ(fine->bytes_in_use(), fine_before);
}

TEST_F(ProgramChain, ExhaustedHeapRaisesOrGivesNullForNothrow) {
    // Half the address space cannot be met: plain new raises ErrorWithCStack, while the nothrow
    // form returns null.
    EXPECT_THROW(static_cast<void>(::operator new(SIZE_MAX / 2)), ost::ErrorWithCStack);
    EXPECT_EQ(::operator new(SIZE_MAX / 2, std::nothrow), nullptr);
}

}  // namespace
