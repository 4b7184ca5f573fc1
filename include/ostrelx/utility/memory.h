#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <utility>
#include <vector>

#include "ostrelx/platform/single_threaded.h"
#include "ostrelx/utility/locks.h"

// The allocators behind the program's global allocation operators. Every `new` and
// `delete` asks an ordered list of allocators: a slot allocator for small blocks carved
// from pages of one reserved address range, then an allocator over the C heap that
// serves every other size. Allocators are made once and live until the process ends.
namespace ost {

// Bytes in use, and bytes taken from the system, as an allocator's report gives them.
using MemoryUsage = std::pair<std::int64_t, std::int64_t>;

// The lock of an allocator: taken on every allocation and release, and held only for
// a few instructions, so a waiting thread spins (yielding its time slice now and then)
// rather than sleeping. Not re-entrant: nothing done under it may allocate.
class AllocatorLock {
public:
    constexpr AllocatorLock() = default;
    AllocatorLock(const AllocatorLock&) = delete;
    AllocatorLock& operator=(const AllocatorLock&) = delete;

    void lock() {
        // With one thread nobody else can hold the lock, and no thread starts while
        // this one is inside: the costly atomic exchange is needed only once there
        // are others.
        if (sys::process_is_single_threaded()) {
            held_.store(true, std::memory_order_relaxed);
            return;
        }
        // The exchange is tried only when the flag looks free, so waiting threads
        // read a shared line instead of fighting over it.
        while (held_.exchange(true, std::memory_order_acquire)) wait_until_free();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    void wait_until_free() const;

    std::atomic<bool> held_{false};
};

class Allocator {
public:
    // Whether this allocator serves blocks of `size` bytes.
    virtual bool can_allocate(std::size_t size) const = 0;
    // Whether `pointer` lies in a block that came from this allocator.
    virtual bool owns(const void* pointer) const = 0;
    // A block of at least `size` bytes. Null when the allocator declines after all (its
    // memory is used up); the next allocator in the list then serves the request.
    virtual void* allocate(std::size_t size) = 0;
    virtual void deallocate(void* block) = 0;
    // The size of the block that holds `pointer`.
    virtual std::size_t block_size(const void* pointer) const = 0;
    // Writes the report at `level` (0 one line, 1 a summary, 2 and up in detail).
    virtual MemoryUsage report(std::ostream& out, int level) const = 0;

protected:
    Allocator() = default;
    // Not virtual: no allocator is ever deleted through this interface.
    ~Allocator() = default;
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // Guards the allocator's counters and blocks. Reports copy what they show under
    // it and write after leaving it, since writing may allocate.
    mutable AllocatorLock lock_;
};

// Blocks from the C heap, with a 16-byte header in front of each (the heap block's
// address and the requested size) so blocks stay 16-byte aligned.
class MallocAllocator final : public Allocator {
public:
    // What `used` counts for a block beyond its size.
    static constexpr std::int64_t block_overhead = 36;

    MallocAllocator() = default;

    bool can_allocate(std::size_t size) const override;
    bool owns(const void* pointer) const override;
    // Raises OutOfMemoryError "Out of memory allocating <size> bytes" when the heap has
    // no block of that size.
    void* allocate(std::size_t size) override;
    void deallocate(void* block) override;
    // The size that was asked for when the block was allocated.
    std::size_t block_size(const void* pointer) const override;
    MemoryUsage report(std::ostream& out, int level) const override;

    // Bytes in use, each block counted with its overhead, and the most ever in use.
    std::int64_t used() const;
    std::int64_t max_used() const;

private:
    std::int64_t used_ = 0;
    std::int64_t max_used_ = 0;
};

// Address space for the slot allocator: one range reserved without access, then made
// usable a part at a time.
class PageAllocator {
public:
    // The start of a reserved range of `size` bytes, aligned to 4096; null on failure.
    virtual void* reserve(std::size_t size) = 0;
    // Makes `size` bytes at `address` usable; returns `address`, or null on failure.
    virtual void* commit(void* address, std::size_t size) = 0;

protected:
    PageAllocator() = default;
    ~PageAllocator() = default;
};

// The system's virtual memory.
class Win32PageAllocator final : public PageAllocator, public AutoCreatedSingleton<Win32PageAllocator> {
public:
    void* reserve(std::size_t size) override;
    void* commit(void* address, std::size_t size) override;

private:
    friend class AutoCreatedSingleton<Win32PageAllocator>;
    Win32PageAllocator() = default;
};

// The size classes of the program's slot allocator, ascending, and the address space
// it reserves (448 MiB).
inline constexpr std::array<std::uint32_t, 26> default_size_classes{
    4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, 256, 288, 320, 384, 448, 512};
inline constexpr std::size_t default_slot_range_size = 469762048;

// Small blocks without a per-block header. Each 4096-byte page holds blocks of one size
// class; the page header keeps that size, so the block of any pointer is found by
// clearing the low 12 bits. Emptied pages go to a shared list and serve any class.
class MultiSlotAllocator final : public Allocator {
public:
    static constexpr std::size_t page_size = 4096;
    // Blocks start this far into their page.
    static constexpr std::size_t page_header_size = 32;
    // The largest range that 32-bit links can address.
    static constexpr std::size_t max_range_size = (std::size_t{1} << 32) - 2 * page_size;

    // The counters of one size class, as the detailed report shows them.
    struct SizeClassStats {
        std::uint32_t block_size = 0;
        std::int32_t partial_count = 0;  // pages of the class that have free blocks
        std::int32_t used_count = 0;
        std::int32_t peak_count = 0;
    };

    explicit MultiSlotAllocator(PageAllocator& page_allocator) : page_allocator_(&page_allocator) {}

    // Adds a class of `block_size` bytes: a multiple of 4 from 4 to 4064, larger than
    // every class added before. All classes are added before the range is reserved.
    void add_size_class(std::uint32_t block_size);
    // Reserves the range that pages are carved from (a multiple of 4096, at most
    // max_range_size). Until it succeeds the allocator serves and owns nothing.
    bool reserve_range(std::size_t size);

    bool can_allocate(std::size_t size) const override;
    bool owns(const void* pointer) const override;
    // Null when a new page is needed and the range is used up or its commit fails.
    void* allocate(std::size_t size) override;
    void deallocate(void* block) override;
    std::size_t block_size(const void* pointer) const override;
    MemoryUsage report(std::ostream& out, int level) const override;

    // The counters of the class that serves `size` bytes (at most the largest block).
    SizeClassStats size_class_stats(std::size_t size) const;
    std::int32_t free_page_count() const;
    // The bytes of the range handed out as pages so far.
    std::size_t committed_bytes() const;

private:
    // Links between free blocks, between pages and to a class's next bump block are
    // 32-bit distances from one page below the range: a free block holds 4 bytes only,
    // and no address of the range has link 0, which therefore means "none".
    using Link = std::uint32_t;

    struct SizeClass {
        std::uint32_t block_size = 0;
        Link partial_pages = 0;  // first page of the class with free blocks
        std::int32_t partial_count = 0;
        Link bump = 0;  // next never-used block of the class's current page
        std::int32_t used_count = 0;
        std::int32_t peak_count = 0;
    };
    struct PageHeader;

    // The helpers of every allocation and release, defined in the allocator's source.
    // They are declared inline because the library is built position-independent: an
    // ordinary member could be replaced when the program is loaded, so the compiler
    // would call it rather than fold it into allocate and deallocate.
    inline bool serves(std::size_t size) const;
    inline Link link_of(const void* address) const;
    inline std::byte* address_of(Link link) const;
    static inline std::byte* page_of(const void* pointer);
    static inline PageHeader& header_of(std::byte* page);
    inline SizeClass& class_serving(std::size_t size);
    inline const SizeClass& class_serving(std::size_t size) const;

    // The head block of the class's first partial page; the class must have one.
    inline std::byte* take_free_block(SizeClass& size_class);
    inline std::byte* take_fresh_block(SizeClass& size_class);
    // Points the class's bump at the first block of a newly claimed page.
    bool start_bump_page(SizeClass& size_class);
    std::byte* claim_page(std::uint32_t block_size);
    // Makes the page at next_page_ usable, committing ahead of it when it is not yet.
    bool commit_next_page();
    void push_partial_page(SizeClass& size_class, std::byte* page);
    void unlink_partial_page(SizeClass& size_class, std::byte* page);

    std::vector<SizeClass> classes_;
    std::vector<std::uint32_t> class_of_;  // class index by (size + 3) / 4
    std::byte* range_start_ = nullptr;
    std::byte* range_end_ = nullptr;
    std::byte* next_page_ = nullptr;  // first page of the range not handed to a class yet
    // End of the committed part of the range. Commits grow with it, so a program that
    // takes many pages makes few calls to the system.
    std::byte* committed_end_ = nullptr;
    Link free_pages_ = 0;             // empty pages; each one's first word links to the next
    std::int32_t free_page_count_ = 0;
    std::uint32_t largest_block_ = 0;
    PageAllocator* page_allocator_;
};

// The ordered allocators that the global allocation operators ask, first to last.
class AllocatorList {
public:
    static constexpr std::size_t capacity = 20;

    constexpr AllocatorList() = default;
    AllocatorList(const AllocatorList&) = delete;
    AllocatorList& operator=(const AllocatorList&) = delete;

    // Raise std::length_error when the list is full.
    void add(Allocator& allocator);
    void add_first(Allocator& allocator);

    // Whether any allocator has been added yet.
    bool exists() const { return count_ > 0; }
    std::span<Allocator* const> entries() const { return {entries_.data(), count_}; }

    // The block of the first allocator that can serve `size` and does; null when none does.
    void* allocate(std::size_t size) const;
    // Frees `block` through the first allocator that owns it; false when none owns it.
    bool deallocate(void* block) const;

private:
    // Fixed storage: the list must not allocate, since it is built by the first allocation.
    std::array<Allocator*, capacity> entries_{};
    std::size_t count_ = 0;
};

// The process's list, empty until the first allocation sets it up.
AllocatorList& allocator_list();
// Appends `allocator` to the process's list, or puts it in front.
void add_allocator(Allocator& allocator);
void add_allocator_first(Allocator& allocator);

}  // namespace ost
