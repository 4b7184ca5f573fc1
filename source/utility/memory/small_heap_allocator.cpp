/*
 * Allocates variable-length blocks from pages committed one at a time inside a reserved range,
 * splitting larger free blocks on allocation and merging free neighbours on release. Each page
 * opens with a bitmap holding one bit per unit of the page. A block sets the bit of its first unit
 * as its start and the bit of its second unit while in use, and every other bit inside it stays
 * clear, so a block's length is the distance to the next set bit. Free blocks sit on doubly linked
 * lists: one per size class of granularity_ bytes, plus large_ for lengths beyond max_size_.
 * occupied_classes_ marks the non-empty class lists so a search skips empty ones, and one mutex
 * guards all of it.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <ostream>

#include "ostrelx/utility/small_object_allocators.h"
#include "ostrelx/utility/strings.h"
#include "page_links.h"

namespace ost {
namespace {

// Free blocks hold {previous, next} links in their first eight bytes.
constexpr std::size_t next_link_offset = 4;

// The alignment an aligned_block_size result needs: 16 from 16 up, otherwise 8 for 8 and 4 for 4.
std::size_t alignment_of(std::size_t aligned_size) { return aligned_size >= 16 ? 16 : aligned_size >= 8 ? 8 : 4; }

// A broken list or block chain: the heap's own bookkeeping no longer holds.
[[noreturn]] void inconsistent() { throw ""; }

}  // namespace

SmallHeapAllocator::SmallHeapAllocator(std::uint32_t max_size, std::uint32_t granularity,
                                       PageAllocator& page_allocator, std::size_t range_size)
    : max_size_(max_size), granularity_(granularity), page_allocator_(&page_allocator) {
    if (max_size % 4 != 0) throw "slot size must be divisible by 4";
    if (granularity != 4 && granularity != 8 && granularity != 16) throw "granularity must be 4, 8 or 16";
    // The bitmap's resolution: 4 bytes for granularity 4 or 8, and 8 bytes for granularity 16.
    unit_ = std::max<std::size_t>(granularity / 2, 4);
    // In bytes: one bit for each unit of the page, the bitmap's own units included; with unit_ 4
    // that is page_size / 32.
    bitmap_size_ = page_size / (8 * unit_);
    // Class c collects free blocks whose length / granularity_ is c, with indices up to max_size_
    // / granularity_.
    classes_.resize(max_size / granularity + 1);
    // One bit per class, 64 classes to a word.
    occupied_classes_.resize(classes_.size() / 64 + 1);
    const std::size_t size = page_links::usable_range_size(range_size, page_size);
    if (size == 0) return;
    base_ = static_cast<std::byte*>(page_allocator_->reserve(size));
    if (base_ == nullptr) return;
    top_ = base_ + size;
    next_page_ = base_;
    range_size_ = size;
}

bool SmallHeapAllocator::can_allocate(std::size_t size) const {
    if (base_ == nullptr) return false;
    const std::size_t aligned = aligned_block_size(size);
    // Blocks of one heap start at multiples of the bitmap size plus block lengths, so
    // a heap keeps the alignment that all of its lengths share.
    const std::size_t heap_alignment = granularity_ >= 16 ? 16 : 8;
    // With granularity 16 this accepts 16, 32, 48 and so on up to max_size_. With granularity 4 it
    // accepts only 4 and 8, and with granularity 8 only 8, since every larger aligned size is a
    // multiple of 16 and needs 16-byte alignment.
    return aligned <= max_size_ && aligned % granularity_ == 0 && alignment_of(aligned) <= heap_alignment;
}

bool SmallHeapAllocator::owns(const void* pointer) const { return page_links::in_range(base_, top_, pointer); }

inline SmallHeapAllocator::Link SmallHeapAllocator::link_of(const void* address) const {
    return page_links::link_of(base_, address, page_size);
}

inline std::byte* SmallHeapAllocator::address_of(Link link) const { return page_links::address_of(base_, link, page_size); }

inline std::byte* SmallHeapAllocator::page_of(const void* pointer) { return page_links::page_start(pointer, page_size); }

inline bool SmallHeapAllocator::bit(const std::byte* page, std::size_t unit) const {
    // Bit unit % 8 of byte unit / 8, least significant bit first.
    return (std::to_integer<unsigned>(page[unit / 8]) >> (unit % 8) & 1u) != 0;
}

inline void SmallHeapAllocator::set_bit(std::byte* page, std::size_t unit, bool value) const {
    const auto mask = std::byte{static_cast<unsigned char>(1u << (unit % 8))};
    if (value)
        page[unit / 8] |= mask;
    else
        page[unit / 8] &= ~mask;
}

inline std::size_t SmallHeapAllocator::unit_of(const std::byte* page, const void* address) const {
    return static_cast<std::size_t>(static_cast<const std::byte*>(address) - page) / unit_;
}

inline bool SmallHeapAllocator::in_use(const std::byte* block) const {
    const std::byte* const page = page_of(block);
    // A block's in-use bit is the one right after its start bit.
    return bit(page, unit_of(page, block) + 1);
}

std::size_t SmallHeapAllocator::length_of(const std::byte* block) const {
    const std::byte* const page = page_of(block);
    const std::size_t start = unit_of(page, block);
    const std::size_t end = units_per_page();
    // The next set bit from the block's third unit on, a bitmap byte at a time, with
    // empty 64-bit words skipped whole.
    std::size_t unit = start + 2;
    while (unit < end) {
        const unsigned bits = std::to_integer<unsigned>(page[unit / 8]) >> (unit % 8);
        // Skipping the block's own start and in-use units, the first set bit found is the next
        // block's start. Example with unit_ 4: a block at unit 10 whose successor starts at unit
        // 15 is (15 - 10) * 4 = 20 bytes long.
        if (bits != 0) return (unit + static_cast<std::size_t>(std::countr_zero(bits)) - start) * unit_;
        unit = (unit / 8 + 1) * 8;
        // Whole words are tested only from a 64-unit boundary with a full word left in the page;
        // memcpy reads the word with no alignment or aliasing assumption.
        while (unit % 64 == 0 && unit + 64 <= end) {
            std::uint64_t word;
            std::memcpy(&word, page + unit / 8, sizeof word);
            if (word != 0) break;
            unit += 64;
        }
    }
    // No later start bit: the block runs to the end of the page.
    return (end - start) * unit_;
}

std::byte* SmallHeapAllocator::previous_block(std::byte* block) const {
    std::byte* const page = page_of(block);
    const std::size_t first = first_block_unit();
    const std::size_t start = unit_of(page, block);
    // The page's first block has no predecessor.
    if (start <= first) return nullptr;
    // The highest set bit below this block's start belongs to the preceding block, as its start
    // bit or its in-use bit.
    std::size_t last_set = start - 1;
    while (last_set > first && !bit(page, last_set)) {
        // Empty bitmap bytes below a byte's top bit are skipped whole.
        if (last_set % 8 == 7 && last_set - 7 > first && page[last_set / 8] == std::byte{0})
            last_set -= 8;
        else
            --last_set;
    }
    // A set bit may be a start bit or an in-use bit. The first bit of a run of set
    // bits is a start (an in-use bit always follows its start bit), and from there
    // the run reads unambiguously: a block in use has its next unit set too.
    std::size_t run = last_set;
    while (run > first && bit(page, run - 1)) --run;
    std::size_t block_unit = run;
    while (block_unit + 2 <= last_set && bit(page, block_unit + 1) && bit(page, block_unit + 2)) block_unit += 2;
    return page + block_unit * unit_;
}

inline std::uint32_t SmallHeapAllocator::class_of_length(std::size_t length) const {
    // Lengths beyond max_size_ count in the last class, so in_use covers every live block.
    return static_cast<std::uint32_t>(std::min<std::size_t>(length / granularity_, max_size_ / granularity_));
}

inline SmallHeapAllocator::FreeList& SmallHeapAllocator::list_for_length(std::size_t length) {
    return length > max_size_ ? large_ : classes_[length / granularity_].free;
}

void SmallHeapAllocator::push(std::byte* block, std::size_t length) {
    FreeList& list = list_for_length(length);
    page_links::write(block, 0);
    page_links::write(block + next_link_offset, list.head);
    if (list.head != 0) page_links::write(address_of(list.head), link_of(block));
    list.head = link_of(block);
    // The occupied bit changes only when the list goes from empty to one entry; the old head's
    // previous link was pointed back at the new block above.
    if (++list.count == 1 && length <= max_size_) set_occupied(length / granularity_, true);
}

void SmallHeapAllocator::set_occupied(std::size_t c, bool occupied) {
    const std::uint64_t mask = std::uint64_t{1} << (c % 64);
    if (occupied)
        occupied_classes_[c / 64] |= mask;
    else
        occupied_classes_[c / 64] &= ~mask;
}

std::size_t SmallHeapAllocator::next_occupied_class(std::size_t from) const {
    for (std::size_t word = from / 64; word < occupied_classes_.size(); ++word) {
        std::uint64_t bits = occupied_classes_[word];
        // Masks off the classes below from in the first word searched.
        if (word == from / 64) bits &= ~std::uint64_t{0} << (from % 64);
        if (bits != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    // classes_.size() signals that no class at or after from has free blocks.
    return classes_.size();
}

void SmallHeapAllocator::unlink(std::byte* block, std::size_t length) {
    FreeList& list = list_for_length(length);
    // An empty list here means counts and links disagree; the heap throws instead of corrupting
    // itself further.
    if (list.count <= 0) inconsistent();
    const Link previous = page_links::read(block);
    const Link next = page_links::read(block + next_link_offset);
    if (previous != 0)
        page_links::write(address_of(previous) + next_link_offset, next);
    else
        list.head = next;
    if (next != 0) page_links::write(address_of(next), previous);
    // Mirrors push: the occupied bit clears only when the list becomes empty.
    if (--list.count == 0 && length <= max_size_) set_occupied(length / granularity_, false);
}

void SmallHeapAllocator::split(std::byte* block, std::size_t length, std::size_t used) {
    const std::size_t rest = length - used;
    // A remainder shorter than the smallest block stays part of the block.
    if (rest < 2 * unit_) return;
    std::byte* const page = page_of(block);
    // The remainder gets a start bit; its in-use bit is already clear because bits inside a block
    // stay clear, and allocate then marks the first part in use.
    set_bit(page, unit_of(page, block + used), true);
    push(block + used, rest);
}

std::byte* SmallHeapAllocator::take_from_classes(std::size_t size) {
    // A block from the exact class is at most one unit longer than wanted, which leaves less than
    // two units, so it is taken whole without a split.
    const std::size_t wanted = size / granularity_;
    if (classes_[wanted].free.count > 0) {
        std::byte* const block = address_of(classes_[wanted].free.head);
        unlink(block, length_of(block));
        return block;
    }
    // Larger classes are reached through the occupied bitmap, and only each list's head is
    // examined; a head that would leave under two units is passed over. Example with granularity
    // 4: for 8 bytes, a 12-byte head (rest 4) is skipped, and a 16-byte head splits into 8 and 8.
    for (std::size_t c = next_occupied_class(wanted + 1); c < classes_.size(); c = next_occupied_class(c + 1)) {
        std::byte* const block = address_of(classes_[c].free.head);
        const std::size_t length = length_of(block);
        if (length - size < 2 * unit_) continue;
        unlink(block, length);
        split(block, length, size);
        return block;
    }
    return nullptr;
}

std::byte* SmallHeapAllocator::take_from_large(std::size_t size) {
    if (large_.count == 0 && !add_page()) return nullptr;
    // Only the head of the large list is tried; every block on it is longer than max_size_.
    std::byte* const block = address_of(large_.head);
    const std::size_t length = length_of(block);
    unlink(block, length);
    split(block, length, size);
    return block;
}

bool SmallHeapAllocator::add_page() {
    // The range is checked before anything is committed past its end.
    if (static_cast<std::size_t>(top_ - next_page_) < page_size) return false;
    if (page_allocator_->commit(next_page_, page_size) == nullptr) return false;
    std::byte* const page = next_page_;
    next_page_ += page_size;
    // Clearing the whole bitmap leaves the page as a single free block that starts right after the
    // bitmap.
    std::memset(page, 0, bitmap_size_);
    set_bit(page, first_block_unit(), true);
    push(page + bitmap_size_, page_size - bitmap_size_);
    return true;
}

void* SmallHeapAllocator::allocate(std::size_t size) {
    if (!can_allocate(size)) return nullptr;
    // Every block is at least two units long: its start and in-use bits.
    const std::size_t wanted = std::max(aligned_block_size(size), 2 * unit_);
    const std::lock_guard guard(lock_);
    std::byte* block = take_from_classes(wanted);
    if (block == nullptr) block = take_from_large(wanted);
    if (block == nullptr) return nullptr;  // the range is used up: the next allocator serves

    std::byte* const page = page_of(block);
    // Marks the block in use. Its length is read afterwards, so a remainder too short to split
    // counts as part of it.
    set_bit(page, unit_of(page, block) + 1, true);
    const std::size_t length = length_of(block);
    ++classes_[class_of_length(length)].in_use;
    // bytes_in_use_ counts whole block lengths, including rounding and unsplit remainders.
    bytes_in_use_ += static_cast<std::int64_t>(length);
    peak_bytes_in_use_ = std::max(peak_bytes_in_use_, bytes_in_use_);
    return block;
}

void SmallHeapAllocator::deallocate(void* pointer) {
    const std::lock_guard guard(lock_);
    auto* block = static_cast<std::byte*>(pointer);
    std::byte* const page = page_of(block);
    std::size_t length = length_of(block);
    SizeClass& size_class = classes_[class_of_length(length)];
    // A zero count for the block's class means no live block of that length exists, and the heap
    // throws.
    if (size_class.in_use <= 0) inconsistent();
    --size_class.in_use;
    bytes_in_use_ -= static_cast<std::int64_t>(length);
    set_bit(page, unit_of(page, block) + 1, false);

    // Merging on every release keeps two free blocks from ever lying side by side, so one merge on
    // each side is enough. Clearing this block's start bit folds its units into the predecessor's
    // span.
    if (std::byte* const previous = previous_block(block); previous != nullptr && !in_use(previous)) {
        const std::size_t previous_length = length_of(previous);
        if (previous + previous_length != block) inconsistent();
        unlink(previous, previous_length);
        set_bit(page, unit_of(page, block), false);
        block = previous;
        length += previous_length;
    }
    // The page-end bound keeps the last block of a page from reading its successor past the page.
    if (std::byte* const next = block + length; next < page + page_size && !in_use(next)) {
        const std::size_t next_length = length_of(next);
        unlink(next, next_length);
        set_bit(page, unit_of(page, next), false);
        length += next_length;
    }
    // The merged block goes onto the list that matches its new length.
    push(block, length);
}

std::size_t SmallHeapAllocator::block_size(const void* pointer) const {
    // Takes the lock because the bitmap that length_of reads changes on every allocate and
    // release.
    const std::lock_guard guard(lock_);
    return length_of(static_cast<const std::byte*>(pointer));
}

SmallHeapAllocator::ClassStats SmallHeapAllocator::class_stats(std::uint32_t c) const {
    const std::lock_guard guard(lock_);
    const SizeClass& size_class = classes_.at(c);
    return {size_class.in_use, size_class.free.count};
}

std::vector<std::size_t> SmallHeapAllocator::large_free_blocks() const {
    const std::lock_guard guard(lock_);
    std::vector<std::size_t> lengths;
    // Follows the next link at next_link_offset in each free block and reports lengths in list
    // order.
    for (Link link = large_.head; link != 0; link = page_links::read(address_of(link) + next_link_offset))
        lengths.push_back(length_of(address_of(link)));
    return lengths;
}

std::vector<std::size_t> SmallHeapAllocator::class_free_blocks(std::uint32_t c) const {
    const std::lock_guard guard(lock_);
    std::vector<std::size_t> lengths;
    for (Link link = classes_.at(c).free.head; link != 0; link = page_links::read(address_of(link) + next_link_offset))
        lengths.push_back(length_of(address_of(link)));
    return lengths;
}

std::int64_t SmallHeapAllocator::bytes_in_use() const {
    const std::lock_guard guard(lock_);
    return bytes_in_use_;
}

std::int64_t SmallHeapAllocator::peak_bytes_in_use() const {
    const std::lock_guard guard(lock_);
    return peak_bytes_in_use_;
}

std::size_t SmallHeapAllocator::pages_bytes() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::size_t>(next_page_ - base_);
}

MemoryUsage SmallHeapAllocator::report(std::ostream& out, int level) const {
    // Read first, written after: writing may allocate from this allocator.
    std::vector<ClassStats> classes;
    classes.reserve(classes_.size());
    std::int64_t in_use = 0;
    std::int64_t peak = 0;
    std::int64_t allocated = 0;
    {
        const std::lock_guard guard(lock_);
        for (const SizeClass& c : classes_) classes.push_back({c.in_use, c.free.count});
        in_use = bytes_in_use_;
        peak = peak_bytes_in_use_;
        allocated = next_page_ - base_;
    }
    std::int64_t objects = 0;
    std::int64_t used = 0;
    // used counts each live block at its class's lower bound c * granularity_, so it can fall
    // below bytes_in_use_, which the detailed report prints as Used memory.
    for (std::size_t c = 1; c < classes.size(); ++c) {
        objects += classes[c].in_use;
        used += std::int64_t{classes[c].in_use} * static_cast<std::int64_t>(c * granularity_);
    }
    const auto address_space = static_cast<std::int64_t>(range_size_);

    // Level 0 prints one line, level 1 the totals, and higher levels also one line per class.
    if (level == 0) {
        out << "Heap allocator (" << std::setw(2) << granularity_ << "): " << format_byte_size(used) << " in "
            << objects << " objects, " << format_byte_size(address_space) << " address space." << std::endl;
        return {used, allocated};
    }
    out << "Heap allocator (" << granularity_ << ")\n------------------\n\n";
    if (level > 1) {
        for (std::size_t c = 1; c < classes.size(); ++c) {
            // Classes with neither live nor free blocks are left out.
            if (classes[c].in_use == 0 && classes[c].free_blocks == 0) continue;
            out << classes[c].in_use << " objects of size " << c * granularity_ << ", " << classes[c].free_blocks
                << " free slots.\n";
        }
        out << '\n';
    }
    out << "Objects:          " << objects << '\n'
        << "Used memory:      " << format_byte_size(in_use) << '\n'
        << "Max used memory:  " << format_byte_size(peak) << '\n'
        << "Allocated memory: " << format_byte_size(allocated) << '\n'
        << "Unused allocated: " << format_byte_size(peak - in_use) << '\n'
        << "Overhead:         " << format_byte_size(allocated - peak) << '\n'
        << "Address space:    " << format_byte_size(address_space) << "\n\n";
    return {used, allocated};
}

}  // namespace ost
