/*
 * Hands out fixed-size blocks from pages committed one at a time inside one reserved address
 * range, with a size class for each multiple of 4 bytes up to the slot size. Each page starts with
 * a PageHeader that names the block size it serves and counts its live blocks. A class fills its
 * current page by bumping a pointer, and freed blocks go onto the class's singly linked free list,
 * threaded through their first bytes. A page whose live count drops to zero joins a free-page list
 * that any class may reuse, and one mutex guards this state.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>

#include "ostrelx/utility/small_object_allocators.h"
#include "ostrelx/utility/strings.h"
#include "page_links.h"

namespace ost {
using page_links::page_start;

// Rounds up to a multiple of 4, at least 4, then rounds a result below 16 to a multiple of 8 and
// anything larger to a multiple of 16. For example 0 gives 4, 5 gives 8, 9 goes to 12 and then 16,
// and 17 goes to 20 and then 32.
std::size_t aligned_block_size(std::size_t size) {
    // A size that rounding would wrap stays out of reach of every small allocator.
    if (size > SIZE_MAX - 16) return SIZE_MAX;
    const std::size_t rounded = std::max<std::size_t>((size + 3) / 4 * 4, 4);
    if (rounded <= 4) return rounded;
    if (rounded < 16) return (rounded + 7) / 8 * 8;
    return (rounded + 15) / 16 * 16;
}

// Lies at the start of each page in use: block_size tells deallocate which class a block belongs
// to, and live_count counts blocks handed out and not yet freed.
struct SlotAllocator::PageHeader {
    std::uint32_t block_size;
    std::int32_t live_count;
};
static_assert(sizeof(std::uint32_t) * 2 <= SlotAllocator::page_header_size);

SlotAllocator::SlotAllocator(std::uint32_t slot_size, PageAllocator& page_allocator, std::size_t range_size)
    : slot_size_(slot_size), page_allocator_(&page_allocator) {
    if (slot_size % 4 != 0) throw "slot size must be divisible by 4";
    // Indexed by block size / 4, up to slot_size / 4; entry 0 stays unused because every block is
    // at least 4 bytes.
    classes_.resize(slot_size / 4 + 1);
    const std::size_t size = page_links::usable_range_size(range_size, page_size);
    // Without a usable range or a successful reservation base_ stays null, so can_allocate is
    // false and allocate returns null for every size. Only address space is reserved here;
    // new_page commits pages later.
    if (size == 0) return;
    base_ = static_cast<std::byte*>(page_allocator_->reserve(size));
    if (base_ == nullptr) return;
    top_ = base_ + size;
    next_page_ = base_;
    range_size_ = size;
}

bool SlotAllocator::can_allocate(std::size_t size) const {
    return base_ != nullptr && aligned_block_size(size) <= slot_size_;
}

bool SlotAllocator::owns(const void* pointer) const {
    return page_links::in_range(base_, top_, pointer);
}

// Links are the compact form of addresses relative to base_, kept in free blocks and free pages; a
// Link of 0 ends a list everywhere in this file.
SlotAllocator::Link SlotAllocator::link_of(const void* address) const {
    return page_links::link_of(base_, address, page_size);
}

std::byte* SlotAllocator::address_of(Link link) const {
    return page_links::address_of(base_, link, page_size);
}

void* SlotAllocator::allocate(std::size_t size) {
    if (!can_allocate(size)) return nullptr;
    const auto block_size = static_cast<std::uint32_t>(aligned_block_size(size));
    const std::lock_guard guard(lock_);
    SizeClass& size_class = classes_[block_size / 4];
    std::byte* block = nullptr;
    // A free block's first bytes hold the Link of the next free block, so popping the head reads
    // that link back.
    if (size_class.free_head != 0) {
        block = address_of(size_class.free_head);
        size_class.free_head = page_links::read(block);
        --size_class.free_count;
    } else {
        block = take_fresh_block(size_class, block_size);
        if (block == nullptr) return nullptr;  // no page to be had: the next allocator serves
    }
    // Rounding the block address down to its page finds the header whose live_count deallocate
    // uses to decide when to release the page.
    ++std::launder(reinterpret_cast<PageHeader*>(page_start(block, page_size)))->live_count;
    size_class.peak = std::max(size_class.peak, ++size_class.in_use);
    return block;
}

std::byte* SlotAllocator::take_fresh_block(SizeClass& size_class, std::uint32_t block_size) {
    const std::size_t offset =
        size_class.fill ? static_cast<std::size_t>(size_class.fill - page_start(size_class.fill, page_size)) : 0;
    // An offset of 0 means either no current page or a fill pointer that ran exactly to the page
    // end, where page_start already names the next page. A block that would cross the page end
    // also starts a new page, and the old page's tail stays unused.
    if (offset == 0 || offset + block_size > page_size) {
        std::byte* const page = new_page(block_size);
        if (page == nullptr) return nullptr;
        size_class.fill = page + page_header_size;
    }
    std::byte* const block = size_class.fill;
    size_class.fill += block_size;
    return block;
}

std::byte* SlotAllocator::new_page(std::uint32_t block_size) {
    std::byte* page = nullptr;
    // Released pages are reused first, whatever class they served before; their first bytes hold
    // the Link of the next free page.
    if (free_pages_ != 0) {
        page = address_of(free_pages_);
        free_pages_ = page_links::read(page);
        --free_page_count_;
    } else {
        // The range is checked before anything is committed past its end.
        if (static_cast<std::size_t>(top_ - next_page_) < page_size) return nullptr;
        if (page_allocator_->commit(next_page_, page_size) == nullptr) return nullptr;
        page = next_page_;
        next_page_ += page_size;
    }
    // Replaces the free-page link that overwrote the header with the new class's block size and no
    // live blocks.
    new (page) PageHeader{block_size, 0};
    return page;
}

// The class comes from the page header, so the pointer must be a live block from this allocator's
// allocate.
void SlotAllocator::deallocate(void* pointer) {
    const std::lock_guard guard(lock_);
    auto* const block = static_cast<std::byte*>(pointer);
    std::byte* const page = page_start(block, page_size);
    auto* const header = std::launder(reinterpret_cast<PageHeader*>(page));
    SizeClass& size_class = classes_[header->block_size / 4];

    page_links::write(block, size_class.free_head);
    size_class.free_head = link_of(block);
    ++size_class.free_count;
    --size_class.in_use;
    if (--header->live_count == 0) release_page(size_class, page);
}

void SlotAllocator::release_page(SizeClass& size_class, std::byte* page) {
    // The page stays committed and serves whichever class needs a page next; none of
    // its blocks may stay on the class's list.
    if (size_class.fill != nullptr && page_start(size_class.fill, page_size) == page) size_class.fill = nullptr;
    std::byte* previous = nullptr;  // null while at the head of the list
    // One pass over the class's whole free list; previous is the last block kept, and its link is
    // rewritten to skip each removed block.
    for (Link current = size_class.free_head; current != 0;) {
        std::byte* const block = address_of(current);
        const Link next = page_links::read(block);
        if (page_start(block, page_size) == page) {
            if (previous != nullptr)
                page_links::write(previous, next);
            else
                size_class.free_head = next;
            --size_class.free_count;
        } else {
            previous = block;
        }
        current = next;
    }
    page_links::write(page, free_pages_);
    free_pages_ = link_of(page);
    ++free_page_count_;
}

std::size_t SlotAllocator::block_size(const void* pointer) const {
    return std::launder(reinterpret_cast<const PageHeader*>(page_start(pointer, page_size)))->block_size;
}

SlotAllocator::ClassStats SlotAllocator::class_stats(std::uint32_t c) const {
    const std::lock_guard guard(lock_);
    const SizeClass& size_class = classes_.at(c);
    return {size_class.in_use, size_class.peak, size_class.free_count};
}

std::int32_t SlotAllocator::free_page_count() const {
    const std::lock_guard guard(lock_);
    return free_page_count_;
}

std::size_t SlotAllocator::pages_bytes() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::size_t>(next_page_ - base_);
}

MemoryUsage SlotAllocator::report(std::ostream& out, int level) const {
    // Read first, written after: writing may allocate from this allocator.
    std::vector<ClassStats> classes;
    classes.reserve(classes_.size());
    std::int32_t free_pages = 0;
    std::int64_t allocated = 0;
    {
        const std::lock_guard guard(lock_);
        for (const SizeClass& c : classes_) classes.push_back({c.in_use, c.peak, c.free_count});
        free_pages = free_page_count_;
        allocated = next_page_ - base_;
    }
    std::int64_t objects = 0;
    std::int64_t used = 0;
    // Class 0 is skipped. used counts each live block at its class size 4 * c, so Overhead
    // (allocated minus used) covers headers, free blocks, free pages and unused page tails.
    for (std::size_t c = 1; c < classes.size(); ++c) {
        objects += classes[c].in_use;
        used += std::int64_t{classes[c].in_use} * static_cast<std::int64_t>(4 * c);
    }
    const auto address_space = static_cast<std::int64_t>(range_size_);

    // Level 0 prints one line, level 1 the totals, and higher levels also one line per class,
    // empty classes included.
    if (level == 0) {
        out << "Slot allocator:      " << format_byte_size(used) << " in " << objects << " objects, "
            << format_byte_size(address_space) << " address space." << std::endl;
        return {used, allocated};
    }
    out << "Slot allocator\n--------------\n\n";
    if (level > 1) {
        for (std::size_t c = 1; c < classes.size(); ++c)
            out << classes[c].in_use << " objects of size " << 4 * c << " (max count " << classes[c].peak << ")\n";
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

}  // namespace ost
