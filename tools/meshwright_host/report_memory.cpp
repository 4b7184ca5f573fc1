#include "report_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
#define OSTREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OSTREL_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(OSTREL_SANITIZER_ALLOCATOR)

// A sanitizer brings an allocator of its own, which must stay in place.
bool report_memory::serve_from_reserve() { return false; }

#else

// The C library's allocator under the names it keeps for a program that replaces it.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// The memory set aside, handed out from its front block by block and never taken
// back. It stands in for the process's allocator, which is one for the whole process
// and every library in it: so is this.
struct Reserve {
    std::atomic<char*> next{nullptr};  // null until the memory is set aside
    char* begin = nullptr;              // written before `next`
    char* end = nullptr;
    std::atomic_flag taken = ATOMIC_FLAG_INIT;
};
Reserve reserve;

// Some times what a report needs (naming the frames of the programs' own code from
// their debug information takes some 14 MiB), and less where an address-space limit
// leaves no room for that: the symbol engine maps the modules' files beside it.
constexpr std::size_t largest_reserve = std::size_t{64} << 20;
constexpr std::size_t smallest_reserve = std::size_t{16} << 20;

// Every block is aligned as the C library aligns its own, and follows a header of the
// same size. The header's second word is what the C library keeps before a block it
// mapped on its own: the block's size with its header, and the mark of a mapped
// block, so that its malloc_usable_size, which this program leaves in place, gives a
// reserve block's size without looking at its heap.
constexpr std::size_t block_alignment = 16;
constexpr std::size_t header_size = 16;
constexpr std::size_t mapped_block_mark = 2;
constexpr std::size_t size_flags = 7;

bool serving_from_reserve() { return reserve.next.load(std::memory_order_acquire) != nullptr; }

bool in_reserve(const void* block) {
    const auto* byte = static_cast<const char*>(block);
    return serving_from_reserve() && byte >= reserve.begin && byte < reserve.end;
}

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// A block of `size` bytes at a multiple of `alignment` (a power of two); null with
// ENOMEM when the reserve has no room left. Takes no lock: threads may share it.
void* take_from_reserve(std::size_t size, std::size_t alignment) {
    alignment = std::max(alignment, block_alignment);
    const std::size_t usable = round_up(std::max<std::size_t>(size, 1), block_alignment);
    char* start = reserve.next.load(std::memory_order_acquire);
    for (;;) {
        const auto room = static_cast<std::size_t>(reserve.end - start);
        const std::size_t padding = round_up(reinterpret_cast<std::uintptr_t>(start) + header_size, alignment) -
                                    reinterpret_cast<std::uintptr_t>(start);
        if (usable > room || padding > room - usable) {
            errno = ENOMEM;
            return nullptr;
        }
        char* const block = start + padding;
        if (reserve.next.compare_exchange_weak(start, block + usable, std::memory_order_acq_rel)) {
            const std::size_t header[2] = {usable, (usable + header_size) | mapped_block_mark};
            std::memcpy(block - header_size, header, sizeof header);
            return block;
        }
    }
}

// The bytes a block of the reserve or of the C library's heap holds.
std::size_t usable_size(const void* block) {
    if (!in_reserve(block)) return ::malloc_usable_size(const_cast<void*>(block));
    std::size_t word = 0;
    std::memcpy(&word, static_cast<const char*>(block) - header_size / 2, sizeof word);
    return (word & ~size_flags) - header_size;
}

void* aligned_block(std::size_t alignment, std::size_t size) {
    return serving_from_reserve() ? take_from_reserve(size, alignment) : __libc_memalign(alignment, size);
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

bool report_memory::serve_from_reserve() {
    if (reserve.taken.test_and_set()) return serving_from_reserve();
    for (std::size_t size = largest_reserve; size >= smallest_reserve; size /= 2) {
        void* const memory =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) continue;
        reserve.begin = static_cast<char*>(memory);
        reserve.end = reserve.begin + size;
        reserve.next.store(reserve.begin, std::memory_order_release);
        return true;
    }
    return false;
}

// The allocator's functions, in place of the C library's for the whole process. Once
// the reserve serves, memory is only handed out: a block of the C library's heap is
// not given back, since the heap may be held or half-way through a change.
extern "C" {

void* malloc(std::size_t size) noexcept {
    return serving_from_reserve() ? take_from_reserve(size, block_alignment) : __libc_malloc(size);
}

void free(void* block) noexcept {
    if (block != nullptr && !serving_from_reserve()) __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    if (!serving_from_reserve()) return __libc_calloc(count, size);
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    // Fresh mapped memory, never handed out before, reads as zeros.
    return take_from_reserve(count * size, block_alignment);
}

void* realloc(void* block, std::size_t size) noexcept {
    if (!serving_from_reserve()) return __libc_realloc(block, size);
    void* const moved = take_from_reserve(size, block_alignment);
    if (moved != nullptr && block != nullptr) std::memcpy(moved, block, std::min(size, usable_size(block)));
    return moved;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept { return aligned_block(alignment, size); }

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return aligned_block(alignment, size); }

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* const memory = aligned_block(alignment, size);
    if (memory == nullptr) return ENOMEM;
    *block = memory;
    return 0;
}

void* valloc(std::size_t size) noexcept { return aligned_block(page_size(), size); }

void* pvalloc(std::size_t size) noexcept { return aligned_block(page_size(), round_up(size, page_size())); }

}  // extern "C"

#endif
