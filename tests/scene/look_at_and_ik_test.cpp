/*
 * Tests the look-at rotation controller and the two-bone IK chain. look_at_matrix builds a
 * rotation from the controlled object, its target and an optional up object, and falls back to the
 * identity or the parent's inverse in degenerate cases; evaluate leaves its output alone when
 * there is no target. An IKChainTarget holds three linked bones, a goal and a plane object, solves
 * the angles through ik_chain_angles, and hands per-bone matrices to IKChainRotationController,
 * which keeps one solution per frame. The last tests cover the saved reference indices, the load
 * checks and the remapping of references after a clone.
 */
#include <gtest/gtest.h>

#include "object_list_bytes.h"
#include "ostrelx/scene/ik_chain.h"
#include "ostrelx/scene/look_at_controller.h"
#include "ostrelx/scene/object3d.h"
#include "vector_checks.h"

namespace ost {
namespace {

using test::le;
using test::load;
using test::payload_of;
using test::save;

using test::expect_near;

// Controllers read world transforms, so a local move must be followed by an update before any
// controller sees it.
void place(Object3D& object, const Vector3& at) {
    object.set_local_position(at);
    object.update_world_transform();
}

// As the first test shows, this flag set makes local Z the look axis and Y the up axis.
constexpr std::uint32_t look_z_up_y = (2u << 2) | (1u << 5) | 1u;

TEST(LookAtTest, TurnsTheLookAxisTowardsTheTargetWithTheUpAxisUp) {
    Object3D controlled, target;
    place(target, {5, 0, 0});
    LookAtConstrRotationController look;
    look.flags = look_z_up_y;
    look.target = &target;
    look.controlled = &controlled;
    Matrix4 m = look.look_at_matrix();
    // The target lies on +X, so the Z look axis is turned onto +X while Y stays up.
    expect_near(transform_direction({0, 0, 1}, m), {1, 0, 0});
    expect_near(transform_direction({0, 1, 0}, m), {0, 1, 0});

    look.flags |= LookAtConstrRotationController::from_target;  // look away
    expect_near(transform_direction({0, 0, 1}, look.look_at_matrix()), {-1, 0, 0});
    look.flags = look_z_up_y | LookAtConstrRotationController::negate_up;
    expect_near(transform_direction({0, 1, 0}, look.look_at_matrix()), {0, -1, 0});

    Object3D up;
    // A quarter turn about X carries the up object's Y onto world Z, and the look matrix follows
    // that axis instead of world Y.
    up.set_local_rotation(GQuat::from_axis_angle({1, 0, 0}, 1.5707964f));  // its Y is world Z
    up.update_world_transform();
    look.flags = look_z_up_y;
    look.up_object = &up;
    expect_near(transform_direction({0, 1, 0}, look.look_at_matrix()), {0, 0, 1});
}

TEST(LookAtTest, DegenerateCasesGiveTheIdentityOrTheParentInverse) {
    Object3D parent, controlled, target;
    place(target, {0, 0, 0});
    LookAtConstrRotationController look;
    look.flags = look_z_up_y;
    look.target = &target;
    look.controlled = &controlled;
    EXPECT_EQ(look.look_at_matrix(), Matrix4::identity());  // target on the object: no look direction
    // This flag value selects no look axis, so even a valid target direction gives the identity.
    look.flags = 3u << 2;
    place(target, {0, 0, 4});
    EXPECT_EQ(look.look_at_matrix(), Matrix4::identity());  // no look axis

    place(parent, {1, 2, 3});
    controlled.link(&parent);
    controlled.update_world_transform();
    // Under a parent at (1, 2, 3), the fallback is the parent's inverse, whose translation is (-1,
    // -2, -3).
    expect_near(look.look_at_matrix().translation(), {-1, -2, -3});

    GQuat untouched{0.1f, 0.2f, 0.3f, 0.4f};
    GQuat out = untouched;
    // Without a target, both evaluate forms leave the value passed in as it was.
    look.target = nullptr;
    look.evaluate(0.0f, out);
    EXPECT_EQ(out, untouched);
    Matrix4 matrix_out = to_matrix(untouched);
    look.evaluate_matrix(0.0f, matrix_out);
    EXPECT_EQ(matrix_out, to_matrix(untouched));
}

// A chain of bones of lengths l1 and l2 along X from the origin, its goal and its
// plane object.
struct Chain {
    Object3D root, middle, end, goal, plane;
    IKChainTarget target;

    // Bones are linked before their offsets are set, and transforms are updated root first so each
    // child sees its parent's world transform; the plane object sits at (0, 5, 0), in the XY plane
    // where the bends in these tests happen.
    Chain(float l1, float l2) {
        middle.link(&root);
        end.link(&middle);
        middle.set_local_position({l1, 0, 0});
        end.set_local_position({l2, 0, 0});
        for (Object3D* bone : {&root, &middle, &end}) bone->update_world_transform();
        for (Object3D* bone : {&root, &middle, &end}) target.add_bone(bone);
        target.goal = &goal;
        target.plane_object = &plane;
        place(plane, {0, 5, 0});
    }
};

TEST(IKChainTest, AnglesAtTheEdges) {
    // The reach is 1 + 1 = 2 and the goal is 3 away, so the chain lies straight: no root angle and
    // a joint angle of pi.
    IKChainAngles straight = ik_chain_angles(1, 1, 3);
    EXPECT_EQ(straight.root, 0.0f);
    EXPECT_EQ(straight.joint, 3.1415927f);
    // A goal 0.5 away is closer than |1 - 2| = 1, so the joint folds to zero.
    IKChainAngles folded = ik_chain_angles(1, 2, 0.5f);
    EXPECT_EQ(folded.joint, 0.0f);
    // At distance zero the joint angle is 2 pi.
    IKChainAngles on_root = ik_chain_angles(1, 1, 0);
    EXPECT_EQ(on_root.root, 0.0f);
    EXPECT_EQ(on_root.joint, 6.2831855f);
    EXPECT_EQ(ik_chain_angles(1, 0, 1).joint, 6.2831855f);  // no second bone: no division by zero
}

TEST(IKChainTest, SolvedBonesReachTheGoal) {
    struct Case {
        float l1, l2;
        Vector3 goal;
        Vector3 first_direction;
        Vector3 second_direction;
    };
    // In the first case the bones point +Y then +X, so the end lands at (0, 1) + (1, 0) = (1, 1);
    // in the third they point +X then -X, folded back from a goal too close to reach.
    const Case cases[] = {
        {1, 1, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}},   // bent a quarter turn, the end on the goal
        {1, 1, {3, 0, 0}, {1, 0, 0}, {1, 0, 0}},   // out of reach: straight towards it
        {1, 2, {0.5f, 0, 0}, {1, 0, 0}, {-1, 0, 0}},  // too close: folded back
    };
    for (const Case& c : cases) {
        Chain chain(c.l1, c.l2);
        place(chain.goal, c.goal);
        Matrix4 first = chain.target.bone_matrix(&chain.root);
        Matrix4 second = chain.target.bone_matrix(&chain.middle);
        expect_near(transform_direction({1, 0, 0}, first), c.first_direction);
        // The second bone's matrix is relative to the first, so its direction is taken through
        // both matrices to reach world space.
        expect_near(transform_direction(transform_direction({1, 0, 0}, second), first), c.second_direction);
        // bone_matrix also records each bone length from the local offsets, and their sum.
        EXPECT_EQ(chain.target.lengths, (std::vector<float>{c.l1, c.l2}));
        EXPECT_EQ(chain.target.total_length, c.l1 + c.l2);
    }
}

TEST(IKChainTest, ControllerGivesTheBoneRotationAndSolvesOncePerFrame) {
    Chain chain(1, 1);
    place(chain.goal, {1, 1, 0});
    IKChainRotationController controller;
    controller.bone = &chain.root;
    controller.chain = &chain.target;
    GQuat q;
    controller.evaluate(0.0f, q);
    // The root rotation matches the first case: a quarter turn about Z.
    EXPECT_FALSE(differs(q, GQuat::from_axis_angle({0, 0, 1}, 1.5707964f), 1e-4f));
    // The time is the same as in the last evaluate, so the kept solution stands and the moved goal
    // is not read.
    place(chain.goal, {3, 0, 0});  // the same frame: the solution stands
    controller.evaluate(0.0f, q);
    EXPECT_FALSE(differs(q, GQuat::from_axis_angle({0, 0, 1}, 1.5707964f), 1e-4f));
    std::vector<Object3D*> read;
    controller.collect_objects(read);
    // collect_objects lists the objects the solve reads: the goal, then the plane object.
    EXPECT_EQ(read, (std::vector<Object3D*>{&chain.goal, &chain.plane}));
}

TEST(IKChainTest, GoalBelowItsOwnChainDoesNotSolveWithoutEnd) {
    Chain chain(1, 1);
    IKChainRotationController controller;
    controller.bone = &chain.root;
    controller.chain = &chain.target;
    chain.root.controller_slots.set_controller(Object3D::rotation_slot, &controller);
    chain.goal.link(&chain.end);  // bringing the goal up to date turns the root bone
    place(chain.goal, {0.5f, 0.5f, 0});
    GQuat q;
    controller.evaluate(0.0f, q);
    // solve_stamp staying at 0 shows that no solve was recorded for this call.
    EXPECT_EQ(chain.target.solve_stamp, 0);
}

TEST(IKChainTest, RefusesBadChains) {
    Chain chain(1, 1);
    Object3D stranger;
    auto message_of = [](auto&& action) {
        try {
            action();
        } catch (const ErrorWithCStack& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // A fourth bone is refused, since the chain already holds root, middle and end.
    EXPECT_EQ(message_of([&] { chain.target.add_bone(&stranger); }), "IKChainTarget only handles up to three bones!");
    EXPECT_EQ(message_of([&] { chain.target.bone_matrix(&stranger); }), "Bone not found in ik chain.");
    chain.target.plane_object = nullptr;
    EXPECT_EQ(message_of([&] { chain.target.bone_matrix(&chain.root); }),
              "IK solver plane without plane target has not been implemented yet.");
    EXPECT_TRUE(chain.target.lengths.empty());  // the chain is unchanged

    IKChainTarget two_bones;
    two_bones.add_bone(&chain.root);
    two_bones.add_bone(&chain.middle);
    two_bones.goal = &chain.goal;
    two_bones.plane_object = &chain.plane;
    // A chain of only two bones cannot be solved either.
    EXPECT_THROW(two_bones.bone_matrix(&chain.root), ErrorWithCStack);
}

TEST(IKChainTest, PayloadsRoundTripAndBoneCountsAreChecked) {
    auto root = std::make_unique<Object3D>();
    auto middle = std::make_unique<Object3D>();
    auto end = std::make_unique<Object3D>();
    auto goal = std::make_unique<Object3D>();
    auto chain = std::make_unique<IKChainTarget>();
    auto bone_controller = std::make_unique<IKChainRotationController>();
    auto look = std::make_unique<LookAtConstrRotationController>();
    chain->name = Symbol("arm.IKChainMainController");
    for (Object3D* bone : {root.get(), middle.get(), end.get()}) chain->add_bone(bone);
    chain->goal = goal.get();
    chain->swivel_angle = 0.5f;
    bone_controller->bone = middle.get();
    bone_controller->chain = chain.get();
    look->flags = look_z_up_y;
    look->target = goal.get();
    look->controlled = root.get();
    PersistentObjectList list;
    list.add(std::move(chain));
    list.add(std::move(bone_controller));
    list.add(std::move(look));
    // The list order gives chain 0, bone controller 1, look 2, root 3, middle 4, end 5 and goal 6;
    // the loop moves each unique_ptr in.
    for (auto* object : {&root, &middle, &end, &goal}) list.add(std::move(*object));

    std::string bytes = save(list);
    // References are saved as one-based list indices, with 0 for null: a count of 3 bones at 4, 5
    // and 6, the goal at 7, no plane object, then the swivel angle.
    EXPECT_EQ(payload_of(bytes, 0),
              std::string("arm.IKChainMainController\0", 26) + le({3, 4, 5, 6, 7, 0, test::bits(0.5f)}));
    // The bone controller names the middle bone as 5 and the chain as 1.
    EXPECT_EQ(payload_of(bytes, 1), std::string(1, '\0') + le({5, 1}));
    // The look controller saves its flags, the target goal as 7, the controlled root as 4, and 0
    // for no up object.
    EXPECT_EQ(payload_of(bytes, 2), std::string(1, '\0') + le({look_z_up_y, 7, 4, 0}));

    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<IKChainTarget&>(loaded[0]);
    EXPECT_EQ(back.bones.size(), 3u);
    EXPECT_EQ(back.bones[2], &loaded[5]);
    EXPECT_EQ(back.bone_matrices.size(), 3u);
    // After loading, solve_stamp is -1 and bone_matrices is sized to the bone count.
    EXPECT_EQ(back.solve_stamp, -1);
    EXPECT_EQ(save(loaded), bytes);

    std::string four_bones = bytes;
    // The bone count sits after the 12-byte list header, the 12-byte record header and the 26-byte
    // name; raising it to 4 must make the load fail.
    four_bones.replace(12 + 12 + 26, 4, le({4}));
    EXPECT_THROW(load(four_bones), ObjectListError);
}

TEST(IKChainTest, ClonedChainPointsIntoTheCopiedBones) {
    Chain chain(1, 1);
    std::unique_ptr<PersistentObject> copy = chain.target.clone();
    Object3D root_copy, middle_copy, end_copy, goal_copy, plane_copy;
    CloneMapping mapping;
    mapping.add(&chain.root, &root_copy);
    mapping.add(&chain.middle, &middle_copy);
    mapping.add(&chain.end, &end_copy);
    mapping.add(&chain.goal, &goal_copy);
    mapping.add(&chain.plane, &plane_copy);
    // Until resolve_references runs, the clone still points at the original objects; the mapping
    // swaps each one for its copy.
    copy->resolve_references(mapping);
    auto& copied = dynamic_cast<IKChainTarget&>(*copy);
    EXPECT_EQ(copied.bones, (std::vector<Object3D*>{&root_copy, &middle_copy, &end_copy}));
    EXPECT_EQ(copied.goal, &goal_copy);
    EXPECT_EQ(copied.plane_object, &plane_copy);
}

}  // namespace
}  // namespace ost
