#pragma once

#include <cstdint>
#include <vector>

#include "ostrelx/scene/controller.h"

// A two-bone inverse-kinematics chain that reaches for a goal object in the plane
// through a plane object, and the controllers that give each bone its rotation.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t ik_chain_target = 0x3D756E0C;
inline constexpr std::uint32_t ik_chain_rotation_controller = 0xF6C1EEF7;
}  // namespace type_ids

class IKChainTarget : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::ik_chain_target;
    static constexpr std::size_t max_bones = 3;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<IKChainTarget>(*this); }
    void collect_references(SaveSet& set) override;
    void resolve_references(CloneMapping& mapping) override;
    // After the name: the bone count and ids, the goal's and the plane object's ids,
    // the swivel angle. More than three bones are refused.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    virtual std::ostream& print(std::ostream& out) const { return out << "IKChainTarget"; }
    virtual std::uint32_t data_size() const { return 92; }

    // Appends a bone (root first) with an identity matrix; a fourth is refused.
    void add_bone(Object3D* bone);
    // The solved local rotation of a bone of the chain, solving first when the
    // timers' frame stamp moved on since the last solve.
    Matrix4& bone_matrix(const Object3D* bone);
    // Solves the chain towards the goal.
    void solve_ik();

    std::vector<Object3D*> bones;
    std::vector<float> lengths;
    std::vector<Matrix4> rest_frames;
    float total_length = 0.0f;
    Object3D* goal = nullptr;
    Object3D* plane_object = nullptr;
    float swivel_angle = 0.0f;
    std::int32_t solve_stamp = -1;
    std::vector<Matrix4> bone_matrices;

private:
    void derive_lengths_and_rest_frames();
};

// The angle at the root between the reach direction and the first bone, and the
// inner angle at the middle joint, for bone lengths l1, l2 and a goal at distance d.
// A goal out of reach gives a straight chain (0, pi); one the chain cannot fold
// close enough to gives (0, 0); a goal on the root, or a chain without length,
// gives (0, 2 pi).
struct IKChainAngles {
    float root = 0.0f;
    float joint = 0.0f;
};
IKChainAngles ik_chain_angles(float l1, float l2, float d);

class IKChainRotationController : public RotationController {
public:
    static constexpr std::uint32_t class_id = type_ids::ik_chain_rotation_controller;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || RotationController::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    std::unique_ptr<PersistentObject> clone() const override;
    void collect_references(SaveSet& set) override;
    void resolve_references(CloneMapping& mapping) override;
    // After the name: the bone's id, the chain's id.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Appends the chain's goal and plane object (also when null).
    void collect_objects(std::vector<Object3D*>& out) override;
    std::ostream& print(std::ostream& out) const override { return out << "IKChainRotationController"; }
    std::uint32_t data_size() const override { return 16; }

    // The bone's solved rotation; `out` is left alone without a bone or a chain.
    void evaluate(const float& time, GQuat& out) override;
    void evaluate_matrix(const float& time, Matrix4& out) override;

    Object3D* bone = nullptr;
    IKChainTarget* chain = nullptr;
};

}  // namespace ost
