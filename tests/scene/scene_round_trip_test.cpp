/*
 * Saves a small animated scene to bytes, loads it back and requires the reloaded list to save to
 * the same bytes. It then checks the loaded hierarchy, an evaluated light colour and a full clone.
 * The test reads objects by list position, so the indices it uses depend on the order
 * animated_scene adds them. Cloning runs in two passes: every copy is registered in a CloneMapping
 * first, and only then do the copies resolve their references through it.
 */
#include <gtest/gtest.h>

#include "object_list_bytes.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/author_tag.h"
#include "ostrelx/scene/ik_chain.h"
#include "ostrelx/scene/key_events.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/look_at_controller.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/object3d.h"

namespace ost {
namespace {

// An exported scene in small: a bone chain solved by IK, a light that looks at the
// goal with animated colour and multiplier, a moving goal, markers, the animation
// data and the author tag, listed with children before their parents.
PersistentObjectList animated_scene() {
    auto root = std::make_unique<Object3D>();
    auto middle = std::make_unique<Object3D>();
    auto end = std::make_unique<Object3D>();
    auto goal = std::make_unique<Object3D>();
    auto plane = std::make_unique<Object3D>();
    auto light = std::make_unique<Light>();
    root->name = Symbol("root");
    light->name = Symbol("lamp");
    // Root ends up with two children, middle and light, which is what the clone check counts.
    middle->link(root.get());
    end->link(middle.get());
    light->link(root.get());
    // With the parents unrotated, end sits at 1 + 1 = 2 along x from root, the world position the
    // test expects after loading.
    middle->set_local_position({1, 0, 0});
    end->set_local_position({1, 0, 0});
    goal->set_local_position({1, 1, 0});
    plane->set_local_position({0, 5, 0});
    auto chain = std::make_unique<IKChainTarget>();
    for (Object3D* bone : {root.get(), middle.get(), end.get()}) chain->add_bone(bone);
    chain->goal = goal.get();
    chain->plane_object = plane.get();
    auto bone_rotation = std::make_unique<IKChainRotationController>();
    bone_rotation->bone = root.get();
    bone_rotation->chain = chain.get();
    root->controller_slots.set_controller(Object3D::rotation_slot, bone_rotation.get());
    auto look = std::make_unique<LookAtConstrRotationController>();
    look->flags = 0x29;
    look->target = goal.get();
    look->controlled = light.get();
    light->controller_slots.set_controller(Object3D::rotation_slot, look.get());
    auto colours = std::make_unique<LinearVector3Controller>();
    // Red at time 0 and green at time 2; after the hierarchy update the loaded light's colour is
    // expected to equal the first key.
    colours->add_key(0, {1, 0, 0});
    colours->add_key(2, {0, 1, 0});
    colours->keys.cycle = true;
    auto multipliers = std::make_unique<LinearFloatController>();
    multipliers->add_key(0, 1);
    multipliers->add_key(1, 3);
    light->controller_slots.set_controller(Light::color_slot, colours.get());
    light->controller_slots.set_controller(Light::multiplier_slot, multipliers.get());
    auto moves = std::make_unique<LinearVector3Controller>();
    moves->add_key(0, {0, 0, 0});
    moves->add_key(1, {2, 0, 0});
    goal->controller_slots.set_controller(Object3D::position_slot, moves.get());
    auto events = std::make_unique<KeyEvents>();
    events->add_event(std::make_unique<BeatKeyEvent>(0.5f, "b"));
    events->add_event(std::make_unique<TriggerKeyEvent>(1.0f, "t"));
    auto data = std::make_unique<AnimationData>();
    data->name = Symbol("AnimationData");
    data->end_time = 2;
    data->objects = {root.get(), light.get()};

    // The list takes ownership; the raw pointers wired above stay valid because moving a
    // unique_ptr hands over the object without relocating it.
    PersistentObjectList list;
    list.add(std::move(data));
    list.add(std::make_unique<AuthorTag>("artist@example.org", "scene"));
    list.add(std::make_unique<MaterialGroup>(2));
    list.add(std::move(events));
    // The test indexes these positions: end is 4, light 5, middle 6 and root 7, so children come
    // before their parents.
    list.add(std::move(end));
    list.add(std::move(light));
    list.add(std::move(middle));
    list.add(std::move(root));
    list.add(std::move(goal));
    list.add(std::move(plane));
    list.add(std::move(chain));
    list.add(std::move(bone_rotation));
    list.add(std::move(look));
    list.add(std::move(colours));
    list.add(std::move(multipliers));
    list.add(std::move(moves));
    return list;
}

TEST(SceneRoundTripTest, SavedSceneLoadsAnimatesAndClones) {
    const std::string bytes = test::save(animated_scene());
    PersistentObjectList loaded = test::load(bytes);
    // Re-saving the loaded list must reproduce every byte, so load has to keep everything save
    // writes, including object order and links.
    EXPECT_EQ(test::save(loaded), bytes);

    auto& end = dynamic_cast<Object3D&>(loaded[4]);
    auto& root = dynamic_cast<Object3D&>(loaded[7]);
    EXPECT_EQ(end.root(), &root);
    EXPECT_EQ(end.position(), (Vector3{2, 0, 0}));  // computed parents first after loading

    // Updates every node, which is what fills in the light's final colour from its colour
    // controller before it is read.
    for (const auto& object : loaded.objects())
        if (auto* node = dynamic_cast<Object3D*>(object.get())) node->update_hierarchy();
    auto& light = dynamic_cast<Light&>(loaded[5]);
    EXPECT_EQ(light.final_colour, (std::array<float, 3>{1, 0, 0}));

    // Copy every object and point the copies at each other.
    CloneMapping mapping;
    std::vector<std::unique_ptr<PersistentObject>> copies;
    for (const auto& object : loaded.objects())
        if (auto copy = object->clone()) {
            mapping.add(object.get(), copy.get());
            copies.push_back(std::move(copy));
        }
    // The key controllers are not copied: the copied objects still need them.
    for (const auto& object : loaded.objects())
        if (mapping.find(object.get()) == nullptr) mapping.add(object.get(), object.get());
    // References are resolved only after the mapping is complete, so a copy can point at an object
    // listed later than itself.
    for (auto& copy : copies) copy->resolve_references(mapping);
    auto* root_copy = dynamic_cast<Object3D*>(mapping.find(&root));
    ASSERT_NE(root_copy, nullptr);
    // Two children means the copies of middle and light were relinked to the root copy rather than
    // left on the original root.
    EXPECT_EQ(root_copy->children().size(), 2u);
    EXPECT_EQ(root_copy->children()[0]->parent(), root_copy);
}

}  // namespace
}  // namespace ost
