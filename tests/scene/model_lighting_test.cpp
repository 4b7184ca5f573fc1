#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ostrelx/scene/light.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/model_lighting.h"
#include "ostrelx/scene/object3d.h"

namespace ost {
namespace {

// An object at the origin lit by up to three lights; light j's cube holds
// (j + 1) * 10 + side + component / 10 in every entry, so a blend shows each share.
class LightingTest : public ::testing::Test {
protected:
    LightingTest() {
        owner.update_world_transform();
        info.owner = &owner;
        for (std::size_t j = 0; j < lights.size(); ++j)
            for (std::size_t side = 0; side < 6; ++side)
                for (std::size_t c = 0; c < 4; ++c)
                    lights[j].ambient_cube_colours[side][c] =
                        static_cast<float>((j + 1) * 10 + side) + static_cast<float>(c) / 10;
    }

    void place(std::size_t slot, std::size_t light, const Vector3& at) {
        lights[light].set_local_position(at);
        lights[light].update_world_transform();
        info.nearest[slot].light = &lights[light];
    }

    void expect_shares(const AmbientCube& cube, const std::vector<float>& shares) {
        for (std::size_t side = 0; side < 6; ++side)
            for (std::size_t c = 0; c < 4; ++c) {
                float expected = 0;
                for (std::size_t j = 0; j < shares.size(); ++j)
                    expected += shares[j] * lights[j].ambient_cube_colours[side][c];
                EXPECT_NEAR(cube[side][c], expected, 1e-4f) << "side " << side << " component " << c;
            }
    }

    Object3D owner;
    std::array<Light, 3> lights;
    LightingInfo info;
};

TEST_F(LightingTest, SharesFollowTheInverseSquaredDistances) {
    struct Case {
        const char* name;
        // Per nearest slot: the light placed there (by index) and where, or none.
        std::array<std::optional<std::pair<std::size_t, Vector3>>, 3> slots;
        std::vector<float> shares;  // by light index
    };
    const std::vector<Case> cases = {
        {"one light in slot 0", {{{{0, {3, 0, 0}}}, {}, {}}}, {1}},
        {"one light in slot 2", {{{}, {}, {{0, {0, 7, 0}}}}}, {1}},
        {"distances 1 and 4", {{{{0, {1, 0, 0}}}, {{1, {0, 2, 0}}}, {}}}, {0.8f, 0.2f}},
        {"empty slot between", {{{{0, {1, 0, 0}}}, {}, {{1, {0, 0, -2}}}}}, {0.8f, 0.2f}},
        {"three at 1, 1 and 2", {{{{0, {1, 0, 0}}}, {{1, {0, 1, 0}}}, {{2, {0, 0, 1.41421356f}}}}},
         {0.4f, 0.4f, 0.2f}},
        {"first on the owner", {{{{0, {0, 0, 0}}}, {{1, {0, 2, 0}}}, {}}}, {1, 0}},
        {"second on the owner", {{{{0, {1, 0, 0}}}, {{1, {0, 0, 0}}}, {{2, {0, 0, 0}}}}}, {0, 1, 0}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        info = LightingInfo{};
        info.owner = &owner;
        for (std::size_t slot = 0; slot < 3; ++slot)
            if (test.slots[slot]) place(slot, test.slots[slot]->first, test.slots[slot]->second);
        expect_shares(info.blend_ambient_cube(), test.shares);
        EXPECT_EQ(info.cube_stamp, owner.change_counter);
    }
}

TEST_F(LightingTest, CubeIsBlendedAgainOnlyWhenTheOwnerMoved) {
    place(0, 0, {1, 0, 0});
    place(1, 1, {0, 2, 0});
    const AmbientCube first = info.blend_ambient_cube();
    expect_shares(first, {0.8f, 0.2f});

    // A light that moves or changes is not looked at while the owner stays.
    lights[1].set_local_position({0, 1, 0});
    lights[1].update_world_transform();
    lights[0].ambient_cube_colours[0][0] = 1000;
    EXPECT_EQ(info.blend_ambient_cube(), first);

    owner.update_world_transform();
    expect_shares(info.blend_ambient_cube(), {0.5f, 0.5f});
}

TEST_F(LightingTest, WithoutNearestLightsCubeAndStampStay) {
    info.ambient_cube[2][1] = 0.25f;
    info.cube_stamp = 77;
    EXPECT_EQ(info.blend_ambient_cube()[2][1], 0.25f);
    EXPECT_EQ(info.cube_stamp, 77u);
}

TEST_F(LightingTest, FreshRecordBlendsWhateverTheOwnersCounter) {
    Object3D never_moved;
    ASSERT_EQ(never_moved.change_counter, 0u);
    info.owner = &never_moved;
    place(0, 0, {1, 0, 0});
    expect_shares(info.blend_ambient_cube(), {1});
}

TEST_F(LightingTest, LightListsAnswerWithinTheirCounts) {
    for (std::size_t i = 0; i < info.lights.size(); ++i) info.lights[i] = &lights[i % 3];
    info.second_lights = {&lights[2], &lights[1]};
    info.light_count = 8;
    info.second_light_count = 1;
    EXPECT_EQ(info.light(7, false), &lights[1]);
    EXPECT_EQ(info.light(8, false), nullptr);
    EXPECT_EQ(info.light(0, true), &lights[2]);
    EXPECT_EQ(info.light(1, true), nullptr);
    // A count past the list's capacity reads no further than the list.
    info.light_count = 20;
    info.second_light_count = 5;
    EXPECT_EQ(info.light(9, false), nullptr);
    EXPECT_EQ(info.light(2, true), nullptr);
}

TEST_F(LightingTest, DebugLinesShowEachLightsShare) {
    LineObject3D buffer;
    place(0, 0, {1, 0, 0});
    place(1, 1, {0, -1, 0});
    debug_light_blending = true;
    info.blend_ambient_cube();
    debug_light_blending = false;
    ASSERT_EQ(buffer.vertices.size(), 4u);
    EXPECT_EQ(buffer.vertices[0].position, (Vector3{1, 0, 0}));
    EXPECT_EQ(buffer.vertices[1].position, (Vector3{0, 0, 0}));
    EXPECT_EQ(buffer.vertices[2].position, (Vector3{0, -1, 0}));
    for (const auto& vertex : buffer.vertices) EXPECT_EQ(vertex.colour, 0x7F7F7F7Fu);
}

}  // namespace
}  // namespace ost
