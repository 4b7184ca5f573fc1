/*
 * Provides the allocators that a process-wide list tries in turn: a malloc wrapper that takes any
 * size, a page allocator over the system's address space, and a slot allocator that serves small
 * sizes from pages of one reserved range. Each page of that range holds blocks of a single size
 * class. A class takes blocks from its partly free pages first and then bumps through a fresh
 * page. A page whose last block is freed goes on a free-page list that any class can claim. The
 * list hands an allocation to the first allocator that accepts it, and a deallocation to the first
 * that owns the pointer.
 */
#include "ostrelx/utility/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/platform/virtual_memory.h"
#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/strings.h"

namespace ost {
namespace {

// The most the slot allocator commits in one call to the system: one huge page, so
// that once commits reach it each one can be backed by a single huge page (the
// doubling commits before it add up to exactly one, so later ones stay aligned).
constexpr std::size_t max_commit_size = std::size_t{2} << 20;

// MallocAllocator's header in front of each block: the requested size at [-16, -8),
// the heap block's address at [-8, 0).
constexpr std::size_t heap_header_size = 16;
// Malloc aligns for max_align_t, so adding the 16-byte header keeps the returned block as aligned
// as malloc's own.
static_assert(alignof(std::max_align_t) >= heap_header_size, "heap blocks must be 16-byte aligned");

template <typename T>
T read_word(const std::byte* at) {
    // Copied bytewise, so a header word needs no alignment and breaks no aliasing rule.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void write_word(std::byte* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

}  // namespace

// ---------------------------------------------------------------------------------
// AllocatorLock

void AllocatorLock::wait_until_free() const {
    // This only waits: the lock can be taken again between this return and the caller's attempt,
    // so the caller must still acquire it.
    for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        // The holder may have been preempted: after a while, let it run.
        if (spins >= 64) {
            std::this_thread::yield();
            spins = 0;
        }
    }
}

// ---------------------------------------------------------------------------------
// MallocAllocator

bool MallocAllocator::can_allocate(std::size_t) const { return true; }

// It claims every pointer, so in a list it must come after any allocator that owns a range;
// otherwise it takes their blocks on deallocation.
bool MallocAllocator::owns(const void*) const { return true; }

void* MallocAllocator::allocate(std::size_t size) {
    // Checked first: size + header must not wrap into a tiny heap block.
    if (size > std::numeric_limits<std::size_t>::max() - heap_header_size) throw OutOfMemoryError(size);
    // For example, 100 bytes asks malloc for 116, and the caller gets the address 16 bytes in.
    void* const heap_block = std::malloc(size + heap_header_size);
    if (!heap_block) throw OutOfMemoryError(size);

    std::byte* const block = static_cast<std::byte*>(heap_block) + heap_header_size;
    write_word(block - 16, size);
    write_word(block - 8, heap_block);

    const std::lock_guard guard(lock_);
    // The count includes block_overhead, so it can exceed the bytes callers asked for.
    used_ += static_cast<std::int64_t>(size) + block_overhead;
    max_used_ = std::max(max_used_, used_);
    return block;
}

void MallocAllocator::deallocate(void* block) {
    const auto* const bytes = static_cast<const std::byte*>(block);
    // Both header words are read back before free, since free releases the header with the block.
    const auto size = read_word<std::size_t>(bytes - 16);
    void* const heap_block = read_word<void*>(bytes - 8);
    {
        const std::lock_guard guard(lock_);
        used_ -= static_cast<std::int64_t>(size) + block_overhead;
    }
    std::free(heap_block);
}

std::size_t MallocAllocator::block_size(const void* pointer) const {
    return read_word<std::size_t>(static_cast<const std::byte*>(pointer) - 16);
}

std::int64_t MallocAllocator::used() const {
    const std::lock_guard guard(lock_);
    return used_;
}

std::int64_t MallocAllocator::max_used() const {
    const std::lock_guard guard(lock_);
    return max_used_;
}

MemoryUsage MallocAllocator::report(std::ostream& out, int level) const {
    std::int64_t used = 0;
    std::int64_t max_used = 0;
    {
        // Read first, written after: writing may allocate from this allocator.
        const std::lock_guard guard(lock_);
        used = used_;
        max_used = max_used_;
    }
    if (level == 0 && current_flavor() == Flavor::quiltmake) {
        // The atlas program's line matches the other lines of its allocator chain.
        out << "Malloc allocator:    " << format_byte_size(used) << std::endl;
    } else if (level == 0) {
        out << "Malloc                     : " << format_byte_size(used) << " / " << format_byte_size(used) << '\n';
    } else {
        out << "Malloc allocator\n---------------\n"
            << "Used memory:      " << format_byte_size(used) << '\n'
            << "Max used memory:  " << format_byte_size(max_used) << "\n\n";
    }
    return {used, used};
}

// ---------------------------------------------------------------------------------
// Win32PageAllocator

void* Win32PageAllocator::reserve(std::size_t size) {
    void* const start = sys::reserve_address_space(size);
    // The atlas program says why an allocator of its chain is left without a range.
    if (start == nullptr && current_flavor() == Flavor::quiltmake) {
        // The error code is read before anything is written to the stream.
        const std::uint32_t code = sys::last_error();
        debug_channel(DebugChannel::error) << "[Win32PageAllocator] Failed to alloc memory " << code << std::endl;
    }
    return start;
}

void* Win32PageAllocator::commit(void* address, std::size_t size) { return sys::commit_address_space(address, size); }

// ---------------------------------------------------------------------------------
// MultiSlotAllocator

struct MultiSlotAllocator::PageHeader {
    // The class's block size, which deallocate uses to find the class.
    std::uint32_t block_size;
    // Blocks handed out from this page; at zero the page returns to the free-page list.
    std::int32_t live_count;
    Link previous;  // the class's partial list
    Link next;
    Link free_blocks;  // each free block's first word links to the next
    // Length of free_blocks; at zero the page leaves the partial list.
    std::int32_t free_count;
};
// Six 32-bit words must fit in page_header_size, the space in front of a page's first block.
static_assert(sizeof(std::uint32_t) * 6 <= MultiSlotAllocator::page_header_size);

void MultiSlotAllocator::add_size_class(std::uint32_t block_size) {
    const auto index = static_cast<std::uint32_t>(classes_.size());
    while (class_of_.size() <= block_size / 4) class_of_.push_back(index);
    classes_.push_back(SizeClass{block_size, 0, 0, 0, 0, 0});
    largest_block_ = std::max(largest_block_, block_size);
}

bool MultiSlotAllocator::reserve_range(std::size_t size) {
    // The range can be set only once. It must be whole pages and no larger than max_range_size,
    // and nothing is committed here.
    if (range_start_ || size == 0 || size % page_size != 0 || size > max_range_size) return false;
    auto* const start = static_cast<std::byte*>(page_allocator_->reserve(size));
    if (!start) return false;
    range_start_ = start;
    range_end_ = start + size;
    next_page_ = start;
    committed_end_ = start;
    return true;
}

// Read without the lock, like can_allocate.
bool MultiSlotAllocator::serves(std::size_t size) const {
    // Without a range the allocator has nothing to serve from.
    return range_start_ != nullptr && size <= largest_block_;
}

bool MultiSlotAllocator::can_allocate(std::size_t size) const { return serves(size); }

bool MultiSlotAllocator::owns(const void* pointer) const {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return range_start_ != nullptr && reinterpret_cast<std::uintptr_t>(range_start_) <= address &&
           address < reinterpret_cast<std::uintptr_t>(range_end_);
}

MultiSlotAllocator::Link MultiSlotAllocator::link_of(const void* address) const {
    // A link is the block's offset plus one page, so the range's first byte is page_size and 0
    // never names an address.
    return static_cast<Link>(reinterpret_cast<std::uintptr_t>(address) -
                             (reinterpret_cast<std::uintptr_t>(range_start_) - page_size));
}

std::byte* MultiSlotAllocator::address_of(Link link) const {
    return range_start_ + (static_cast<std::ptrdiff_t>(link) - static_cast<std::ptrdiff_t>(page_size));
}

std::byte* MultiSlotAllocator::page_of(const void* pointer) {
    // Clearing the low bits finds the header, which assumes pages lie on page_size boundaries.
    return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(pointer) & ~std::uintptr_t{page_size - 1});
}

MultiSlotAllocator::PageHeader& MultiSlotAllocator::header_of(std::byte* page) {
    return *std::launder(reinterpret_cast<PageHeader*>(page));
}

MultiSlotAllocator::SizeClass& MultiSlotAllocator::class_serving(std::size_t size) {
    // Sizes round up to a multiple of 4: size 9 reads index 3 and gets the first class of 12 bytes
    // or more.
    return classes_[class_of_[(size + 3) / 4]];
}

const MultiSlotAllocator::SizeClass& MultiSlotAllocator::class_serving(std::size_t size) const {
    return classes_[class_of_[(size + 3) / 4]];
}

void* MultiSlotAllocator::allocate(std::size_t size) {
    if (!serves(size)) return nullptr;
    const std::lock_guard guard(lock_);
    SizeClass& size_class = class_serving(size);
    // Recycled blocks come before fresh ones, so pages fill before new ones are claimed.
    std::byte* const block = size_class.partial_pages != 0 ? take_free_block(size_class) : take_fresh_block(size_class);
    // Nothing was changed on this path, so returning here leaves the counts as they were.
    if (!block) return nullptr;  // no page to be had: the next allocator serves

    ++header_of(page_of(block)).live_count;
    size_class.peak_count = std::max(size_class.peak_count, ++size_class.used_count);
    return block;
}

std::byte* MultiSlotAllocator::take_free_block(SizeClass& size_class) {
    std::byte* const page = address_of(size_class.partial_pages);
    PageHeader& header = header_of(page);
    std::byte* const block = address_of(header.free_blocks);
    // The block's first word holds the next free block's link, so the list pops in place.
    header.free_blocks = read_word<Link>(block);
    // A page with no free block left cannot serve this class again until something is freed.
    if (--header.free_count == 0) unlink_partial_page(size_class, page);
    return block;
}

std::byte* MultiSlotAllocator::take_fresh_block(SizeClass& size_class) {
    // The bump is usable when it is set, is not a page start, and a whole block still
    // fits before its page ends. Links keep the offset in the page, and a link of 0
    // (unset) has offset 0.
    const std::size_t offset_in_page = size_class.bump % page_size;
    const bool bump_usable = offset_in_page != 0 && offset_in_page + size_class.block_size <= page_size;
    if (!bump_usable && !start_bump_page(size_class)) [[unlikely]]
        return nullptr;
    std::byte* const block = address_of(size_class.bump);
    // The bump may now stop at the page end, which the next call sees as offset 0 and replaces
    // with a new page.
    size_class.bump += size_class.block_size;
    return block;
}

bool MultiSlotAllocator::start_bump_page(SizeClass& size_class) {
    std::byte* const page = claim_page(size_class.block_size);
    if (!page) return false;
    // The first block starts right after the header.
    size_class.bump = link_of(page + page_header_size);
    return true;
}

std::byte* MultiSlotAllocator::claim_page(std::uint32_t block_size) {
    std::byte* page = nullptr;
    if (free_pages_ != 0) {
        page = address_of(free_pages_);
        // Free pages are linked through their first word, which the new header below overwrites.
        free_pages_ = read_word<Link>(page);
        --free_page_count_;
    } else {
        if (!commit_next_page()) return nullptr;
        page = next_page_;
        next_page_ += page_size;
    }
    new (page) PageHeader{block_size, 0, 0, 0, 0, 0};
    return page;
}

bool MultiSlotAllocator::commit_next_page() {
    // Fails once less than a whole page is left in the range.
    if (static_cast<std::size_t>(range_end_ - next_page_) < page_size) return false;
    if (next_page_ < committed_end_) return true;
    // Each commit doubles what is committed, up to a limit: one page at first, few
    // calls once a program takes many. A commit the system refuses is retried for
    // the one page that is needed now.
    const std::size_t committed = static_cast<std::size_t>(committed_end_ - range_start_);
    // Commits grow with what is already committed: 1 page, then 1, 2, 4 and so on, so the total
    // doubles until each step reaches max_commit_size.
    const std::size_t wanted = std::clamp(committed, page_size, max_commit_size);
    const std::size_t size = std::min(wanted, static_cast<std::size_t>(range_end_ - committed_end_));
    if (page_allocator_->commit(committed_end_, size)) {
        committed_end_ += size;
        return true;
    }
    // A refused one-page commit has nothing smaller to fall back to.
    if (size == page_size || !page_allocator_->commit(committed_end_, page_size)) return false;
    committed_end_ += page_size;
    return true;
}

void MultiSlotAllocator::push_partial_page(SizeClass& size_class, std::byte* page) {
    PageHeader& header = header_of(page);
    header.previous = 0;
    header.next = size_class.partial_pages;
    // The new head's old successor points back to it, keeping the list doubly linked.
    if (header.next != 0) header_of(address_of(header.next)).previous = link_of(page);
    size_class.partial_pages = link_of(page);
    ++size_class.partial_count;
}

void MultiSlotAllocator::unlink_partial_page(SizeClass& size_class, std::byte* page) {
    PageHeader& header = header_of(page);
    if (header.previous != 0) {
        header_of(address_of(header.previous)).next = header.next;
    } else {
        // A page with no previous link is the head, so the class's head moves on.
        size_class.partial_pages = header.next;
    }
    if (header.next != 0) header_of(address_of(header.next)).previous = header.previous;
    header.previous = header.next = 0;
    --size_class.partial_count;
}

void MultiSlotAllocator::deallocate(void* block) {
    const std::lock_guard guard(lock_);
    auto* const bytes = static_cast<std::byte*>(block);
    std::byte* const page = page_of(bytes);
    PageHeader& header = header_of(page);
    SizeClass& size_class = class_serving(header.block_size);

    // The freed block goes on its page's free list, so the next allocation of the class reuses it.
    write_word(bytes, header.free_blocks);
    header.free_blocks = link_of(bytes);
    // A page that had no free block was off the partial list and joins it now.
    if (++header.free_count == 1) push_partial_page(size_class, page);
    --size_class.used_count;

    // This path needs the page to be on the partial list; the push above ensures that.
    if (--header.live_count == 0) {
        // Empty: the page stays committed and serves whichever class claims it next.
        unlink_partial_page(size_class, page);
        // The bump is cleared because it cannot keep carving a page that now sits on the free-page
        // list.
        if (size_class.bump != 0 && page_of(address_of(size_class.bump)) == page) size_class.bump = 0;
        write_word(page, free_pages_);
        free_pages_ = link_of(page);
        ++free_page_count_;
    }
}

std::size_t MultiSlotAllocator::block_size(const void* pointer) const {
    const std::lock_guard guard(lock_);
    return header_of(page_of(pointer)).block_size;
}

MultiSlotAllocator::SizeClassStats MultiSlotAllocator::size_class_stats(std::size_t size) const {
    const std::lock_guard guard(lock_);
    const SizeClass& size_class = class_serving(size);
    return {size_class.block_size, size_class.partial_count, size_class.used_count, size_class.peak_count};
}

std::int32_t MultiSlotAllocator::free_page_count() const {
    const std::lock_guard guard(lock_);
    return free_page_count_;
}

std::size_t MultiSlotAllocator::committed_bytes() const {
    const std::lock_guard guard(lock_);
    // This counts pages handed out from the range, not the pages committed ahead of them.
    return static_cast<std::size_t>(next_page_ - range_start_);
}

MemoryUsage MultiSlotAllocator::report(std::ostream& out, int level) const {
    // Read first, written after: writing may allocate from this allocator.
    std::vector<SizeClassStats> classes;
    classes.reserve(classes_.size());
    std::int32_t free_pages = 0;
    std::int64_t allocated = 0;
    std::int64_t address_space = 0;
    {
        const std::lock_guard guard(lock_);
        // Copied under the lock, so the totals below come from one consistent moment.
        for (const SizeClass& c : classes_) classes.push_back({c.block_size, c.partial_count, c.used_count, c.peak_count});
        free_pages = free_page_count_;
        allocated = next_page_ - range_start_;
        address_space = range_end_ - range_start_;
    }
    std::int64_t objects = 0;
    std::int64_t used = 0;
    for (const SizeClassStats& c : classes) {
        objects += c.used_count;
        // Used memory counts whole blocks, so rounding a size up to its class shows as used, not
        // as overhead.
        used += std::int64_t{c.used_count} * c.block_size;
    }

    if (level == 0) {
        out << "MultiSlot                  : " << format_byte_size(used) << " / " << format_byte_size(allocated)
            << " in " << objects << " objects\n";
        // Both figures are returned, so a caller can sum the usage of a chain of allocators.
        return {used, allocated};
    }
    out << "MultiSlot allocator\n--------------\n\n";
    if (level > 1) {
        for (const SizeClassStats& c : classes)
            out << c.used_count << " objects of size " << c.block_size << " (max count " << c.peak_count << ")\n";
        out << '\n';
    }
    out << "Objects:          " << objects << '\n'
        << "Free pages:       " << free_pages << '\n'
        << "Used memory:      " << format_byte_size(used) << '\n'
        << "Allocated memory: " << format_byte_size(allocated) << '\n'
        << "Overhead:         " << format_byte_size(allocated - used) << '\n'
        << "Address space:    " << format_byte_size(address_space) << "\n\n";
    return {used, allocated};
}

// ---------------------------------------------------------------------------------
// The allocator list

void AllocatorList::add(Allocator& allocator) {
    // The list has fixed storage, so it never allocates.
    if (count_ == capacity) throw std::length_error("Too many allocators");
    entries_[count_++] = &allocator;
}

void AllocatorList::add_first(Allocator& allocator) {
    if (count_ == capacity) throw std::length_error("Too many allocators");
    // Shifts every entry up one slot, so the new allocator is tried first and the rest keep their
    // order.
    std::copy_backward(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
                       entries_.begin() + static_cast<std::ptrdiff_t>(count_ + 1));
    entries_[0] = &allocator;
    ++count_;
}

void* AllocatorList::allocate(std::size_t size) const {
    for (Allocator* const allocator : entries()) {
        if (!allocator->can_allocate(size)) continue;
        // A null result passes the request to the next allocator, as happens when a slot allocator
        // has no page left. Null comes back only when every allocator declines.
        if (void* const block = allocator->allocate(size)) return block;
    }
    return nullptr;
}

bool AllocatorList::deallocate(void* block) const {
    for (Allocator* const allocator : entries()) {
        if (allocator->owns(block)) {
            allocator->deallocate(block);
            return true;
        }
    }
    // False when no allocator owns the block, and the block is left as it is.
    return false;
}

namespace {
// Static storage, set up without allocating: the first allocation builds the list.
constinit AllocatorList process_allocators;
}  // namespace

AllocatorList& allocator_list() { return process_allocators; }

void add_allocator(Allocator& allocator) { process_allocators.add(allocator); }

void add_allocator_first(Allocator& allocator) { process_allocators.add_first(allocator); }

}  // namespace ost
