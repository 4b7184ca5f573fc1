/*
 * Checks the scene math helpers against exact or hand-traced results: the table-driven square
 * root, fallbacks for degenerate quaternions, product order, matrix round trips, shorter-arc
 * blends, two-frame rotations, the affine inverse and the stream text forms. The fixture builds
 * the square-root tables once, before any test of the suite runs, since fast_sqrt reads them.
 * Rotation checks trace unit vectors through quarter turns, so each expected vector can be worked
 * out by hand.
 */
#include "ostrelx/scene/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace ost {
namespace {

class MathTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every test sees filled tables.
    static void SetUpTestSuite() { init_fast_sqrt_tables(); }
};

// Compares component by component, so q and its negation count as different here, even though
// differs treats them as the same rotation.
void expect_near(const GQuat& a, const GQuat& b, float tolerance = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
    EXPECT_NEAR(a.w, b.w, tolerance);
}

void expect_near(const Vector3& a, const Vector3& b, float tolerance = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST_F(MathTest, FastSqrtIsExactOnTableEntriesAndCloseElsewhere) {
    EXPECT_EQ(fast_sqrt(4.0f), 2.0f);
    EXPECT_EQ(fast_sqrt(1.0f), 1.0f);
    // The inputs 4, 1 and 2 must match std::sqrt bit for bit, not merely come close.
    EXPECT_EQ(fast_sqrt(2.0f), std::sqrt(2.0f));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
    for (int i = 0; i < 10000; ++i) {
        // Exponents in [-30, 30] give inputs from about 1e-9 to 1e9, so the check covers many
        // powers of two.
        float v = std::exp2(exponent(random));
        float exact = std::sqrt(v);
        // The bound is relative: the result may be off by at most 2^-15, about 3e-5, of the exact
        // root.
        EXPECT_NEAR(fast_sqrt(v), exact, exact * std::exp2(-15.0f)) << v;
    }
}

TEST_F(MathTest, DegenerateQuaternionsFallBackToIdentity) {
    GQuat zero{0, 0, 0, 0};
    // A zero quaternion reports length 1 and normalizes to the identity instead of dividing by
    // zero.
    EXPECT_EQ(zero.length(), 1.0f);
    zero.normalize();
    EXPECT_EQ(zero, (GQuat{0, 0, 0, 1}));
    // Opposite vectors leave the axis open; the expected answer is a half turn about x.
    EXPECT_EQ(GQuat::from_two_vectors({0, 0, 1}, {0, 0, -1}), (GQuat{1, 0, 0, 0}));
    // w = -1 is the negated identity, which is the same rotation as w = 1.
    EXPECT_EQ(GQuat::from_matrix(Matrix4::identity()), (GQuat{0, 0, 0, -1}));
    GQuat inverted{0, 0, 0, 0};
    inverted.invert();
    EXPECT_EQ(inverted.w, 0.0f);
}

TEST_F(MathTest, ProductRotatesByRightOperandFirst) {
    GQuat about_z = GQuat::from_axis_angle({0, 0, 1}, 3.14159265f / 2);
    GQuat about_x = GQuat::from_axis_angle({1, 0, 0}, 3.14159265f / 2);
    // X turns to Y about Z, then Y turns to Z about X.
    expect_near(rotate(multiply(about_x, about_z), {1, 0, 0}), {0, 0, 1});
    // The matrix of a quaternion moves row vectors the same way.
    expect_near(transform_direction({1, 0, 0}, to_matrix(about_z)), {0, 1, 0});
}

TEST_F(MathTest, MatrixConversionRoundTripsAndIgnoresScale) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    for (int i = 0; i < 200; ++i) {
        GQuat q{normal(random), normal(random), normal(random), normal(random)};
        q.normalize();
        Matrix4 m = to_matrix(q);
        GQuat back = GQuat::from_matrix(m);
        // differs allows for float error up to 2e-4 and, as BlendsTakeTheShorterArc shows, for a
        // sign flip.
        EXPECT_FALSE(differs(q, back, 2e-4f)) << q << " " << back;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m.at(r, c) *= static_cast<float>(r + 2);
        EXPECT_FALSE(differs(q, GQuat::from_scaled_matrix(m), 2e-4f));
    }
}

TEST_F(MathTest, BlendsTakeTheShorterArc) {
    GQuat q = GQuat::from_axis_angle({0, 1, 0}, 0.8f);
    GQuat negated = scale(q, -1.0f);
    EXPECT_FALSE(differs(q, negated, 0.0f));
    // Halfway between q and -q is q itself: the blend flips one end to take the shorter arc
    // instead of passing through zero.
    expect_near(slerp(q, negated, 0.5f), q);
    GQuat other = GQuat::from_axis_angle({0, 1, 0}, 2.0f);
    // Angles 0.8 and 2.0 about y meet halfway at 1.4.
    expect_near(slerp(q, other, 0.5f), GQuat::from_axis_angle({0, 1, 0}, 1.4f));
    // With 0 as its last argument, slerp_spin gives the same result as slerp.
    expect_near(slerp_spin(q, other, 0.5f, 0), GQuat::from_axis_angle({0, 1, 0}, 1.4f));
    EXPECT_TRUE(differs(q, other, 1e-5f));
}

TEST_F(MathTest, TwoFramesCarryTheSecondDirection) {
    // The rotation carries x to y and y to z, so both pairs of directions must land exactly.
    GQuat q = GQuat::from_two_frames({1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1});
    expect_near(rotate(q, {1, 0, 0}), {0, 1, 0});
    expect_near(rotate(q, {0, 1, 0}), {0, 0, 1});
}

TEST_F(MathTest, InverseUndoesAnAffineMatrix) {
    // (0.6, 0.8, 0) is already unit length, since 0.36 + 0.64 = 1.
    Matrix4 m = Matrix4::from_rotation_translation(GQuat::from_axis_angle({0.6f, 0.8f, 0}, 1.1f), {3, -2, 5});
    Matrix4 inv = m;
    inv.inverse();
    // m times its inverse must come back to the identity in all 16 entries, within 1e-5.
    Matrix4 product = m * inv;
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(product.m[i], Matrix4::identity().m[i], 1e-5f);
    // The origin lands on the translation, so the rotation turns about the origin and the offset
    // is added after it.
    expect_near(transform_point({0, 0, 0}, m), {3, -2, 5});
}

TEST_F(MathTest, TextForms) {
    std::ostringstream out;
    out << Vector3{1, 2.5f, -3} << GQuat{0, 0, 0.5f, 1};
    // The exact spacing is part of the form: a vector prints as "(x ,y ,z)" and a quaternion as "(
    // {x, y, z}, w)".
    EXPECT_EQ(out.str(), "(1 ,2.5 ,-3)( {0, 0, 0.5}, 1)");
}

}  // namespace
}  // namespace ost
