/*
 * Solves a three-bone inverse-kinematics chain and feeds the result to bone rotation controllers.
 * IKChainTarget holds the bones, a goal and a plane object. The first solve measures bone lengths
 * and rest frames, and later solves reuse them. bone_matrix runs at most one solve per frame stamp
 * and returns the cached matrix for the requested bone. IKChainRotationController is bound to one
 * bone and one chain, and turns that bone's matrix into a rotation. Both classes save and load
 * their object references through the archive reference map.
 */
#include "ostrelx/scene/ik_chain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/object3d.h"

namespace ost {

namespace {

constexpr float pi = 3.1415927f;
constexpr float two_pi = 6.2831855f;
constexpr float rest_tolerance = 0.0001f;
const Vector3 x_axis{1, 0, 0};
const Vector3 z_axis{0, 0, 1};

bool near_zero(float v) { return v > -rest_tolerance && v < rest_tolerance; }

Matrix4 without_translation(Matrix4 m) {
    m.at(3, 0) = m.at(3, 1) = m.at(3, 2) = 0.0f;
    return m;
}

}  // namespace

// Law of cosines over the triangle of bones l1 and l2 and the root-to-goal distance d. For
// example, l1=3, l2=4, d=5 gives root=acos(0.6)≈0.927 and joint=acos(0)=π/2.
IKChainAngles ik_chain_angles(float l1, float l2, float d) {
    // Without a distance or a second bone the cosines would divide by zero.
    if (2.0f * d * l1 < 1e-6f || 2.0f * l1 * l2 < 1e-6f) return {0.0f, two_pi};
    // Cosine of the angle at the root between the reach direction and the first bone.
    float c = (l1 * l1 + d * d - l2 * l2) / (2.0f * d * l1);
    // c ≥ 1 means the goal is out of reach or closer than l1−l2. The arm is then laid straight
    // along the reach, with the joint at π.
    if (c >= 1.0f) return {0.0f, pi};
    // Below −1 the triangle cannot close on the other side, so the chain is folded fully.
    if (c < -1.0f) return {0.0f, 0.0f};
    // Rounding can push the cosine just outside [-1, 1].
    float joint_cosine = std::clamp((l2 * l2 + l1 * l1 - d * d) / (2.0f * l1 * l2), -1.0f, 1.0f);
    return {std::acos(c), std::acos(joint_cosine)};
}

// Adds every bone, the goal and the plane object to the save set, so the objects this chain points
// at are written with it.
void IKChainTarget::collect_references(SaveSet& set) {
    for (Object3D* bone : bones) collect_object(set, bone);
    collect_object(set, goal);
    collect_object(set, plane_object);
}

// Repoints bones, goal and plane object at their clones through the mapping.
void IKChainTarget::resolve_references(CloneMapping& mapping) {
    for (Object3D*& bone : bones) bone = clone_lookup(mapping, bone);
    goal = clone_lookup(mapping, goal);
    plane_object = clone_lookup(mapping, plane_object);
}

// Reads the fields in the order save writes them: the bone count, the bone references, the goal,
// the plane object and the swivel angle.
void IKChainTarget::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    std::uint32_t count = read_u32(archive);
    if (count > max_bones)
        throw std::range_error("IK chain of " + std::to_string(count) + " bones in " + archive.name() +
                               ": IKChainTarget only handles up to three bones!");
    // bone_matrices is kept the same size as bones, because bone_matrix indexes it by the bone's
    // position.
    bones.assign(count, nullptr);
    bone_matrices.assign(count, Matrix4::identity());
    for (Object3D*& bone : bones) patch_reference(references, read_u32(archive), &bone);
    patch_reference(references, read_u32(archive), &goal);
    patch_reference(references, read_u32(archive), &plane_object);
    swivel_angle = read_f32(archive);
    // Clearing lengths makes the next solve measure bones and rest frames again. A stamp of -1
    // forces that solve on the first bone_matrix call.
    lengths.clear();
    rest_frames.clear();
    total_length = 0.0f;
    solve_stamp = -1;
}

void IKChainTarget::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    write_u32(archive, static_cast<std::uint32_t>(bones.size()));
    // A reference index is written for every bone, including null ones, so load reads back the
    // same count of references.
    for (const Object3D* bone : bones) write_u32(archive, references.reference_index(bone, false));
    write_u32(archive, references.reference_index(goal, false));
    write_u32(archive, references.reference_index(plane_object, false));
    write_f32(archive, swivel_angle);
}

void IKChainTarget::add_bone(Object3D* bone) {
    // A new bone gets an identity matrix, so bone_matrices stays parallel to bones.
    if (bones.size() >= max_bones) throw ErrorWithCStack("IKChainTarget only handles up to three bones!");
    bones.push_back(bone);
    bone_matrices.push_back(Matrix4::identity());
}

Matrix4& IKChainTarget::bone_matrix(const Object3D* bone) {
    auto found = std::find(bones.begin(), bones.end(), bone);
    if (found == bones.end()) throw ErrorWithCStack("Bone not found in ik chain.");
    // The solve runs at most once per frame stamp. Later lookups in the same frame read the cached
    // matrices.
    auto stamp = static_cast<std::int32_t>(timer_frame_stamp());
    if (stamp != solve_stamp) {
        // Stamped first: a goal that hangs below a bone of its own chain brings that
        // bone up to date during the solve, and must read the matrices as they stand
        // instead of solving again without end.
        solve_stamp = stamp;
        try {
            solve_ik();
        } catch (...) {
            // Resetting the stamp lets the next call try the solve again instead of returning
            // matrices left over from the failed attempt.
            solve_stamp = -1;
            throw;
        }
    }
    return bone_matrices[static_cast<std::size_t>(found - bones.begin())];
}

// Measures each bone as the world-space distance from one bone origin to the next, and sums these
// into total_length. It then derives a rest frame for the root and the middle bone from their
// local offsets.
void IKChainTarget::derive_lengths_and_rest_frames() {
    total_length = 0.0f;
    for (std::size_t i = 1; i < max_bones; ++i) {
        float bone_length =
            length(bones[i]->world_transform.translation() - bones[i - 1]->world_transform.translation());
        lengths.push_back(bone_length);
        total_length += bone_length;
    }
    const Matrix4& middle = bones[1]->local_transform;
    Vector3 to_middle = middle.translation();
    Vector3 to_end = bones[2]->local_transform.translation();
    // When both the middle and end offsets lie on their parent's x axis, the bones already point
    // along x. The rest frames are then identity.
    if (near_zero(to_middle.y) && near_zero(to_middle.z) && near_zero(to_end.y) && near_zero(to_end.z)) {
        rest_frames.assign(2, Matrix4::identity());
        return;
    }
    // In the root bone's space.
    Vector3 d1 = normalized(to_middle);
    Vector3 d2 = normalized(transform_point(to_end, middle) - to_middle);
    // The cross product is normal to the plane the two bones span. Together with each bone
    // direction, it forms the frame that the quaternions are built from.
    Vector3 c = normalized(cross(d2, d1));
    // The directions are also expressed in the middle bone's own space, where the second rest
    // frame is built.
    Matrix4 f = inverted(middle);
    Vector3 d1_in_middle = transform_direction(d1, f);
    Vector3 d2_in_middle = transform_direction(d2, f);
    Vector3 c_in_middle = transform_direction(c, f);
    GQuat first = GQuat::from_two_frames(d1, c, x_axis, z_axis);
    first.normalize();
    GQuat second = GQuat::from_two_frames(d2_in_middle, c_in_middle, d1_in_middle, c_in_middle);
    second.normalize();
    rest_frames = {to_matrix(first), to_matrix(second)};
}

// Places the first bone by rotating the root-to-goal direction inside the plane through root, goal
// and plane object. It then bends the middle bone about that plane's normal.
void IKChainTarget::solve_ik() {
    // Refused before anything changes: the solver needs three bones, a goal and a plane.
    if (bones.size() != max_bones || std::count(bones.begin(), bones.end(), nullptr) != 0)
        throw ErrorWithCStack("IKChainTarget needs three bones to be solved.");
    if (goal == nullptr) throw ErrorWithCStack("IKChainTarget has no goal to reach for.");
    if (plane_object == nullptr)
        throw ErrorWithCStack("IK solver plane without plane target has not been implemented yet.");

    // Lengths and rest frames are derived on the first solve and after load only.
    if (lengths.empty()) derive_lengths_and_rest_frames();

    Object3D* root = bones[0];
    Object3D* parent = root->parent();
    // The goal's world transform is brought up to date when there is no parent, or when the goal
    // changed less recently than the root's parent.
    if (parent == nullptr || goal->change_counter < parent->change_counter) goal->update_hierarchy();
    // The root position is taken from its local transform composed with the parent's world
    // transform, rather than from its own world transform.
    Vector3 r = parent != nullptr ? affine_multiply(root->local_transform, parent->world_transform).translation()
                                  : root->local_transform.translation();

    Vector3 g = goal->world_transform.translation();
    Vector3 q = plane_object->world_transform.translation();
    Vector3 normal = normalized(cross(q - g, r - g));
    Vector3 reach = normalized(g - r);
    float distance = length(g - r);
    IKChainAngles angles = ik_chain_angles(lengths[0], lengths[1], distance);

    // The first bone's direction is the unit reach vector turned by the root angle about the plane
    // normal.
    Vector3 first_bone = rotate(GQuat::from_axis_angle(normal, angles.root), reach);
    // Only the parent's rotation is kept; its translation is zeroed. The bone matrix is then taken
    // out of the parent's rotated space.
    Matrix4 parent_rotation = parent != nullptr ? without_translation(parent->world_transform) : Matrix4::identity();
    Matrix4 parent_rotation_inverse = inverted(parent_rotation);

    Matrix4 turn = Matrix4::from_rotation_translation(GQuat::from_two_frames(x_axis, z_axis, first_bone, normal), {});
    bone_matrices[0] = affine_multiply(affine_multiply(rest_frames[0], turn), parent_rotation_inverse);
    // The inverse of the middle bone's accumulated rotation brings the world-space normal into the
    // middle bone's space, giving its hinge axis.
    Matrix4 into_middle =
        inverted(affine_multiply(affine_multiply(rest_frames[1], bone_matrices[0]), parent_rotation));
    Vector3 joint_axis = transform_direction(normal, into_middle);
    // The hinge is turned by joint−π, so a straight arm (joint=π) keeps only the rest frame. At
    // joint=π/2 it bends by −π/2.
    bone_matrices[1] = affine_multiply(to_matrix(GQuat::from_axis_angle(joint_axis, angles.joint - pi)), rest_frames[1]);
}

// The copy shares the same bone and chain pointers. resolve_references can later move them to
// clones.
std::unique_ptr<PersistentObject> IKChainRotationController::clone() const {
    auto copy = std::make_unique<IKChainRotationController>();
    copy->name = name;
    copy->bone = bone;
    copy->chain = chain;
    return copy;
}

void IKChainRotationController::collect_references(SaveSet& set) {
    collect_object(set, bone);
    collect_object(set, chain);
}

void IKChainRotationController::resolve_references(CloneMapping& mapping) {
    bone = clone_lookup(mapping, bone);
    chain = clone_lookup(mapping, chain);
}

void IKChainRotationController::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    patch_reference(references, read_u32(archive), &bone);
    patch_reference(references, read_u32(archive), &chain);
}

void IKChainRotationController::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    write_u32(archive, references.reference_index(bone, false));
    write_u32(archive, references.reference_index(chain, false));
}

// Reports the chain's goal and plane object, since the solve reads their world transforms.
void IKChainRotationController::collect_objects(std::vector<Object3D*>& out) {
    if (chain == nullptr) return;
    out.push_back(chain->goal);
    out.push_back(chain->plane_object);
}

// Time is ignored; the rotation comes from the chain's solved matrix for this bone. Without a bone
// or chain, out keeps its value.
void IKChainRotationController::evaluate(const float&, GQuat& out) {
    if (bone == nullptr || chain == nullptr) return;
    out = GQuat::from_scaled_matrix(chain->bone_matrix(bone));
}

// Builds a rotation-only matrix from evaluate's quaternion.
void IKChainRotationController::evaluate_matrix(const float& time, Matrix4& out) {
    if (bone == nullptr || chain == nullptr) return;
    GQuat q;
    evaluate(time, q);
    out = to_matrix(q);
}

}  // namespace ost
