// quiltmake's global allocation operators: every `new` and `delete` goes through the
// atlas program's allocator chain (slot allocator, two small heaps, the C heap), which
// the first allocation builds. Linked into quiltmake and its one allocation test
// program only, never into a library: sanitizers and heap checkers bring their own.

#include <cstddef>
#include <cstdlib>
#include <new>

#include "ostrelx/utility/memory.h"
#include "ostrelx/utility/small_object_allocators.h"
#include "../common/replacement_operators.h"

namespace {

// Set when the first allocation begins building the chain; the chain's own tables,
// allocated while it is built, must not start it again. Start-up is single-threaded:
// the first allocation is made by the start-up initializers, before main.
bool chain_begun = false;

// The chain lives in static storage and is never destroyed, so operator delete can
// consult it until the very end of the process.
alignas(ost::AtlasAllocatorChain) unsigned char chain_storage[sizeof(ost::AtlasAllocatorChain)];

}  // namespace

void* ost::program_allocation::allocate(std::size_t size) {
    if (size == 0) size = 1;
    if (!chain_begun) {
        chain_begun = true;
        new (chain_storage) ost::AtlasAllocatorChain(ost::allocator_list(), ost::Win32PageAllocator::instance());
    }
    // Until the list has its first entry, blocks come from the C heap; the heap
    // allocator at its end takes every size and raises its own error when the heap
    // is exhausted, so nothing comes back null.
    if (!ost::allocator_list().exists()) {
        if (void* const block = std::malloc(size)) return block;
        throw std::bad_alloc();
    }
    if (void* const block = ost::allocator_list().allocate(size)) return block;
    throw std::bad_alloc();
}

void ost::program_allocation::release(void* block) noexcept {
    if (!block) return;
    if (!ost::allocator_list().deallocate(block)) std::free(block);
}
