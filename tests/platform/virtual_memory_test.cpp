#include "ostrelx/platform/virtual_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ostrelx/platform/system_error.h"

namespace {

constexpr std::uintptr_t huge_page_size = std::uintptr_t{2} << 20;

std::size_t system_page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Whether the page at `address` belongs to any mapping of the process.
bool is_mapped(const std::byte* address) {
    unsigned char resident = 0;
    return ::mincore(const_cast<std::byte*>(address), system_page(), &resident) == 0 || errno != ENOMEM;
}

}  // namespace

// The range is reserved with spare room so that it can start on a huge-page boundary;
// the spare room after it must be given back even when the size asked for is not a
// whole number of pages, and the range must still cover every byte asked for.
TEST(ReserveAddressSpace, SizesInsideAPageKeepTheirLastPageAndNothingAfterIt) {
    for (const std::size_t size : {std::size_t{1}, system_page() - 1, 3 * system_page() + 100}) {
        SCOPED_TRACE(size);
        auto* const range = static_cast<std::byte*>(ost::sys::reserve_address_space(size));
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(range) % huge_page_size, 0u);
        const std::size_t whole_pages = (size + system_page() - 1) / system_page() * system_page();
        ASSERT_EQ(ost::sys::commit_address_space(range, whole_pages), range);
        std::memset(range, 0x5a, size);
        EXPECT_FALSE(is_mapped(range + whole_pages));
        ::munmap(range, whole_pages);
    }
}

TEST(ReserveAddressSpace, RefusesAnEmptyRangeAndOneThatCannotBeHad) {
    ost::sys::set_last_error(0);
    EXPECT_EQ(ost::sys::reserve_address_space(0), nullptr);
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_invalid_parameter);
    for (const std::size_t size : {SIZE_MAX, SIZE_MAX - huge_page_size, std::size_t{1} << 62}) {
        ost::sys::set_last_error(0);
        EXPECT_EQ(ost::sys::reserve_address_space(size), nullptr) << size;
        EXPECT_EQ(ost::sys::last_error(), ost::sys::error_not_enough_memory) << size;
    }
}
