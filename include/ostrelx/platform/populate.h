#pragma once

#include <cstddef>
#include <vector>

namespace ost::sys {

// Brings the whole pages of a writable block into memory in one request, before the
// block is written: a block of fresh memory otherwise costs a fault for every page
// its first writes reach, and on a virtual machine a fault is dear. Only advice: the
// block's contents stay as they are, and where the system declines, the pages still
// come on first touch.
void populate_for_writing(void* block, std::size_t size);

// Sizes `items` for `count` elements once and brings their storage in as above: a
// large array that is filled next would otherwise be copied as it grows and fault
// page by page as it fills.
template <typename T>
void reserve_populated(std::vector<T>& items, std::size_t count) {
    items.reserve(count);
    populate_for_writing(items.data(), count * sizeof(T));
}

}  // namespace ost::sys
