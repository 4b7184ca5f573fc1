#include "ostrelx/platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ostrelx/platform/populate.h"
#include "ostrelx/platform/system_error.h"

namespace ost::sys {
namespace {

// The size of a transparent huge page on the machines we run on. A range that starts
// on such a boundary can be backed by whole huge pages once it is committed in parts
// of this size.
constexpr std::size_t huge_page_size = std::size_t{2} << 20;

}  // namespace

void* reserve_address_space(std::size_t size) {
    // An empty range is refused, as the system refuses to map nothing.
    if (size == 0) {
        record_errno(EINVAL);
        return nullptr;
    }
    // The system maps whole pages: the range is taken as the pages it covers, so the
    // spare end given back below starts on a page and is given back whole.
    const auto system_page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - huge_page_size - system_page) {
        record_errno(ENOMEM);
        return nullptr;
    }
    size = (size + system_page - 1) & ~(system_page - 1);
    // Reserved with room to spare, so the start can move up to a huge-page boundary;
    // the spare ends are given back. MAP_NORESERVE: the range counts against no
    // commit limit until pages are used.
    const std::size_t padded = size + huge_page_size;
    void* const mapped = ::mmap(nullptr, padded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        record_errno(errno);
        return nullptr;
    }
    const auto mapped_start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (mapped_start + huge_page_size - 1) & ~(std::uintptr_t{huge_page_size} - 1);
    const std::size_t before = start - mapped_start;
    const std::size_t after = padded - before - size;
    if (before != 0) ::munmap(mapped, before);
    if (after != 0) ::munmap(reinterpret_cast<void*>(start + size), after);
    // Every fresh page the system hands out costs a fault, and on a virtual machine a
    // fault is dear: a large tree touches tens of thousands of pages. Huge pages cut
    // that by 512. Only advice: where the system declines, small pages serve.
    static_cast<void>(::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE));
    return reinterpret_cast<void*>(start);
}

void* commit_address_space(void* address, std::size_t size) {
    if (::mprotect(address, size, PROT_READ | PROT_WRITE) != 0) {
        record_errno(errno);
        return nullptr;
    }
    // Committed memory is about to be written.
    populate_for_writing(address, size);
    return address;
}

}  // namespace ost::sys
