#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// What the small-object allocators share about their pages: free blocks are linked
// through 32-bit distances from one page below the allocator's range (a small block
// cannot hold a pointer, and distance 0, "none", is never an address of the range),
// and a link is read and written bytewise, since a block is aligned for what is
// stored in it, not for the allocator's links.
namespace ost::page_links {

inline std::uint32_t read(const std::byte* at) {
    std::uint32_t link;
    std::memcpy(&link, at, sizeof link);
    return link;
}

inline void write(std::byte* at, std::uint32_t link) { std::memcpy(at, &link, sizeof link); }

inline std::byte* page_start(const void* pointer, std::size_t page_size) {
    return reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(pointer) & ~std::uintptr_t{page_size - 1});
}

// The part of a wanted range that 32-bit links can address, in whole pages.
inline std::size_t usable_range_size(std::size_t size, std::size_t page_size) {
    const std::size_t largest = (std::size_t{1} << 32) - 2 * page_size;
    return std::min(size, largest) / page_size * page_size;
}

inline std::uint32_t link_of(const std::byte* base, const void* address, std::size_t page_size) {
    return static_cast<std::uint32_t>(static_cast<const std::byte*>(address) - base +
                                      static_cast<std::ptrdiff_t>(page_size));
}

inline std::byte* address_of(std::byte* base, std::uint32_t link, std::size_t page_size) {
    return base + (static_cast<std::ptrdiff_t>(link) - static_cast<std::ptrdiff_t>(page_size));
}

inline bool in_range(const std::byte* base, const std::byte* top, const void* pointer) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return base != nullptr && reinterpret_cast<std::uintptr_t>(base) <= address &&
           address < reinterpret_cast<std::uintptr_t>(top);
}

}  // namespace ost::page_links
