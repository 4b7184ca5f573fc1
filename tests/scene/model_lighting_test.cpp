/*
 * Tests how LightingInfo blends ambient cubes, looks up lights and draws debug lines, and how
 * Model::ShaderParameters answers from the model, its material and its lighting. The fixture fills
 * each light's cube with values that encode light, side and component, so expect_shares can build
 * the expected blend as a weighted sum. The blend weights the nearest lights by inverse squared
 * distance to the owner, caches the result against the owner's change counter, and leaves the cube
 * alone when no slot is filled. The parameter tests cover the defaults without material or
 * lighting, the overrides, and palettes chosen by atom index.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ostrelx/scene/bones.h"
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
        // Gives the owner a world transform and advances its change counter, which
        // blend_ambient_cube compares with cube_stamp.
        owner.update_world_transform();
        info.owner = &owner;
        // For example, light 1, side 2, component 3 holds (1 + 1) * 10 + 2 + 0.3 = 22.3, so every
        // entry differs and a wrong share shows in the sum.
        for (std::size_t j = 0; j < lights.size(); ++j)
            for (std::size_t side = 0; side < 6; ++side)
                for (std::size_t c = 0; c < 4; ++c)
                    lights[j].ambient_cube_colours[side][c] =
                        static_cast<float>((j + 1) * 10 + side) + static_cast<float>(c) / 10;
    }

    // The light's world position is updated before it goes into the slot, because the blend
    // measures distances from world positions.
    void place(std::size_t slot, std::size_t light, const Vector3& at) {
        lights[light].set_local_position(at);
        lights[light].update_world_transform();
        info.nearest[slot].light = &lights[light];
    }

    // Shares are indexed by light, not by slot, and each expected entry is the share-weighted sum
    // over those lights.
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
    // Shares are inverse squared distances scaled to sum to 1. Distances 1 and 2 give 1 and 0.25,
    // so 0.8 and 0.2; distances 1, 1 and √2 give 1, 1 and 0.5, so 0.4, 0.4 and 0.2. A light on the
    // owner takes the whole share, and when two sit there the earlier slot wins.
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
        // Each case starts from a fresh record, so slots from the earlier case do not carry over;
        // the reset also clears the owner, which is set again.
        info = LightingInfo{};
        info.owner = &owner;
        for (std::size_t slot = 0; slot < 3; ++slot)
            if (test.slots[slot]) place(slot, test.slots[slot]->first, test.slots[slot]->second);
        expect_shares(info.blend_ambient_cube(), test.shares);
        // The record stamps the owner's change counter, which later calls compare against.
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
    // The cached cube comes back unchanged, so the light's new position and the 1000 are both
    // ignored.
    EXPECT_EQ(info.blend_ambient_cube(), first);

    // A new world transform moves the owner's counter past the stamp. The blend then runs again
    // with both lights at distance 1, which gives equal shares and picks up the changed entry.
    owner.update_world_transform();
    expect_shares(info.blend_ambient_cube(), {0.5f, 0.5f});
}

TEST_F(LightingTest, WithoutNearestLightsCubeAndStampStay) {
    // No nearest slot is filled, so these preset values must survive the call.
    info.ambient_cube[2][1] = 0.25f;
    info.cube_stamp = 77;
    EXPECT_EQ(info.blend_ambient_cube()[2][1], 0.25f);
    EXPECT_EQ(info.cube_stamp, 77u);
}

TEST_F(LightingTest, FreshRecordBlendsWhateverTheOwnersCounter) {
    Object3D never_moved;
    // A fresh record must blend on its first call even though the owner's counter has never moved.
    ASSERT_EQ(never_moved.change_counter, 0u);
    info.owner = &never_moved;
    place(0, 0, {1, 0, 0});
    expect_shares(info.blend_ambient_cube(), {1});
}

TEST_F(LightingTest, LightListsAnswerWithinTheirCounts) {
    // Entry i holds light i % 3, so index 7 is light 1.
    for (std::size_t i = 0; i < info.lights.size(); ++i) info.lights[i] = &lights[i % 3];
    info.second_lights = {&lights[2], &lights[1]};
    info.light_count = 8;
    info.second_light_count = 1;
    EXPECT_EQ(info.light(7, false), &lights[1]);
    // Index 8 equals the count and answers null.
    EXPECT_EQ(info.light(8, false), nullptr);
    // The second list answers by its own count, which is 1.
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
    // The flag is global, so it is cleared right after the blend to keep later tests from drawing
    // lines.
    debug_light_blending = true;
    info.blend_ambient_cube();
    debug_light_blending = false;
    // Two lines, each running from a light's position to the owner at the origin.
    ASSERT_EQ(buffer.vertices.size(), 4u);
    EXPECT_EQ(buffer.vertices[0].position, (Vector3{1, 0, 0}));
    EXPECT_EQ(buffer.vertices[1].position, (Vector3{0, 0, 0}));
    EXPECT_EQ(buffer.vertices[2].position, (Vector3{0, -1, 0}));
    // Both lights are at distance 1 and share equally, so both lines carry the same colour.
    for (const auto& vertex : buffer.vertices) EXPECT_EQ(vertex.colour, 0x7F7F7F7Fu);
}

// A custom source that holds no values of its own.
class NamedValues : public CustomSP {
public:
    // Answers 0 for every symbol.
    std::uint32_t variable_kind(Symbol) const override { return 0; }
};

TEST(ModelShaderParametersTest, AnswersFromTheModelAndItsAtom) {
    Model model;
    model.set_local_position({1, 2, 3});
    model.update_world_transform();
    model.bounds.radius = 4.5f;
    Material wood;
    wood.render_template = Symbol("Wood template");
    Model::ShaderParameters parameters(&model);
    parameters.set_material(&wood);

    // value2 answers 2 for a model without flags and 0 once two_sided_flag is set.
    EXPECT_EQ(parameters.rasterizer()->value2(), 2u);
    model.flags = Model::two_sided_flag;
    EXPECT_EQ(parameters.rasterizer()->value2(), 0u);
    // The transform and bounding-volume answers read the model's own fields.
    EXPECT_EQ(&parameters.transform()->world(), &model.world_transform);
    EXPECT_EQ(parameters.bounding_volume()->bounding_volume().radius, 4.5f);

    EXPECT_EQ(parameters.rasterizer()->shading(), Symbol("Wood template"));
    // The template override takes precedence over the material's template.
    parameters.template_override = Symbol("Override");
    EXPECT_EQ(parameters.rasterizer()->shading(), Symbol("Override"));

    // Without an override, the material itself serves as the custom source.
    EXPECT_EQ(parameters.custom(), static_cast<CustomSP*>(&wood));
    parameters.custom_override = std::make_shared<NamedValues>();
    EXPECT_EQ(parameters.custom(), parameters.custom_override.get());
    {
        // A copy shares the source, so it outlives whichever provider goes first.
        Model::ShaderParameters copy = parameters;
        EXPECT_EQ(copy.custom(), parameters.custom());
    }
    // Only the provider's own reference is left once the copy is gone.
    EXPECT_EQ(parameters.custom_override.use_count(), 1);
}

TEST(ModelShaderParametersTest, WithoutMaterialOrLightingItAnswersDefaults) {
    Model model;
    Model::ShaderParameters parameters(&model);
    // With no material there is no texture, no custom source and no shading template.
    EXPECT_EQ(parameters.texture(0), nullptr);
    EXPECT_EQ(parameters.custom(), nullptr);
    EXPECT_EQ(parameters.rasterizer()->shading(), Symbol());
    EXPECT_EQ(parameters.light()->diffuse()[0], 0.0f);
    EXPECT_EQ(parameters.light()->light(0, false), nullptr);
    // Without lighting info, the shared default cube is answered; its side 5 component 3 is 1.
    EXPECT_EQ(parameters.light()->ambient_cube(), &default_ambient_cube());
    EXPECT_EQ((*parameters.light()->ambient_cube())[5][3], 1.0f);
    EXPECT_TRUE(parameters.matrix_blending()->bone_matrices().empty());
}

TEST(ModelShaderParametersTest, LightsCubeAndPaletteComeFromTheModel) {
    Model model;
    model.update_world_transform();
    Light lamp;
    lamp.set_local_position({0, 0, 2});
    lamp.update_world_transform();
    lamp.ambient_cube_colours[1] = {0.5f, 0.25f, 0.125f, 1};
    LightingInfo info;
    info.owner = &model;
    // The lamp fills only nearest slot 1, so it takes the whole share of the blend.
    info.nearest[1].light = &lamp;
    info.lights[0] = &lamp;
    info.light_count = 1;
    model.set_lighting_info(&info);

    SkinBones skin;
    skin.set_bone_count(3);
    // Boneset 1 lists bones 2 and 1 in that order, and its palette matrices come back in the same
    // order.
    skin.bonesets = {{0}, {2, 1}};
    // Rebuilt after the bonesets are set, so the matrix lists match them.
    skin.rebuild_boneset_matrices();
    model.bones = &skin;

    Model::ShaderParameters parameters(&model);
    // The atom index picks the boneset that the palette comes from.
    parameters.atom_index = 1;
    EXPECT_EQ(parameters.light()->light(0, false), &lamp);
    EXPECT_EQ(parameters.light()->light(1, false), nullptr);
    // The cube answered is the record's own. Once it is asked for, it holds the blend: the lamp is
    // the only light, so side 1 equals its colour.
    EXPECT_EQ(parameters.light()->ambient_cube(), &info.ambient_cube);
    EXPECT_EQ(info.ambient_cube[1], lamp.ambient_cube_colours[1]);
    EXPECT_EQ(parameters.matrix_blending()->bone_matrices(),
              (std::vector<const Matrix4*>{skin.palette_matrix(2), skin.palette_matrix(1)}));
    // An atom past the bonesets draws without a palette.
    parameters.atom_index = 2;
    EXPECT_TRUE(parameters.matrix_blending()->bone_matrices().empty());
}

}  // namespace
}  // namespace ost
