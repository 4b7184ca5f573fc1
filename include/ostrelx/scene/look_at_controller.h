#pragma once

#include <cstdint>

#include "ostrelx/scene/controller.h"

// A rotation that turns an object towards a target, keeping one of its axes towards
// an up direction.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t look_at_constr_rotation_controller = 0x679D695B;
}

class LookAtConstrRotationController : public RotationController {
public:
    static constexpr std::uint32_t class_id = type_ids::look_at_constr_rotation_controller;

    // Bits of `flags`.
    static constexpr std::uint32_t up_vector_mask = 0x3;  // row 0, 1, 2 of the up object (or world axis); 3 none
    static constexpr int look_axis_shift = 2;             // 0 X, 1 Y, 2 Z, 3 none
    static constexpr std::uint32_t from_target = 0x10;    // the look axis points from the target
    static constexpr int up_axis_shift = 5;
    static constexpr std::uint32_t negate_up = 0x80;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || RotationController::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    std::unique_ptr<PersistentObject> clone() const override;
    void collect_references(SaveSet& set) override;
    void resolve_references(CloneMapping& mapping) override;
    // After the name: flags, then the ids of target, controlled and up object.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Appends the target (also when null) and the up object when there is one.
    void collect_objects(std::vector<Object3D*>& out) override;
    std::ostream& print(std::ostream& out) const override { return out << "LookAtConstrRotationController"; }
    std::uint32_t data_size() const override { return 24; }

    // Leaves `out` alone without a target or a controlled object.
    void evaluate(const float& time, GQuat& out) override;
    void evaluate_matrix(const float& time, Matrix4& out) override;

    // The rotation that turns the controlled object (in its parent's space).
    Matrix4 look_at_matrix() const;

    std::uint32_t flags = 0;
    Object3D* target = nullptr;
    Object3D* controlled = nullptr;
    Object3D* up_object = nullptr;
};

}  // namespace ost
