/*
 * Drives an object's rotation so that one of its axes lies along the line to a target, with a
 * second axis steered by an up direction. evaluate and evaluate_matrix both build their result
 * with look_at_matrix, and they leave the output untouched while the target or the controlled
 * object is unset. The target, controlled and up objects are held as references. clone copies the
 * pointers and resolve_references swaps them for their clones. load and save exchange them as
 * reference indices after the flags, in one fixed order that both must keep.
 */
#include "ostrelx/scene/look_at_controller.h"

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/object3d.h"

namespace ost {

namespace {

constexpr float shortest_length = 0.0001f;

// The unit vector of v, or zero when v is shorter than 0.0001.
Vector3 unit_or_zero(const Vector3& v) {
    float len = length(v);
    return len < shortest_length ? Vector3{} : v / len;
}

void set_row(Matrix4& m, int row, const Vector3& v) {
    m.at(row, 0) = v.x;
    m.at(row, 1) = v.y;
    m.at(row, 2) = v.z;
}

}  // namespace

std::unique_ptr<PersistentObject> LookAtConstrRotationController::clone() const {
    auto copy = std::make_unique<LookAtConstrRotationController>();
    copy->name = name;
    copy->flags = flags;
    copy->target = target;
    copy->controlled = controlled;
    copy->up_object = up_object;
    return copy;
}

void LookAtConstrRotationController::collect_references(SaveSet& set) {
    collect_object(set, target);
    collect_object(set, controlled);
    collect_object(set, up_object);
}

void LookAtConstrRotationController::resolve_references(CloneMapping& mapping) {
    target = clone_lookup(mapping, target);
    controlled = clone_lookup(mapping, controlled);
    up_object = clone_lookup(mapping, up_object);
}

void LookAtConstrRotationController::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    flags = read_u32(archive);
    patch_reference(references, read_u32(archive), &target);
    patch_reference(references, read_u32(archive), &controlled);
    patch_reference(references, read_u32(archive), &up_object);
}

void LookAtConstrRotationController::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    write_u32(archive, flags);
    write_u32(archive, references.reference_index(target, false));
    write_u32(archive, references.reference_index(controlled, false));
    write_u32(archive, references.reference_index(up_object, false));
}

// The up object is listed only when it is set, and the controlled object is not listed.
void LookAtConstrRotationController::collect_objects(std::vector<Object3D*>& out) {
    out.push_back(target);
    if (up_object != nullptr) out.push_back(up_object);
}

void LookAtConstrRotationController::evaluate(const float&, GQuat& out) {
    if (target == nullptr || controlled == nullptr) return;
    out = GQuat::from_matrix(look_at_matrix());
}

void LookAtConstrRotationController::evaluate_matrix(const float&, Matrix4& out) {
    if (target == nullptr || controlled == nullptr) return;
    out = look_at_matrix();
}

Matrix4 LookAtConstrRotationController::look_at_matrix() const {
    Matrix4 m;
    const Object3D* parent = controlled->parent();
    // Without a parent the world transform is the identity, so the local position is already the
    // world position.
    const Matrix4& p = parent != nullptr ? parent->world_transform : Matrix4::identity();

    Vector3 position = transform_point(controlled->local_position(), p);
    // d runs from the target to the controlled object, so the plain look direction -d points at
    // the target; the from_target flag keeps d, which points away from it.
    Vector3 d = unit_or_zero(position - target->world_transform.translation());
    Vector3 look = (flags & from_target) != 0 ? d : -d;

    Vector3 up;
    std::uint32_t up_row = flags & up_vector_mask;
    // An up row of 3 or more leaves up at zero, so the third row comes out zero and the identity
    // fallback below is taken.
    if (up_row < 3) {
        if (up_object != nullptr)
            up = up_object->world_transform.row(static_cast<int>(up_row));
        else
            up = Matrix4::identity().row(static_cast<int>(up_row));
    }

    // Each two-bit field selects an axis; a look axis of 3 sets no row at all.
    const std::uint32_t look_axis = (flags >> look_axis_shift) & 3u;
    const std::uint32_t up_choice = (flags >> up_axis_shift) & 3u;
    const bool negate = (flags & negate_up) != 0;
    // The third row is the normalised cross product of the look and up directions in
    // the order that makes the up row (computed next) the part of `up` orthogonal to
    // the look direction; the up row then keeps the frame right-handed.
    auto third = [&](bool look_first) {
        return unit_or_zero(look_first != negate ? cross(look, up) : cross(up, look));
    };
    // For look axis 0 with Y up, look (1, 0, 0), up (0, 1, 0) and no negation, row 2 is
    // cross(look, up) = (0, 0, 1) and row 1 is cross(row 2, row 0) = (0, 1, 0), which is the
    // identity rotation. Negation swaps the cross order and turns both of those rows over.
    switch (look_axis) {
        case 0:
            set_row(m, 0, look);
            if (up_choice == 2) {  // up is Z
                set_row(m, 1, third(false));
                set_row(m, 2, cross(m.row(0), m.row(1)));
            } else {  // up is Y
                set_row(m, 2, third(true));
                set_row(m, 1, cross(m.row(2), m.row(0)));
            }
            break;
        case 1:
            set_row(m, 1, look);
            if (up_choice != 0) {  // up is Z
                set_row(m, 0, third(true));
                set_row(m, 2, cross(m.row(0), m.row(1)));
            } else {  // up is X
                set_row(m, 2, third(false));
                set_row(m, 0, cross(m.row(1), m.row(2)));
            }
            break;
        case 2:
            set_row(m, 2, look);
            if (up_choice != 0) {  // up is Y
                set_row(m, 0, third(false));
                set_row(m, 1, cross(m.row(2), m.row(0)));
            } else {  // up is X
                set_row(m, 1, third(true));
                set_row(m, 0, cross(m.row(1), m.row(2)));
            }
            break;
        default: break;
    }
    // A zero row means the controlled object sits on the target or up runs along the look
    // direction, and the whole matrix then falls back to the identity.
    for (int row = 0; row < 3; ++row)
        if (dot(m.row(row), m.row(row)) == 0.0f) {
            m = Matrix4::identity();
            break;
        }
    // Multiplying by the inverse of the parent's world transform turns the world-space frame into
    // one relative to the parent.
    if (parent != nullptr) m = affine_multiply(m, inverted(p));
    return m;
}

}  // namespace ost
