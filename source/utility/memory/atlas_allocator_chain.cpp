#include "ostrelx/utility/small_object_allocators.h"

namespace ost {

AtlasAllocatorChain::AtlasAllocatorChain(AllocatorList& list, PageAllocator& page_allocator) {
    // The heap allocator goes in first: the tables the others make on construction
    // come from it, and it serves whatever they decline.
    list.add(heap_);
    slots_.emplace(4, page_allocator, slot_range_size);
    coarse_heap_.emplace(512, 16, page_allocator, coarse_heap_range_size);
    fine_heap_.emplace(512, 4, page_allocator, fine_heap_range_size);
    list.add_first(*fine_heap_);
    list.add_first(*coarse_heap_);
    list.add_first(*slots_);
}

}  // namespace ost
