#include "ostrelx/platform/populate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ost::sys {

void populate_for_writing(void* block, std::size_t size) {
    // The request takes whole pages; the partial pages at the ends are left to fault.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (first >= end) return;
    static_cast<void>(::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE));
}

}  // namespace ost::sys
