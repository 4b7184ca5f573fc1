#pragma once

#include <gtest/gtest.h>

#include "ostrelx/scene/math.h"

namespace ost::test {

// Each component of `a` within `tolerance` of `b`'s.
inline void expect_near(const Vector3& a, const Vector3& b, float tolerance = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

}  // namespace ost::test
