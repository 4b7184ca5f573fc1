#include <gtest/gtest.h>

#include "ostrelx/utility/locks.h"

TEST(RefCountTable, ReusesReleasedSlot) {
    const auto a = ost::new_ref_count();
    const auto b = ost::new_ref_count();
    const auto c = ost::new_ref_count();
    EXPECT_EQ(ost::release_ref_count(b), 0u);
    EXPECT_EQ(ost::new_ref_count(), b);
    for (auto slot : {a, b, c}) ost::release_ref_count(slot);
}
