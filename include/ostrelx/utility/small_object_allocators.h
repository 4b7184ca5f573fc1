#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "ostrelx/utility/memory.h"

// The small-object allocators of the atlas program, and the chain its global
// allocation operators build from them on the first allocation:
//
//     slot allocator (4-byte blocks) -> small heap of granularity 16 -> small heap of
//     granularity 4 -> the C heap
//
// Each allocator carves 4096-byte pages from its own reserved address range and
// keeps no header in front of a block. Blocks are aligned for any object of their
// size: 4 bytes below 8, 8 bytes below 16, 16 bytes from 16 up. A request is first
// rounded up to that alignment (aligned_block_size), which decides where it goes:
// 1 to 4 bytes to the slot allocator, 5 to 8 to the granularity-4 heap (as 8-byte
// blocks), 9 to 512 to the granularity-16 heap and anything larger to the C heap.
// An allocator whose range cannot be reserved, is used up, or whose pages the system
// refuses declines, and the next one in the chain serves.
namespace ost {

// The size a request of `size` bytes is served with: rounded up to 4, then, from 5
// bytes on, to a multiple of its alignment (8 below 16 bytes, 16 from there).
std::size_t aligned_block_size(std::size_t size);

// Blocks of 4c bytes (c = 1 .. slot size / 4) from pages that hold one block size
// each. A page starts with a 16-byte header (block size, live blocks); a page whose
// last block is freed goes to a shared list and serves whichever class needs a page.
class SlotAllocator final : public Allocator {
public:
    static constexpr std::size_t page_size = 4096;
    static constexpr std::size_t page_header_size = 16;

    // The counters of one class, as the detailed report shows them.
    struct ClassStats {
        std::int32_t in_use = 0;
        std::int32_t peak = 0;
        std::int32_t free_blocks = 0;  // on the class's free list
    };

    // Throws the C string "slot size must be divisible by 4" for a slot size that is
    // not a multiple of 4. A range that cannot be reserved leaves the allocator
    // declining every request.
    SlotAllocator(std::uint32_t slot_size, PageAllocator& page_allocator, std::size_t range_size);

    bool can_allocate(std::size_t size) const override;
    bool owns(const void* pointer) const override;
    // Null when a new page is needed and the range is used up or refused.
    void* allocate(std::size_t size) override;
    void deallocate(void* block) override;
    std::size_t block_size(const void* pointer) const override;
    // Level 0: one line; 1: a summary; 2 and up: a line per class before it.
    // Returns the bytes in use and the bytes of the range handed out as pages.
    MemoryUsage report(std::ostream& out, int level) const override;

    // The counters of class c (blocks of 4c bytes).
    ClassStats class_stats(std::uint32_t c) const;
    std::int32_t free_page_count() const;
    // The pages of the range handed out so far, in bytes.
    std::size_t pages_bytes() const;

private:
    // Links between free blocks and free pages are 32-bit distances from one page
    // below the range: a 4-byte block cannot hold a pointer, and 0 means "none".
    using Link = std::uint32_t;
    struct SizeClass {
        Link free_head = 0;
        std::int32_t free_count = 0;
        std::byte* fill = nullptr;  // next never-used block of the class's newest page
        std::int32_t in_use = 0;
        std::int32_t peak = 0;
    };
    struct PageHeader;

    Link link_of(const void* address) const;
    std::byte* address_of(Link link) const;
    std::byte* take_fresh_block(SizeClass& size_class, std::uint32_t block_size);
    std::byte* new_page(std::uint32_t block_size);
    void release_page(SizeClass& size_class, std::byte* page);

    std::uint32_t slot_size_;
    std::vector<SizeClass> classes_;
    std::byte* base_ = nullptr;
    std::byte* top_ = nullptr;
    std::byte* next_page_ = nullptr;
    std::size_t range_size_ = 0;
    Link free_pages_ = 0;
    std::int32_t free_page_count_ = 0;
    PageAllocator* page_allocator_;
};

// Blocks of any length up to a maximum in steps of the granularity g, from pages
// that start with a bitmap: one bit per unit of m = max(g / 2, 4) bytes. A block has
// its first unit's bit set (its start bit) and, while in use, its second unit's bit
// too; its length runs to the next start bit or the end of the page. Free blocks sit
// on a list per class (length / g), longer ones on the large list; a freed block is
// joined with free neighbours. Pages are never given back.
class SmallHeapAllocator final : public Allocator {
public:
    static constexpr std::size_t page_size = 4096;

    struct ClassStats {
        std::int32_t in_use = 0;
        std::int32_t free_blocks = 0;
    };

    // Throws the C string "slot size must be divisible by 4" for a maximum that is
    // not a multiple of 4. The granularity is a power of two from 4 to 16.
    SmallHeapAllocator(std::uint32_t max_size, std::uint32_t granularity, PageAllocator& page_allocator,
                       std::size_t range_size);

    // True when the aligned size is at most the maximum, a multiple of the
    // granularity, and an alignment the heap's block boundaries keep (a heap of
    // granularity 16 keeps 16 bytes, a finer one 8 bytes).
    bool can_allocate(std::size_t size) const override;
    bool owns(const void* pointer) const override;
    void* allocate(std::size_t size) override;
    void deallocate(void* block) override;
    std::size_t block_size(const void* pointer) const override;
    MemoryUsage report(std::ostream& out, int level) const override;

    std::uint32_t granularity() const { return granularity_; }
    // Bytes of the bitmap at the start of each page.
    std::size_t bitmap_size() const { return bitmap_size_; }
    ClassStats class_stats(std::uint32_t c) const;
    // The lengths of the blocks on the large list, head first.
    std::vector<std::size_t> large_free_blocks() const;
    // The lengths of the blocks on class c's free list, head first.
    std::vector<std::size_t> class_free_blocks(std::uint32_t c) const;
    // Bytes in use (each block counted with its length) and the most ever in use.
    std::int64_t bytes_in_use() const;
    std::int64_t peak_bytes_in_use() const;
    std::size_t pages_bytes() const;

private:
    using Link = std::uint32_t;  // as in SlotAllocator
    struct FreeList {
        Link head = 0;
        std::int32_t count = 0;
    };
    struct SizeClass {
        FreeList free;
        std::int32_t in_use = 0;
    };

    Link link_of(const void* address) const;
    std::byte* address_of(Link link) const;
    static std::byte* page_of(const void* pointer);

    // Bits of the page bitmap, by unit index within the page.
    bool bit(const std::byte* page, std::size_t unit) const;
    void set_bit(std::byte* page, std::size_t unit, bool value) const;
    std::size_t unit_of(const std::byte* page, const void* address) const;
    std::size_t first_block_unit() const { return bitmap_size_ / unit_; }
    std::size_t units_per_page() const { return page_size / unit_; }

    std::size_t length_of(const std::byte* block) const;
    // The start of the block before `block` in its page, or null for the first one.
    std::byte* previous_block(std::byte* block) const;
    bool in_use(const std::byte* block) const;

    FreeList& list_for_length(std::size_t length);
    void push(std::byte* block, std::size_t length);
    void unlink(std::byte* block, std::size_t length);
    std::byte* pop(FreeList& list);
    // Marks the remainder at `block` + `used` as a free block of its own when it is
    // long enough, else leaves it to the block.
    void split(std::byte* block, std::size_t length, std::size_t used);
    std::byte* take_from_classes(std::size_t size);
    std::byte* take_from_large(std::size_t size);
    bool add_page();
    std::uint32_t class_of_length(std::size_t length) const;
    // A bit per class whose free list is not empty, so a search skips empty classes.
    void set_occupied(std::size_t c, bool occupied);
    std::size_t next_occupied_class(std::size_t from) const;

    std::uint32_t max_size_;
    std::uint32_t granularity_;
    std::size_t unit_;
    std::size_t bitmap_size_;
    std::vector<SizeClass> classes_;
    std::vector<std::uint64_t> occupied_classes_;
    FreeList large_;
    std::int64_t bytes_in_use_ = 0;
    std::int64_t peak_bytes_in_use_ = 0;
    std::byte* base_ = nullptr;
    std::byte* top_ = nullptr;
    std::byte* next_page_ = nullptr;
    std::size_t range_size_ = 0;
    PageAllocator* page_allocator_;
};

// The atlas program's chain over `list`: the heap allocator is appended first, so the
// small-object allocators' own tables come from it; then the slot allocator (64 MiB
// of address space) and the small heaps of granularity 16 (256 MiB) and 4 (192 MiB)
// are put in front, so that the list reads slot, heap 16, heap 4, C heap.
class AtlasAllocatorChain {
public:
    static constexpr std::size_t slot_range_size = 0x4000000;
    static constexpr std::size_t coarse_heap_range_size = 0x10000000;
    static constexpr std::size_t fine_heap_range_size = 0xC000000;

    AtlasAllocatorChain(AllocatorList& list, PageAllocator& page_allocator);
    AtlasAllocatorChain(const AtlasAllocatorChain&) = delete;
    AtlasAllocatorChain& operator=(const AtlasAllocatorChain&) = delete;

    MallocAllocator& heap() { return heap_; }
    SlotAllocator& slots() { return *slots_; }
    SmallHeapAllocator& coarse_heap() { return *coarse_heap_; }
    SmallHeapAllocator& fine_heap() { return *fine_heap_; }

private:
    MallocAllocator heap_;
    std::optional<SlotAllocator> slots_;
    std::optional<SmallHeapAllocator> coarse_heap_;
    std::optional<SmallHeapAllocator> fine_heap_;
};

}  // namespace ost
