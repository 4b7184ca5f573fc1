/*
 * Tests Object3D in C++ directly. It covers hierarchy links and their cleanup, world transforms
 * and change counters, controller-driven motion, bounding queries, saving and loading, cloning and
 * the render state queue. Two helpers give known geometry: translation() builds a pure move, and
 * Boxed supplies a fixed box and sphere. Serialization tests build a PersistentObjectList, save it
 * to bytes with the test helpers, sometimes patch bytes at known offsets, and load again,
 * expecting ObjectListError for bad input. Clone tests pair clone() with a CloneMapping and
 * resolve_references so that copies point at each other.
 */
#include "ostrelx/scene/object3d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "object_list_bytes.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/shader_parameters.h"
#include "vector_checks.h"

namespace ost {
namespace {

using test::load;
using test::payload_of;
using test::save;

using test::expect_near;

// Starts from a default Matrix4 and only sets the translation. Other tests compare this exactly
// against loaded local transforms, and expect unchanged render transforms to equal
// Matrix4::identity().
Matrix4 translation(float x, float y, float z) {
    Matrix4 m;
    m.set_translation({x, y, z});
    return m;
}

// An object with a box of half size 1 and a sphere of radius 1.5 around its origin.
class Boxed : public Object3D {
public:
    // A single static volume serves every Boxed. Both the box and the sphere are flagged valid, so
    // a point must lie in both to count as inside.
    const BoundingVolume& bounding_volume() const override {
        static const BoundingVolume volume{{-1, -1, -1}, {1, 1, 1}, 1.5f,
                                           BoundingVolume::box_valid | BoundingVolume::sphere_valid};
        return volume;
    }
};

TEST(Object3DTest, LinkingKeepsOrderAndRefusesCycles) {
    Object3D parent, a, b, grandchild;
    a.link(&parent);
    b.link(&parent);
    // Relinking to the current parent removes the child and appends it again.
    a.link(&parent);  // moves to the end
    EXPECT_EQ(parent.children(), (std::vector<Object3D*>{&b, &a}));
    grandchild.link(&a);
    EXPECT_EQ(grandchild.root(), &parent);

    // parent is grandchild's root, so this link would close a loop. It throws and leaves every
    // existing link as it was.
    EXPECT_THROW(parent.link(&grandchild), ErrorWithCStack);
    EXPECT_EQ(parent.parent(), nullptr);
    EXPECT_EQ(grandchild.parent(), &a);

    a.link(&a);  // itself: detached
    EXPECT_EQ(a.parent(), nullptr);
    EXPECT_EQ(parent.children(), (std::vector<Object3D*>{&b}));
    // Linking to nullptr detaches, and a detached object is its own root.
    b.link(nullptr);
    EXPECT_TRUE(parent.children().empty());
    EXPECT_EQ(b.root(), &b);
}

// Destroying a child drops it from its parent's list. Destroying a parent clears each child's
// parent pointer.
TEST(Object3DTest, DestroyingAParentOrChildLeavesNoDanglingLinks) {
    Object3D parent;
    auto child = std::make_unique<Object3D>();
    auto other = std::make_unique<Object3D>();
    child->link(&parent);
    other->link(&parent);
    child.reset();
    EXPECT_EQ(parent.children(), (std::vector<Object3D*>{other.get()}));
    {
        Object3D doomed;
        other->link(&doomed);
    }
    EXPECT_EQ(other->parent(), nullptr);
}

TEST(Object3DTest, WorldTransformsFollowParentsOncePerChange) {
    Object3D parent, child;
    child.link(&parent);
    parent.local_transform = translation(1, 2, 3);
    child.set_local_rotation(GQuat::from_axis_angle({0, 0, 1}, 1.5707964f));
    child.set_local_position({1, 0, 0});
    // update_hierarchy brings the parent up to date before the child. The child's local (1,0,0)
    // plus the parent's move (1,2,3) gives (2,2,3), since the parent has no rotation.
    child.update_hierarchy();
    expect_near(child.position(), {2, 2, 3});

    // change_counter rises only when apply_controllers actually recomputes the world transform.
    std::uint32_t counter = child.change_counter;
    child.apply_controllers();  // nothing changed
    EXPECT_EQ(child.change_counter, counter);

    // The new parent matrix replaces the old one entirely, so the move to (1,2,3) is gone.
    parent.local_transform = translation(0, 0, 10);
    parent.update_world_transform();
    child.apply_controllers();  // the parent moved
    EXPECT_EQ(child.change_counter, counter + 1);
    // The parent is now at (0,0,10), so the child's local (1,0,0) lands at (1,0,10).
    expect_near(child.position(), {1, 0, 10});
    // Local Y maps to world -X after the quarter turn, giving (-1,0,0) + (1,0,10) = (0,0,10).
    expect_near(transform_point({0, 1, 0}, child.world_transform), {0, 0, 10});  // turned a quarter about Z
}

// Position keys run from (0,0,0) at time 0 to (1,0,0) at time 1; rotation keys run from 0 to 1 rad
// about Z.
TEST(Object3DTest, ControllersMoveAndTurnBeyondTheirThresholds) {
    ChildTimer timer;
    PlaybackClock clock{&timer};
    LinearVector3Controller moves;
    moves.add_key(0.0f, Vector3{0, 0, 0});
    moves.add_key(1.0f, Vector3{1, 0, 0});
    QuatLinearRotationController turns;
    turns.add_key(0.0f, GQuat::from_axis_angle({0, 0, 1}, 0.0f));
    turns.add_key(1.0f, GQuat::from_axis_angle({0, 0, 1}, 1.0f));
    Object3D object;
    object.controller_slots.clock = &clock;
    object.controller_slots.set_controller(Object3D::position_slot, &moves);
    object.update_world_transform();

    timer.jump(0.005f);  // moves by 0.005: not enough
    object.apply_controllers();
    EXPECT_FALSE(object.dirty);
    EXPECT_EQ(object.local_position(), (Vector3{0, 0, 0}));
    // The expected 0.5 rather than 0.505 shows that jump places the clock at 0.5. That motion is
    // past the threshold, so the local and world positions follow.
    timer.jump(0.5f);
    object.apply_controllers();
    EXPECT_EQ(object.position(), (Vector3{0.5f, 0, 0}));

    // At time 0.5 the rotation controller gives half of 1 rad about Z, and last_rotation keeps
    // that value.
    object.controller_slots.set_controller(Object3D::rotation_slot, &turns);
    object.apply_controllers();
    EXPECT_FALSE(differs(object.last_rotation, GQuat::from_axis_angle({0, 0, 1}, 0.5f), 1e-4f));
    EXPECT_EQ(object.local_position(), (Vector3{0.5f, 0, 0}));  // put back after the turn
    // A second call at the same time finds nothing new, so the counter stays put.
    std::uint32_t counter = object.change_counter;
    object.apply_controllers();
    EXPECT_EQ(object.change_counter, counter);
}

TEST(Object3DTest, SettingWorldPositionAndRotationUnderAParent) {
    Object3D parent, child;
    // The parent is turned 0.7 rad about Y and moved, so world targets must be converted through a
    // non-trivial parent transform.
    parent.local_transform = to_matrix(GQuat::from_axis_angle({0, 1, 0}, 0.7f));
    parent.local_transform.set_translation({5, -2, 1});
    parent.update_world_transform();
    child.link(&parent);
    child.set_local_position({1, 1, 1});
    // set_position takes a world target and overwrites the local position set just before.
    child.set_position({3, 4, 5});
    child.update_world_transform();
    expect_near(child.position(), {3, 4, 5});

    GQuat wanted = GQuat::from_axis_angle({1, 0, 0}, 0.3f);
    // set_rotation also takes a world rotation, and must keep the world position reached above.
    child.set_rotation(wanted);
    child.update_world_transform();
    EXPECT_FALSE(differs(child.rotation(), wanted, 1e-3f));
    expect_near(child.position(), {3, 4, 5});
}

TEST(Object3DTest, BoundingQueries) {
    Object3D plain;
    // With no volume, distance is measured to the object's position: from (3,4,0) to the origin is
    // 5.
    plain.local_transform = translation(3, 4, 0);
    plain.update_world_transform();
    EXPECT_TRUE(plain.inside_bounding_volume({100, 100, 100}));
    EXPECT_FLOAT_EQ(plain.distance_to_bounding_volume({0, 0, 0}), 5.0f);

    Boxed boxed;
    boxed.local_transform = translation(10, 0, 0);
    boxed.update_world_transform();
    EXPECT_TRUE(boxed.inside_bounding_volume({10.5f, 0.5f, 0.5f}));
    EXPECT_FALSE(boxed.inside_bounding_volume({11.2f, 1.2f, 0}));  // inside the sphere, outside the box
    EXPECT_TRUE(boxed.inside_bounding_sphere({11.2f, 0, 0}));
    EXPECT_FALSE(boxed.inside_oobb({11.2f, 0, 0}));
    EXPECT_FALSE(boxed.inside_bounding_volume({11, 1, 1}));  // a box corner, outside the sphere
    // A point inside the volume gives distance 0.
    EXPECT_EQ(boxed.distance_to_bounding_volume({10.2f, 0, 0}), 0.0f);
    // From (14,0,0) to the box face at x=11 is 3.
    EXPECT_FLOAT_EQ(boxed.distance_to_bounding_volume({14, 0, 0}), 3.0f);
    // Projected along Z, the quad is the box's z=-1 face in world space, in the corner order
    // checked below.
    std::array<Vector3, 4> quad = boxed.world_oobb().quad_on_plane({0, 0, 1});
    expect_near(quad[0], {9, -1, -1});
    expect_near(quad[1], {9, 1, -1});
    expect_near(quad[2], {11, 1, -1});
    expect_near(quad[3], {11, -1, -1});
}

TEST(Object3DTest, PayloadGoldenBytesAndPivotCheck) {
    PersistentObjectList list;
    auto object = std::make_unique<Object3D>();
    object->local_transform = translation(1, 2, 3);
    list.add(std::move(object));
    std::string bytes = save(list);
    std::string payload = payload_of(bytes, 0);
    // 150 bytes is 1 byte, a 4-byte word, two 64-byte matrices, 12 bytes of translation, 1 byte
    // and a 4-byte word.
    ASSERT_EQ(payload.size(), 150u);
    Matrix4 local = translation(1, 2, 3);
    std::string expected = std::string(1, '\0') + test::le({0});
    // The first matrix must be identity; it is the pivot that the load below checks.
    for (float v : Matrix4::identity().m) expected += test::le({test::bits(v)});
    for (float v : local.m) expected += test::le({test::bits(v)});
    // The translation appears again as three floats after the local matrix, followed by a zero
    // byte and a zero word.
    expected += test::le({test::bits(1), test::bits(2), test::bits(3)}) + std::string(1, '\0') + test::le({0});
    EXPECT_EQ(payload, expected);

    std::string skewed = bytes;
    skewed.replace(12 + 12 + 5 + 4, 4, test::le({test::bits(2.0f)}));  // pivot element 1
    PersistentObjectList named;
    try {
        // Load must throw ObjectListError; reaching FAIL means the changed pivot went unnoticed.
        load(skewed);
        FAIL();
    } catch (const ObjectListError& error) {
        EXPECT_NE(std::string(error.what()).find("Non-identity pivot in object "), std::string::npos);
    }
}

// A parent listed after its child, both moved and turned.
PersistentObjectList child_before_parent() {
    // The parent is turned 90° about Z and lifted to z=2, so the child's local (1,0,0) ends up at
    // world (0,1,2).
    auto parent = std::make_unique<Object3D>();
    auto child = std::make_unique<Object3D>();
    parent->name = Symbol("hip");
    child->name = Symbol("knee");
    parent->local_transform = to_matrix(GQuat::from_axis_angle({0, 0, 1}, 1.5707964f));
    parent->local_transform.set_translation({0, 0, 2});
    child->local_transform = translation(1, 0, 0);
    child->link(parent.get());
    PersistentObjectList list;
    list.add(std::move(child));
    list.add(std::move(parent));
    return list;
}

TEST(Object3DTest, SaveLoadSaveKeepsBytesAndComputesWorldParentsFirst) {
    std::string bytes = save(child_before_parent());
    // The child is read before its parent, yet its world position must already include the
    // parent's transform.
    PersistentObjectList loaded = load(bytes);
    auto& child = dynamic_cast<Object3D&>(loaded[0]);
    auto& parent = dynamic_cast<Object3D&>(loaded[1]);
    EXPECT_EQ(child.parent(), &parent);
    EXPECT_EQ(parent.children(), (std::vector<Object3D*>{&child}));
    EXPECT_EQ(child.local_transform, translation(1, 0, 0));
    expect_near(child.position(), {0, 1, 2});
    // Saving the loaded list gives back the identical bytes.
    EXPECT_EQ(save(loaded), bytes);
}

TEST(Object3DTest, ParentLoopsInAFileAreRefused) {
    std::string bytes = save(child_before_parent());
    // The parent (id 2) names the child (id 1) as its parent: a loop of two.
    std::size_t parent_id_at = bytes.size() - 4;
    bytes.replace(parent_id_at, 4, test::le({1}));
    EXPECT_THROW(load(bytes), ObjectListError);
    bytes.replace(parent_id_at, 4, test::le({2}));  // its own parent
    EXPECT_THROW(load(bytes), ObjectListError);
}

// A chain as deep as a long skeleton export, listed from the top down or from the
// bottom up: every object is linked under its parent and placed one step further.
TEST(Object3DTest, ADeepChainLoadsInEitherOrder) {
    // 60000 steps of 1 are exact in float, so the bottom's position is compared with ==.
    constexpr int depth = 60000;
    for (bool top_first : {true, false}) {
        SCOPED_TRACE(top_first ? "top first" : "bottom first");
        std::vector<std::unique_ptr<Object3D>> chain;
        for (int i = 0; i < depth; ++i) {
            chain.push_back(std::make_unique<Object3D>());
            chain.back()->local_transform = translation(1, 0, 0);
        }
        // Linked from the bottom up, each link looks above a parent that has none yet.
        for (std::size_t i = chain.size() - 1; i > 0; --i) chain[i]->link(chain[i - 1].get());
        // Reversed, the bottom object is saved first and each record refers to a parent listed
        // later.
        if (!top_first) std::reverse(chain.begin(), chain.end());
        PersistentObjectList list;
        for (auto& object : chain) list.add(std::move(object));

        PersistentObjectList loaded = load(save(list));
        // The top is the first record when saved top first, and the last otherwise.
        auto& top = dynamic_cast<Object3D&>(loaded[top_first ? 0 : depth - 1]);
        auto& bottom = dynamic_cast<Object3D&>(loaded[top_first ? depth - 1 : 0]);
        EXPECT_EQ(bottom.root(), &top);
        EXPECT_EQ(bottom.position(), (Vector3{depth, 0, 0}));
        EXPECT_EQ(top.children().size(), 1u);
    }
}

// The animation data refers to the child. Setting that reference to 99 makes load fail after every
// object record has been built, so the partly built objects are destroyed with the parent first.
TEST(Object3DTest, AFileRefusedAfterItsRecordsLeavesNoDanglingParent) {
    auto parent = std::make_unique<Object3D>();
    auto child = std::make_unique<Object3D>();
    auto data = std::make_unique<AnimationData>();
    child->link(parent.get());
    data->objects = {child.get()};
    PersistentObjectList list;
    list.add(std::move(parent));  // destroyed first when the load is given up
    list.add(std::move(child));
    list.add(std::move(data));
    std::string bytes = save(list);
    bytes.replace(bytes.size() - 4, 4, test::le({99}));  // the animated object's id: no such record
    EXPECT_THROW(load(bytes), ObjectListError);
}

TEST(Object3DTest, ClonedSubtreePointsIntoItself) {
    Object3D parent, child;
    parent.name = Symbol("root");
    child.link(&parent);
    {
        Object3D unresolved(parent);  // destroyed before remapping: the source keeps its child
    }
    EXPECT_EQ(child.parent(), &parent);

    // Each clone is linked to nothing until resolve_references maps source pointers to their
    // copies. The sources keep their own links.
    std::unique_ptr<PersistentObject> parent_copy = parent.clone();
    std::unique_ptr<PersistentObject> child_copy = child.clone();
    CloneMapping mapping;
    mapping.add(&parent, parent_copy.get());
    mapping.add(&child, child_copy.get());
    parent_copy->resolve_references(mapping);
    child_copy->resolve_references(mapping);
    auto& copied_parent = dynamic_cast<Object3D&>(*parent_copy);
    auto& copied_child = dynamic_cast<Object3D&>(*child_copy);
    EXPECT_EQ(copied_parent.name, parent.name);
    EXPECT_EQ(copied_parent.children(), (std::vector<Object3D*>{&copied_child}));
    EXPECT_EQ(copied_child.parent(), &copied_parent);
    EXPECT_EQ(parent.children(), (std::vector<Object3D*>{&child}));
    // The copied child carries exactly one controller slot.
    EXPECT_EQ(copied_child.controller_slots.slots.size(), 1u);
}

// A copy is destroyed after its source's children, before or after a remapping that
// failed halfway: it must not reach the children it never took.
TEST(Object3DTest, ACopyOutlivesItsSourcesChildren) {
    // Each case either skips remapping or remaps with the second child missing from the mapping.
    struct Case {
        const char* what;
        bool remap;
    };
    for (const Case& c : {Case{"never remapped", false}, Case{"remapping stopped at a child without copy", true}}) {
        SCOPED_TRACE(c.what);
        auto parent = std::make_unique<Object3D>();
        auto first = std::make_unique<Object3D>();
        auto second = std::make_unique<Object3D>();
        first->link(parent.get());
        second->link(parent.get());
        std::unique_ptr<PersistentObject> copy = parent->clone();
        std::unique_ptr<PersistentObject> first_copy = first->clone();
        if (c.remap) {
            CloneMapping mapping;
            mapping.add(first.get(), first_copy.get());  // the second child has no copy
            // The failed remap leaves the copy with no children and the first child's copy with no
            // parent.
            EXPECT_THROW(copy->resolve_references(mapping), ErrorWithCStack);
            EXPECT_TRUE(dynamic_cast<Object3D&>(*copy).children().empty());
            EXPECT_EQ(dynamic_cast<Object3D&>(*first_copy).parent(), nullptr);
        }
        // The source children die before the copy, so destroying the copy must not reach them, and
        // the source parent's list ends empty.
        first.reset();
        second.reset();
        copy.reset();
        EXPECT_EQ(dynamic_cast<Object3D&>(*first_copy).parent(), nullptr);
        EXPECT_TRUE(parent->children().empty());
    }
}

TEST(Object3DTest, RenderStateQueueAndRenderCopy) {
    {
        // Within this context, with the queue enabled, a non-immediate object's update is queued
        // with transform_changed while its render copy keeps its old identity value. An immediate
        // object copies at once, so its render counter matches its change counter.
        RenderContext context(true);
        RenderStateQueue queue(true);
        Object3D queued, immediate;
        immediate.immediate = true;
        queued.local_transform = translation(1, 0, 0);
        immediate.local_transform = translation(2, 0, 0);
        queued.update_world_transform();
        immediate.update_world_transform();
        ASSERT_EQ(queue.pending.size(), 1u);
        EXPECT_EQ(queue.pending[0].object, &queued);
        EXPECT_EQ(queue.pending[0].flags, Object3D::transform_changed);
        EXPECT_EQ(queued.render_transform(), Matrix4::identity());  // the copy waits
        EXPECT_EQ(immediate.render_transform(), translation(2, 0, 0));
        EXPECT_EQ(immediate.render_counter(), immediate.change_counter);
        // With the queue disabled, a further update bumps change_counter without the render copy
        // following.
        queue.enabled = false;
        immediate.update_world_transform();
        EXPECT_NE(immediate.render_counter(), immediate.change_counter);
    }
    RenderStateQueue queue(true);
    {
        // Outside a RenderContext, render_transform is the world transform itself, yet the update
        // is still queued.
        Object3D single;
        single.update_world_transform();
        EXPECT_EQ(&single.render_transform(), &single.world_transform);
        EXPECT_EQ(queue.pending.size(), 1u);
    }
    EXPECT_TRUE(queue.pending.empty());  // a dead object leaves the queue
}

}  // namespace
}  // namespace ost
