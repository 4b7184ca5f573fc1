/*
 * Object3D is a node in a parent-child transform hierarchy. Each node keeps a local transform and
 * derives its world transform from its parent's, stamping a change counter that its children
 * compare with their saved parent_stamp to know when to recompute. Links are kept both ways, in
 * parent_ and in the parent's children_, and link, unlink, the destructor and reference resolution
 * keep the two in step. Loading stores the parent in loaded_parent_, and link_to_parent applies it
 * later. Controllers change the local transform in apply_controllers, which update_hierarchy runs
 * from the root down.
 */
#include "ostrelx/scene/object3d.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/shader_parameters.h"

namespace ost {

namespace {

// A controller's position change counts only when some axis moves by more than this. A move of
// 0.005 on every axis is dropped.
constexpr float position_threshold = 0.01f;
// The tolerance passed to differs when comparing a new controller rotation with the last one.
constexpr float rotation_tolerance = 1e-5f;

Matrix4 read_matrix(Archive& archive) {
    Matrix4 m;
    read_value(archive, m);
    return m;
}

std::string name_text(Symbol name) { return name == Symbol() ? std::string() : name.text(); }

}  // namespace

Object3D::Object3D() { choose_render_pointers(); }

// The copy takes no parent and no children. The source's children are kept in source_children_,
// and resolve_references links their clones to it.
Object3D::Object3D(const Object3D& other)
    : Animatable(other),
      ScriptReference<Object3D>(other),
      RenderStateObject(),
      word(other.word),
      name_prefix(other.name_prefix),
      local_transform(other.local_transform),
      world_transform(other.world_transform),
      last_rotation(other.last_rotation),
      parent_stamp(other.parent_stamp),
      change_counter(other.change_counter),
      dirty(other.dirty),
      flag(other.flag),
      render_copy(other.render_copy),
      source_children_(other.children_) {
    // The render pointers must aim at this object's own fields, not the source's.
    choose_render_pointers();
}

Object3D::~Object3D() {
    unlink();
    // Children are detached, not destroyed; each becomes a root.
    for (Object3D* child : children_) child->parent_ = nullptr;
}

void Object3D::choose_render_pointers() {
    // Double-buffered rendering reads render_copy, which apply_render_state refreshes. Otherwise
    // rendering reads the live world transform and counter.
    if (RenderContext::is_double_buffered()) {
        render_transform_ref_ = &render_copy.transform;
        render_counter_ref_ = &render_copy.counter;
    } else {
        render_transform_ref_ = &world_transform;
        render_counter_ref_ = &change_counter;
    }
}

bool Object3D::is_kind_of(std::uint32_t id) const {
    return id == class_id || id == CanHaveWeakPointer::base_type_id || Animatable::is_kind_of(id);
}

void Object3D::collect_references(SaveSet& set) {
    Animatable::collect_references(set);
    for (Object3D* child : children_) collect_object(set, child);
}

void Object3D::resolve_references(CloneMapping& mapping) {
    Animatable::resolve_references(mapping);
    // Every copy is looked up before any is linked, so a missing one leaves no object
    // half linked.
    std::vector<Object3D*> copies;
    // source_children_ is emptied after one use, so a second resolve relinks nothing.
    copies.reserve(source_children_.size());
    for (Object3D* source : source_children_) copies.push_back(clone_lookup(mapping, source));
    source_children_.clear();
    for (Object3D* copy : copies) {
        // A child with no clone is skipped. A clone under another parent is moved under this
        // object, so it is never listed twice.
        if (copy == nullptr || copy->parent_ == this) continue;
        if (copy->parent_ != nullptr) std::erase(copy->parent_->children_, copy);
        copy->parent_ = this;
        children_.push_back(copy);
    }
}

void Object3D::save(Archive& archive, ReferenceMap& references) const {
    Animatable::save(archive, references);
    // The pivot is always written as identity, and load rejects any other value.
    write_value(archive, Matrix4::identity());  // the pivot
    write_value(archive, local_transform);
    // The translation is written a second time; load reads it back over the matrix's own
    // translation.
    write_value(archive, local_transform.translation());
    // An empty string keeps the record layout; load reads it and drops it.
    archive.write_string("");
    write_u32(archive, references.reference_index(parent_, false));
}

void Object3D::load(Archive& archive, ReferenceMap& references) {
    Animatable::load(archive, references);
    if (read_matrix(archive) != Matrix4::identity())
        throw std::runtime_error("Non-identity pivot in object " + name_text(name));
    local_transform = read_matrix(archive);
    Vector3 position;
    read_value(archive, position);
    local_transform.set_translation(position);
    std::string unused;
    read_terminated_string(archive, unused);
    // The parent is only recorded here. link_to_parent applies it once every object exists.
    patch_reference(references, read_u32(archive), &loaded_parent_);
}

void Object3D::refuse_parent_loops(std::span<Object3D* const> objects) {
    // Objects on the walk in progress, and objects known to lead to a top.
    enum class Seen { on_this_walk, leads_to_top };
    std::unordered_map<const Object3D*, Seen> seen;
    seen.reserve(objects.size());
    std::vector<const Object3D*> walk;
    for (const Object3D* start : objects) {
        walk.clear();
        // Walks each chain upward until it reaches a top or a node already seen. Every node is
        // marked once overall, so the check is linear in the number of nodes. For the chain A, B,
        // A, the walk meets A while A is still on_this_walk, and throws.
        for (const Object3D* at = start; at != nullptr; at = at->parent_to_be()) {
            auto [entry, fresh] = seen.try_emplace(at, Seen::on_this_walk);
            if (!fresh) {
                if (entry->second == Seen::on_this_walk)
                    throw ErrorWithCStack("[Object3D] The parents of " + name_text(at->name) + " form a loop");
                break;
            }
            walk.push_back(at);
        }
        // A walk that ends cleanly marks all its nodes, so later walks stop as soon as they reach
        // any of them.
        for (const Object3D* passed : walk) seen[passed] = Seen::leads_to_top;
    }
}

void Object3D::link_to_parent() {
    if (loaded_parent_ != nullptr) {
        // loaded_parent_ is cleared, so calling this again does not add the object to the parent's
        // children twice.
        parent_ = std::exchange(loaded_parent_, nullptr);
        parent_->children_.push_back(this);
    }
    update_world_transform();
}

void Object3D::link(Object3D* parent) {
    // Linking an object under itself detaches it instead.
    if (parent == this) parent = nullptr;
    // Only an object with children has a subtree to look for the parent in; skipping
    // the walk up for the others keeps linking a deep chain top down linear.
    if (!children_.empty()) {
        for (const Object3D* above = parent; above != nullptr; above = above->parent_)
            if (above == this)
                throw ErrorWithCStack("[Object3D] Cannot link " + name_text(name) + " under " +
                                      name_text(parent->name) + ", which lies inside its own subtree");
    }
    // Leaving the old parent first keeps the object in at most one children list.
    if (parent_ != nullptr) unlink();
    if (parent != nullptr) parent->children_.push_back(this);
    parent_ = parent;
    // The world transform is not recomputed here. It updates on the next controller pass or setter
    // that checks dirty.
    dirty = true;
}

void Object3D::unlink() {
    if (parent_ != nullptr) {
        std::erase(parent_->children_, this);
        parent_ = nullptr;
    }
    // Marked dirty even with no parent, so the next update recomputes the world transform from the
    // local one.
    dirty = true;
}

Object3D* Object3D::root() {
    Object3D* top = this;
    while (top->parent_ != nullptr) top = top->parent_;
    return top;
}

void Object3D::update_hierarchy() {
    // Kept off the call stack: a chain of any depth is brought up to date.
    std::vector<Object3D*> chain;
    for (Object3D* object = this; object != nullptr; object = object->parent_) chain.push_back(object);
    // Root first, so each object sees its parent's updated counter and world transform.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->apply_controllers();
}

void Object3D::update_world_transform() {
    if (parent_ != nullptr) {
        // The local transform is applied before the parent's world transform. parent_stamp records
        // which parent state this result came from.
        world_transform = affine_multiply(local_transform, parent_->world_transform);
        parent_stamp = parent_->change_counter;
    } else {
        world_transform = local_transform;
    }
    ++change_counter;
    dirty = false;
    // Tells the render state queue, which later calls apply_render_state with transform_changed.
    RenderStateQueue::notify(this, transform_changed);
}

void Object3D::apply_controllers() {
    if (controller_slots.is_active(position_slot)) {
        Vector3 current = local_transform.translation();
        Vector3 moved = current;
        controller_slots.evaluate_slot(position_slot, moved);
        Vector3 change = moved - current;
        if (std::fabs(change.x) > position_threshold || std::fabs(change.y) > position_threshold ||
            std::fabs(change.z) > position_threshold) {
            local_transform.set_translation(moved);
            dirty = true;
        }
    }
    if (controller_slots.is_active(rotation_slot)) {
        // The controller starts from the last rotation it set, not from the matrix.
        GQuat turned = last_rotation;
        controller_slots.evaluate_slot(rotation_slot, turned);
        if (differs(turned, last_rotation, rotation_tolerance)) {
            last_rotation = turned;
            Vector3 position = local_transform.translation();
            // The upper rows of the local transform are rebuilt from the quaternion alone; only
            // the translation is kept.
            local_transform = to_matrix(turned);
            local_transform.set_translation(position);
            // A rotation change updates the world transform at once and returns; any position
            // change already written is included.
            update_world_transform();
            return;
        }
    }
    // Recomputes only if something marked the object dirty or the parent's counter moved since the
    // last update.
    if (!dirty && (parent_ == nullptr || parent_->change_counter == parent_stamp)) return;
    update_world_transform();
}

void Object3D::collect_controller_objects(std::vector<Object3D*>& out) {
    Animatable::collect_controller_objects(out);
    // The parent is listed as well, since this object's world transform depends on it.
    if (parent_ != nullptr) out.push_back(parent_);
}

const BoundingVolume& Object3D::bounding_volume() const {
    // A plain object has an empty volume whose flags are zero, so the inside tests below count
    // every point as inside.
    static const BoundingVolume none{};
    return none;
}

void Object3D::apply_render_state(std::uint32_t flags) {
    if ((flags & transform_changed) == 0) return;
    // Copies the live transform into the render copy only when the transform changed.
    render_copy.transform = world_transform;
    render_copy.counter = change_counter;
}

void Object3D::set_local_position(const Vector3& p) {
    // Row 3 holds the translation, so this writes only the position and leaves the rotation rows
    // alone.
    local_transform.at(3, 0) = p.x;
    local_transform.at(3, 1) = p.y;
    local_transform.at(3, 2) = p.z;
    dirty = true;
}

GQuat Object3D::local_rotation() const { return GQuat::from_scaled_matrix(local_transform); }

GQuat Object3D::rotation() const { return GQuat::from_scaled_matrix(world_transform); }

void Object3D::set_local_rotation(const GQuat& q) {
    Matrix4 r = to_matrix(q);
    // Rows 0 to 2 are replaced in all four columns, and the (3,3) entry as well; row 3's
    // translation is kept.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) local_transform.at(row, column) = r.at(row, column);
    local_transform.at(3, 3) = r.at(3, 3);
    dirty = true;
}

void Object3D::set_world_transform(const Matrix4& m) {
    // Requires a current world transform. Since world is local times parent world, m times the
    // inverse world times local gives the local transform whose world result is m.
    if (parent_ != nullptr)
        local_transform = affine_multiply(affine_multiply(m, inverted(world_transform)), local_transform);
    else
        local_transform = m;
    dirty = true;
}

void Object3D::set_position(const Vector3& p) {
    // A dirty object is updated first, so set_world_transform works from a current world
    // transform.
    if (dirty) update_world_transform();
    Matrix4 m = world_transform;
    m.set_translation(p);
    set_world_transform(m);
}

void Object3D::set_rotation(const GQuat& q) {
    if (dirty) update_world_transform();
    Matrix4 m = to_matrix(q);
    m.set_translation(world_transform.translation());
    set_world_transform(m);
}

namespace {

bool inside_box(const BoundingVolume& v, const Vector3& q) {
    // A box not flagged valid does not restrict; every point counts as inside it.
    if ((v.flags & BoundingVolume::box_valid) == 0) return true;
    return v.min[0] <= q.x && q.x <= v.max[0] && v.min[1] <= q.y && q.y <= v.max[1] && v.min[2] <= q.z &&
           q.z <= v.max[2];
}

bool inside_sphere(const BoundingVolume& v, const Vector3& q) {
    if ((v.flags & BoundingVolume::sphere_valid) == 0) return true;
    // The sphere is centred at the local origin; the point has already been moved into local
    // space.
    return dot(q, q) <= v.radius * v.radius;
}

}  // namespace

bool Object3D::inside_bounding_volume(const Vector3& p) const {
    // The world point is moved into local space before both tests.
    Vector3 q = transform_point(p, inverted(world_transform));
    return inside_sphere(bounding_volume(), q) && inside_box(bounding_volume(), q);
}

bool Object3D::inside_oobb(const Vector3& p) const {
    return inside_box(bounding_volume(), transform_point(p, inverted(world_transform)));
}

bool Object3D::inside_bounding_sphere(const Vector3& p) const {
    return inside_sphere(bounding_volume(), transform_point(p, inverted(world_transform)));
}

OOBB Object3D::world_oobb() const {
    const BoundingVolume& volume = bounding_volume();
    // The box is the volume's local min and max corners placed by the world transform.
    return OOBB::from_box(world_transform, volume.min, volume.max);
}

float Object3D::distance_to_bounding_volume(const Vector3& p) const { return world_oobb().distance(p); }

std::string Object3D::script_name() const { return name_text(name); }

void Object3D::print_tree() {
    std::vector<Object3D*> pending(children_.rbegin(), children_.rend());
    while (!pending.empty()) {
        Object3D* object = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), object->children_.rbegin(), object->children_.rend());
    }
}

}  // namespace ost
