#pragma once

// The forms of the global allocation operators that a program replaces, written once
// for every program. A program's allocation unit defines the two functions below and
// includes this header, in that unit only: it defines the operators themselves.

#include <cstddef>
#include <new>

namespace ost::program_allocation {

// A block of at least `size` bytes; raises an exception when none can be had.
void* allocate(std::size_t size);
// Gives a block back; null does nothing.
void release(void* block) noexcept;

inline void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace ost::program_allocation

void* operator new(std::size_t size) { return ost::program_allocation::allocate(size); }
void* operator new[](std::size_t size) { return ost::program_allocation::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ost::program_allocation::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ost::program_allocation::allocate_or_null(size);
}

void operator delete(void* block) noexcept { ost::program_allocation::release(block); }
void operator delete[](void* block) noexcept { ost::program_allocation::release(block); }
void operator delete(void* block, std::size_t) noexcept { ost::program_allocation::release(block); }
void operator delete[](void* block, std::size_t) noexcept { ost::program_allocation::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ost::program_allocation::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ost::program_allocation::release(block); }
