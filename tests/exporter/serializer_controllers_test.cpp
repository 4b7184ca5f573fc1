/*
 * Converts small scenes through the serializer fixture and checks the engine controllers that come
 * out. Sampled parameter curves must land in the light or camera slot for their type, and sampled
 * position and rotation become sorted key lists. Controllers on the wrong kind of object are
 * dropped with a warning. Look-at and IK chain constraints are rebuilt against the converted
 * engine objects. Each test reads its results through Converted: objects found by name, the object
 * list, counts by type and the log, warning and error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/ik_chain.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/look_at_controller.h"
#include "serializer_fixture.h"

namespace {

using namespace serializer_fixture;

// Returns null both for an empty slot and for a controller of another type, so an ASSERT_NE
// catches either.
template <typename T>
const T* slot_of(const ost::Object3D& object, int slot) {
    return dynamic_cast<const T*>(object.controller_slots.controller(slot));
}

TEST(SerializerControllers, ParameterCurvesLandInTheirSlotsScaledToRadiansWhereTheyAreAngles) {
    struct Case {
        st::ControllerType type;
        bool on_light;
        int slot;
        double sample;
        float key;
        const char* log;
    };
    // Hotspot and falloff are angles, so degrees turn into radians: 45 becomes about 0.7853982, a
    // quarter of pi, and 90 becomes about 1.5707964. The other parameters keep their values,
    // narrowed to float.
    const Case cases[] = {
        {st::ControllerType::hotspot, true, ost::Light::spot_start_slot, 45.0, 0.78539819f,
         "Assigned sampled hotspot controller for n\n"},
        {st::ControllerType::falloff, true, ost::Light::spot_end_slot, 90.0, 1.5707964f,
         "Assigned sampled falloff controller for n\n"},
        {st::ControllerType::multiplier, true, ost::Light::multiplier_slot, 2.5, 2.5f,
         "Assigned sampled multiplier controller for n\n"},
        {st::ControllerType::attenuation, true, ost::Light::far_range_slot, 80.0, 80.0f,
         "Assigned sampled attenuation controller for n\n"},
        {st::ControllerType::fov, false, ost::Camera::fov_slot, 0.5, 0.5f, "Assigned sampled fov controller for n\n"},
        {st::ControllerType::far_clip, false, ost::Camera::far_range_slot, 900.0, 900.0f,
         "Assigned sampled far clip controller for n\n"},
        {st::ControllerType::near_clip, false, ost::Camera::near_range_slot, 3.0, 3.0f,
         "Assigned sampled near clip controller for n\n"},
        {st::ControllerType::target_dist, false, ost::Camera::target_dist_slot, 40.0, 40.0f,
         "Assigned sampled target dist controller for n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        st::Scene scene;
        // Light cases use the fixture's light and camera cases a camera built here; every curve
        // gets a single sample at time 1.
        st::Object* object = c.on_light ? static_cast<st::Object*>(make_light())
                                        : new st::Camera(0.8, 900.0, 2.0, nullptr, 50.0, 1.5);
        st::Node& node = add_node(scene, "n", object);
        add_samples<double>(scene, node, c.type, {{1.0, c.sample}});
        const Converted converted(scene);
        const auto* curve = slot_of<ost::LinearFloatController>(*converted.find("n"), c.slot);
        ASSERT_NE(curve, nullptr);
        ASSERT_EQ(curve->keys.keys.size(), 1u);
        EXPECT_FLOAT_EQ(curve->keys.keys[0].value, c.key);
        // The log names the type with spaces, such as "far clip", followed by the node's name.
        EXPECT_NE(converted.log.str().find(c.log), std::string::npos) << converted.log.str();
        EXPECT_EQ(converted.warnings.str(), "");
    }
}

TEST(SerializerControllers, KeysAreSortedOneATimeAndSpanEverySample) {
    st::Scene scene;
    st::Node& node = add_node(scene, "n");
    // Samples are out of order and two share time 2.0. Conversion sorts them by time into three
    // keys.
    add_samples<st::Vector<3>>(scene, node, st::ControllerType::position,
                               {{2.0, {{1, 1, 1}}}, {0.5, {{2, 2, 2}}}, {2.0, {{3, 3, 3}}}, {1.0, {{4, 4, 4}}}})
        .set_cycling(1);
    add_samples<st::Vector<4>>(scene, node, st::ControllerType::rotation, {{0.0, {{0.1, 0.2, 0.3, 0.9}}}});
    const Converted converted(scene);
    const ost::Object3D& object = *converted.find("n");

    const auto* position = slot_of<ost::LinearVector3Controller>(object, ost::Object3D::position_slot);
    ASSERT_NE(position, nullptr);
    const auto& keys = position->keys;
    ASSERT_EQ(keys.keys.size(), 3u);
    EXPECT_EQ(keys.keys[0].time, 0.5f);
    EXPECT_EQ(keys.keys[1].time, 1.0f);
    EXPECT_EQ(keys.keys[2].time, 2.0f);
    // The later sample at a time replaces the earlier one.
    EXPECT_EQ(keys.keys[2].value, (ost::Vector3{3, 3, 3}));
    // start and end are the first and last key times, 0.5 and 2.0, and cycle follows set_cycling
    // on the source controller.
    EXPECT_EQ(keys.start, 0.5f);
    EXPECT_EQ(keys.end, 2.0f);
    EXPECT_TRUE(keys.cycle);
    EXPECT_FALSE(keys.empty);

    const auto* rotation = slot_of<ost::QuatLinearRotationController>(object, ost::Object3D::rotation_slot);
    ASSERT_NE(rotation, nullptr);
    // The rotation controller was never set cycling.
    EXPECT_FALSE(rotation->keys.cycle);
    // The four components carry over in the same order.
    EXPECT_EQ(rotation->keys.keys.at(0).value, (ost::GQuat{0.1f, 0.2f, 0.3f, 0.9f}));
    // Sampled controllers are unnamed and follow the scene objects in the list.
    EXPECT_EQ(converted.list[converted.list.size() - 2].type_id(), ost::LinearVector3Controller::class_id);
    EXPECT_EQ(position->name, ost::Symbol());
}

// A hotspot on a camera and a fov on a node with no object have no matching slot. Each gets one
// warning, in the order they were added, and no controller is created for either.
TEST(SerializerControllers, AParameterOfAnotherKindOfObjectIsDroppedWithAWarning) {
    st::Scene scene;
    st::Node& camera = add_node(scene, "eye", new st::Camera(0.8, 900.0, 2.0, nullptr, 50.0, 1.5));
    st::Node& plain = add_node(scene, "post");
    add_samples<double>(scene, camera, st::ControllerType::hotspot, {{0.0, 45.0}});
    add_samples<double>(scene, plain, st::ControllerType::fov, {{0.0, 0.5}});
    const Converted converted(scene);

    EXPECT_EQ(converted.warnings.str(),
              "Sampled hotspot controller of eye belongs to no object of its kind, dropping it\n"
              "Sampled fov controller of post belongs to no object of its kind, dropping it\n");
    EXPECT_EQ(converted.count<ost::Controller>(), 0u);
    EXPECT_EQ(converted.find("eye")->controller_slots.controller(ost::Light::spot_start_slot), nullptr);
    EXPECT_EQ(converted.find("post")->controller_slots.controller(ost::Camera::fov_slot), nullptr);
}

TEST(SerializerControllers, LookAtNamesItsObjectsAndPacksItsAxesIntoFlags) {
    st::Scene scene;
    st::Node& target = add_node(scene, "target");
    st::Node& up = add_node(scene, "up");
    st::Node& eye = add_node(scene, "eye");
    scene.add_controller(new st::LookAtController(&eye, &target, nullptr, 2, 1, 0, 0, 1));
    scene.add_controller(new st::LookAtController(&target, nullptr, &up, 1, 0, 2, 1, 2));
    const Converted converted(scene);

    // A look-at constraint sits in slot 1 of its controlled object and is named after that object.
    const auto* look = slot_of<ost::LookAtConstrRotationController>(*converted.find("eye"), 1);
    ASSERT_NE(look, nullptr);
    EXPECT_EQ(look->name.text(), "eye.LookAtConstrRotationController");
    EXPECT_EQ(look->flags, 0x19u);
    EXPECT_EQ(look->controlled, converted.find("eye"));
    EXPECT_EQ(look->target, converted.find("target"));
    // A null target or up node stays null after conversion.
    EXPECT_EQ(look->up_object, nullptr);

    const auto* other = slot_of<ost::LookAtConstrRotationController>(*converted.find("target"), 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->flags, 0x04u | 0x40u | 0x80u | 0x02u);
    EXPECT_EQ(other->target, nullptr);
    EXPECT_EQ(other->up_object, converted.find("up"));
}

TEST(SerializerControllers, AnIKChainTurnsEachOfItsBones) {
    st::Scene scene;
    st::Node& hip = add_node(scene, "hip");
    st::Node& knee = add_node(scene, "knee", nullptr, &hip);
    st::Node& foot = add_node(scene, "foot");
    st::Node& pole = add_node(scene, "pole");
    auto* chain = new st::IKChainTargetController(&foot, &pole, 0.25f);
    // The target's bone list keeps this order.
    chain->bones = {&knee, &hip};
    scene.add_controller(chain);
    // The separate IKChainController on knee adds no rotation controller beyond the two made for
    // the chain's bones.
    scene.add_controller(new st::IKChainController(&knee));
    const Converted converted(scene);

    // The chain target is found by a name built from its goal node.
    const auto* target = converted.find<ost::IKChainTarget>("foot.IKChainMainController");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->goal, converted.find("foot"));
    EXPECT_EQ(target->plane_object, converted.find("pole"));
    EXPECT_EQ(target->swivel_angle, 0.25f);
    EXPECT_EQ(target->bones, (std::vector<ost::Object3D*>{converted.find("knee"), converted.find("hip")}));
    EXPECT_EQ(converted.count<ost::IKChainRotationController>(), 2u);
    for (const char* bone : {"knee", "hip"}) {
        SCOPED_TRACE(bone);
        const auto* rotation = slot_of<ost::IKChainRotationController>(*converted.find(bone), 1);
        ASSERT_NE(rotation, nullptr);
        // Every bone's rotation controller carries the goal node's name and points back to its
        // bone and to the shared chain target.
        EXPECT_EQ(rotation->name.text(), "foot.IKChainController");
        EXPECT_EQ(rotation->bone, converted.find(bone));
        EXPECT_EQ(rotation->chain, target);
    }
    EXPECT_EQ(converted.errors.str(), "");
}

TEST(SerializerControllers, AnIKBoneWithoutAnObjectIsSkippedWithAnError) {
    st::Scene scene;
    st::Node& foot = add_node(scene, "foot");
    st::Node& knee = add_node(scene, "knee");
    // A node left out of the scene's list has no engine object.
    st::Node stray("stray", st::Matrix(), st::Matrix(), nullptr, nullptr);
    // No plane node is given, so plane_object stays null.
    auto* chain = new st::IKChainTargetController(&foot, nullptr, 0.0f);
    chain->bones = {&stray, &knee};
    scene.add_controller(chain);
    const Converted converted(scene);

    // The stray bone is reported once and left out. knee keeps its place and gets the only
    // rotation controller.
    EXPECT_EQ(converted.errors.str(), "IK chain of foot has a bone stray without an engine object, skipping it\n");
    const auto* target = converted.find<ost::IKChainTarget>("foot.IKChainMainController");
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->bones, (std::vector<ost::Object3D*>{converted.find("knee")}));
    EXPECT_EQ(target->plane_object, nullptr);
    EXPECT_EQ(converted.count<ost::IKChainRotationController>(), 1u);
}

}  // namespace
