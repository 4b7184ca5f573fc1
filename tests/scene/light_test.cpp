/*
 * Exercises the scene light: how its property text maps to a type and a flag set, how colour,
 * range and enable settings feed the derived values that apply_controllers refreshes, and how
 * controller values and a script-set colour combine. It also covers saving, loading, cloning and
 * the report a light makes when it is destroyed. Each test builds its own Light, and the payload
 * test goes through a PersistentObjectList with the save, load and payload_of helpers.
 */
#include "ostrelx/scene/light.h"

#include <gtest/gtest.h>

#include "object_list_bytes.h"
#include "ostrelx/scene/resource_notifier.h"

namespace ost {
namespace {

using test::bits;
using test::le;
using test::load;
using test::payload_of;
using test::save;

TEST(LightTest, PropertiesTextListsTypeThenFlags) {
    Light light;
    EXPECT_EQ(light.properties(), "omni");
    // The flags come out in a fixed order, not in the order given, and "shadowcaster" is read as
    // shadow_caster.
    light.set_properties("spot|shadowcaster|specular");
    EXPECT_EQ(light.properties(), "spot|specular|shadow_caster");
    // The type is replaced but the flags already set stay: specular and shadow_caster remain,
    // soft_shadow_caster joins them, and the unknown word adds nothing.
    light.set_properties("bogus|soft_shadow_caster|directional");
    EXPECT_EQ(light.properties(), "directional|specular|shadow_caster|soft_shadow_caster");
    // A type with no name and no flags gives empty text rather than an error.
    light.type = 9;
    light.property_flags = 0;
    EXPECT_EQ(light.properties(), "");
    EXPECT_EQ(light.light_change_counter, 1u);  // properties do not count as a change
}

TEST(LightTest, DerivedValuesFollowTheSettings) {
    Light light;
    light.colour = {0.5f, 0.25f, 1.0f, 0.75f};
    light.set_multiplier(2.0f);
    // Only the three colour channels are scaled: 0.5, 0.25 and 1.0 times 2, while the 0.75 alpha
    // takes no part.
    EXPECT_EQ(light.final_colour, (std::array<float, 3>{1.0f, 0.5f, 2.0f}));
    // The intensity is the sum of the final channels: 1.0 + 0.5 + 2.0 = 3.5.
    EXPECT_EQ(light.intensity, 3.5f);
    // With no far range set, this is 5000 squared.
    EXPECT_EQ(light.far_range_squared, 25000000.0f);
    light.set_enable(false);
    light.set_far_range(0.0f);
    light.apply_controllers();  // a change is pending: recomputed
    EXPECT_EQ(light.intensity, 0.0f);
    // A far range of zero gives an inverse of zero instead of a division by zero.
    EXPECT_EQ(light.inverse_far_range_squared, 0.0f);
    EXPECT_EQ(light.applied_counter, light.light_change_counter);
    light.set_spot_angle_start_degrees(45.0f);
    EXPECT_NEAR(light.spot_angle_start_degrees(), 45.0f, 1e-5f);
    // Sides are numbered 0 to 5, so 6 is refused.
    EXPECT_THROW(light.set_ambient_cube_side(6, {}), std::out_of_range);
    light.set_ambient_cube_side(5, {0.25f, 0.5f, 1.0f});
    // The three-component colour is stored with an alpha of 1.
    EXPECT_EQ(light.ambient_cube_colours[5], (std::array<float, 4>{0.25f, 0.5f, 1.0f, 1.0f}));
}

TEST(LightTest, ScriptColourOutlivesTheColourControllerButNotTheMultiplier) {
    ChildTimer timer;
    PlaybackClock clock{&timer};
    LinearVector3Controller colours;
    colours.add_key(0.0f, Vector3{0.25f, 0.25f, 0.25f});
    LinearFloatController multipliers;
    multipliers.add_key(0.0f, 4.0f);
    Light light;
    light.controller_slots.clock = &clock;
    light.controller_slots.set_controller(Light::color_slot, &colours);
    light.controller_slots.set_controller(Light::multiplier_slot, &multipliers);
    light.apply_controllers();
    // The controller colour of 0.25 times the controller multiplier of 4 gives 1 in each channel.
    EXPECT_EQ(light.final_colour, (std::array<float, 3>{1, 1, 1}));

    light.set_color({0.5f, 0.0f, 0.125f});
    std::uint32_t before = light.light_change_counter;
    light.apply_controllers();
    EXPECT_EQ(light.light_change_counter, before + 1);  // only the multiplier counted
    // The script colour replaces the controller's, but the multiplier controller still applies:
    // 0.5, 0 and 0.125 times 4.
    EXPECT_EQ(light.final_colour, (std::array<float, 3>{2.0f, 0.0f, 0.5f}));
}

TEST(LightTest, PayloadRoundTripAndFlagsAfterLinking) {
    PersistentObjectList list;
    auto light = std::make_unique<Light>();
    light->type = Light::spot;
    light->colour = {0.5f, 0.25f, 1.0f, 0.75f};
    light->near_range = 1.0f;
    light->far_range = 20.0f;
    light->property_flags = 0x4A;
    light->enabled = false;
    light->multiplier = 3.0f;  // not part of the payload
    list.add(std::move(light));
    std::string bytes = save(list);
    std::string payload = payload_of(bytes, 0);
    // The light's own part follows the first 150 bytes: one byte, then ten 32-bit words, 41 bytes
    // in all.
    ASSERT_EQ(payload.size(), 150u + 41u);
    EXPECT_EQ(payload.substr(150), std::string(1, '\0') + le({2, bits(0.5f), bits(0.25f), bits(1.0f), bits(0.75f),
                                                                bits(1.0f), bits(20.0f), bits(1.0471976f),
                                                                bits(1.2217305f), 0x4A}));

    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<Light&>(loaded[0]);
    EXPECT_EQ(back.type, static_cast<std::uint32_t>(Light::spot));
    EXPECT_EQ(back.colour, (std::array<float, 4>{0.5f, 0.25f, 1.0f, 0.75f}));
    EXPECT_FALSE(back.enabled);
    // The range squares are rebuilt on load from the far range of 20.
    EXPECT_EQ(back.far_range_squared, 400.0f);
    EXPECT_EQ(back.inverse_far_range_squared, 1.0f / 400.0f);
    // Because the multiplier is not saved, it loads as 1.
    EXPECT_EQ(back.multiplier, 1.0f);
    EXPECT_EQ(back.property_flags, Light::default_flags);  // the link step sets the default flags

    PersistentObjectList plain;
    plain.add(std::make_unique<Light>());
    std::string plain_bytes = save(plain);
    EXPECT_EQ(save(load(plain_bytes)), plain_bytes);
    std::string short_payload = plain_bytes.substr(0, plain_bytes.size() - 1);
    // The first record's payload size sits at byte 20, after the 12-byte list header and 8 bytes
    // of record header; it is cut from 191 to 190.
    short_payload.replace(20, 4, le({190}));
    // The total byte count at offset 4 is made to match, so the load only meets a light payload
    // one byte shorter than a light reads.
    short_payload.replace(4, 4, le({static_cast<std::uint32_t>(short_payload.size())}));
    EXPECT_THROW(load(short_payload), ObjectListError);
}

TEST(LightTest, CloneCopiesEverySettingAndDeathIsReported) {
    struct Listener : ResourceListener {
        void atom_destroyed(RenderAtom*) override {}
        void index_producer_destroyed(IndexProducer*) override {}
        void geometry_producer_destroyed(GeometryProducer*) override {}
        void light_destroyed(Light* light) override { lights.push_back(light); }
        std::vector<Light*> lights;
    } listener;
    ResourceNotifier notifier;
    notifier.listener = &listener;
    auto light = std::make_unique<Light>();
    light->set_properties("ambient_cube|specular");
    light->set_ambient_cube_side(2, {1, 2, 3});
    light->matrices.resize(2);
    // The clone must carry the type and flags, the ambient cube sides and the matrix count.
    std::unique_ptr<PersistentObject> copy = light->clone();
    auto& copied = dynamic_cast<Light&>(*copy);
    EXPECT_EQ(copied.properties(), "ambient_cube|specular");
    EXPECT_EQ(copied.ambient_cube_side(2), (Vector3{1, 2, 3}));
    EXPECT_EQ(copied.matrices.size(), 2u);
    EXPECT_TRUE(copied.is_kind_of(type_ids::object3d));
    copy.reset();
    // Clearing drops whatever destroying the copy reported, so only the original's death is
    // counted.
    listener.lights.clear();
    // The address is taken before reset because the pointer is gone afterwards, and the listener's
    // entry can then only be compared by value.
    auto address = reinterpret_cast<std::uintptr_t>(light.get());
    light.reset();
    ASSERT_EQ(listener.lights.size(), 1u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(listener.lights[0]), address);
}

}  // namespace
}  // namespace ost
