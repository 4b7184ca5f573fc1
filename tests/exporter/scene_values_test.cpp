/*
 * Checks the exporter's value helpers: matrix tests for scaling and identity, number and vector
 * text forms, lowercase conversion, ids drawn across classes, and conversion to and from the
 * engine's matrix type.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/scene_values.h"

namespace {

// Only the three diagonal entries change, so the rest keeps the default matrix's identity values.
st::Matrix scaled_identity(double scale) {
    st::Matrix m;
    for (int i = 0; i < 3; ++i) m.at(i, i) = scale;
    return m;
}

// A column whose length is within 1% of 1, limit included, is not scaling. 1.005 passes, while
// 1.02 and 0.98 fail. A rotation keeps every length at 1, and a large translation in row 3 is not
// counted.
TEST(SceneValues, HasScalingPassesLengthsWithinOnePercentInclusive) {
    st::Matrix rotated;  // 90 degrees about z
    rotated.at(0, 0) = 0;
    rotated.at(0, 1) = 1;
    rotated.at(1, 0) = -1;
    rotated.at(1, 1) = 0;
    st::Matrix far_moved;
    far_moved.at(3, 0) = 1e9;
    // The length of (d, 0, 0) is d itself (the root of a rounded square gives d back),
    // so this column sits exactly on the limit.
    st::Matrix boundary;
    boundary.at(0, 0) = 1.01;
    const struct {
        const char* name;
        st::Matrix matrix;
        bool scaling;
    } cases[] = {
        {"1.005", scaled_identity(1.005), false}, {"1.02", scaled_identity(1.02), true},
        {"0.98", scaled_identity(0.98), true},    {"rotation", rotated, false},
        {"translation", far_moved, false},        {"boundary", boundary, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.matrix.has_scaling(), c.scaling) << c.name;
}

TEST(SceneValues, IdentityIsExact) {
    st::Matrix m;
    EXPECT_TRUE(m.is_identity());
    // Any difference counts, even 1e-12 in the translation row.
    m.at(3, 0) = 1e-12;
    EXPECT_FALSE(m.is_identity());
}

TEST(SceneValues, TextForms) {
    // Default stream formatting with six significant digits, so 1234567 becomes 1.23457e+06 and
    // 3.0 prints as 3.
    EXPECT_EQ(st::to_string(0.1), "0.1");
    EXPECT_EQ(st::to_string(3.0), "3");
    EXPECT_EQ(st::to_string(1234567.0), "1.23457e+06");
    EXPECT_EQ((st::Vector<2>{{0.5, 1}}.to_string()), "(0.5, 1)");
    EXPECT_EQ((st::Vector<3>{{1, 2.5, 0}}.to_string()), "(1, 2.5, 0)");
    EXPECT_EQ(st::to_lower("Box_01"), "box_01");
}

TEST(SceneValues, IdsFollowConstructionAcrossClasses) {
    st::Material a("a", nullptr);
    st::Node b("b", st::Matrix(), st::Matrix(), nullptr, nullptr);
    st::Material c("c", nullptr);
    // Materials and nodes draw from one counter, so ids rise by one per construction whatever the
    // class.
    EXPECT_EQ(b.id(), a.id() + 1);
    EXPECT_EQ(c.id(), b.id() + 1);
}

TEST(SceneValues, EngineMatrixConversionKeepsElementPlaces) {
    st::Matrix m;
    m.at(3, 0) = 2.5;
    m.at(0, 1) = 0.25;
    const ost::Matrix4 engine = st::to_matrix4(m);
    EXPECT_EQ(engine.at(3, 0), 2.5f);
    EXPECT_EQ(engine.at(0, 1), 0.25f);
    // 2.5 and 0.25 are exact in float, so the round trip compares equal.
    EXPECT_EQ(st::from_matrix4(engine), m);
}

}  // namespace
