// The program's global allocation operators: every `new` and `delete` goes through the
// process's allocator list, which the first allocation builds. Linked into the programs
// (and one test program) only, never into a library: sanitizers and heap checkers bring
// their own operators.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "ostrelx/utility/memory.h"
#include "replacement_operators.h"

namespace {

// Set when the first allocation begins building the list. Start-up is single-threaded,
// and allocations made while the list is being built must not start it again.
bool set_up_begun = false;

// Both allocators live in static storage and are never destroyed: no block from before
// the list existed can ever reach operator delete.
alignas(ost::MallocAllocator) unsigned char heap_allocator_storage[sizeof(ost::MallocAllocator)];
alignas(ost::MultiSlotAllocator) unsigned char slot_allocator_storage[sizeof(ost::MultiSlotAllocator)];

void set_up_allocators() {
    set_up_begun = true;
    auto* const heap_allocator = new (heap_allocator_storage) ost::MallocAllocator();
    ost::add_allocator(*heap_allocator);

    // From here on the slot allocator's own tables come from the heap allocator.
    auto* const slot_allocator =
        new (slot_allocator_storage) ost::MultiSlotAllocator(ost::Win32PageAllocator::instance());
    for (const std::uint32_t block_size : ost::default_size_classes) slot_allocator->add_size_class(block_size);
    // When the system refuses the range, the slot allocator stays out of the way and the
    // heap allocator serves every size.
    slot_allocator->reserve_range(ost::default_slot_range_size);
    ost::add_allocator_first(*slot_allocator);
}

}  // namespace

void* ost::program_allocation::allocate(std::size_t size) {
    if (size == 0) size = 1;
    if (!set_up_begun) set_up_allocators();
    // The heap allocator at the end of the list takes every size and raises its own
    // error when the heap is exhausted; nothing may come back null.
    if (void* const block = ost::allocator_list().allocate(size)) return block;
    throw std::bad_alloc();
}

void ost::program_allocation::release(void* block) noexcept {
    if (!block) return;
    if (!ost::allocator_list().deallocate(block)) std::free(block);
}
