#pragma once

#include <cstddef>

// Address space reserved once and made usable page by page. A reserved range costs no
// memory and cannot be touched; committing a part of it makes that part readable and
// writable. Failures return null and record the system error as the last error.
namespace ost::sys {

// Reserves `size` bytes of address space, aligned to 2 MiB (a huge page), with no
// access, and asks for huge pages to back what is later committed in whole 2 MiB
// parts; null when the system refuses.
void* reserve_address_space(std::size_t size);

// Makes `size` bytes at `address`, inside a range from reserve_address_space, readable
// and writable, and brings them into memory where the system allows. Returns
// `address`, or null when the system refuses.
void* commit_address_space(void* address, std::size_t size);

}  // namespace ost::sys
