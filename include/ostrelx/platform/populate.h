#pragma once

#include <cstddef>

namespace ost::sys {

// Brings the whole pages of a writable block into memory in one request, before the
// block is written: a block of fresh memory otherwise costs a fault for every page
// its first writes reach, and on a virtual machine a fault is dear. Only advice: the
// block's contents stay as they are, and where the system declines, the pages still
// come on first touch.
void populate_for_writing(void* block, std::size_t size);

}  // namespace ost::sys
