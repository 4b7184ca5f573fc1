#include "ostrelx/platform/virtual_memory.h"

#include <sys/mman.h>

#include <cerrno>

#include "ostrelx/platform/system_error.h"

namespace ost::sys {

void* reserve_address_space(std::size_t size) {
    // MAP_NORESERVE: the range counts against no commit limit until pages are used.
    void* const start = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) {
        record_errno(errno);
        return nullptr;
    }
    return start;
}

void* commit_address_space(void* address, std::size_t size) {
    if (::mprotect(address, size, PROT_READ | PROT_WRITE) != 0) {
        record_errno(errno);
        return nullptr;
    }
    // Committed memory is about to be written: one call brings its pages in far
    // cheaper than a fault per page. Only advice: where the system declines, the
    // pages still come on first touch.
    static_cast<void>(::madvise(address, size, MADV_POPULATE_WRITE));
    return address;
}

}  // namespace ost::sys
