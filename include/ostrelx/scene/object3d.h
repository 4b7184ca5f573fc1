#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/lua/class_binding.h"
#include "ostrelx/scene/animatable.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/oobb.h"
#include "ostrelx/scene/render_state.h"

// The node of the scene graph: a named, animated, saved object with a local
// transform, a parent and children, and the world transform derived from them.
// Slot 0 of its controllers moves it, slot 1 turns it. Lua sees it by reference.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t object3d = 0x0FFCD100;
}

class Object3D : public Animatable, public ScriptReference<Object3D>, public RenderStateObject {
public:
    static constexpr std::uint32_t class_id = type_ids::object3d;
    static constexpr std::string_view lua_class_name = "Object3D";
    static constexpr std::uint32_t lua_type_id = type_ids::object3d;
    static std::span<const LuaMethod> lua_methods();

    static constexpr int position_slot = 0;
    static constexpr int rotation_slot = 1;
    // What update_world_transform reports to the render-state queue.
    static constexpr std::uint32_t transform_changed = 2;

    Object3D();
    // A new object (to Lua too) with the other's slots and transforms and no parent.
    // It lists no children until resolve_references maps the other's children to
    // their copies.
    Object3D(const Object3D& other);
    Object3D& operator=(const Object3D&) = delete;
    // Leaves its parent; its children lose their parent.
    ~Object3D() override;

    // Both faces (persistent and script) accept the object's id, the bound-object id
    // and Animatable's ids.
    bool is_kind_of(std::uint32_t id) const override;
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<Object3D>(*this); }
    void collect_references(SaveSet& set) override;
    // Takes the copies of its source's children as its children. When one of them
    // has no copy it raises the mapping's error and takes none.
    void resolve_references(CloneMapping& mapping) override;
    // After Animatable's payload: an identity pivot, the local transform, the local
    // position, an empty string and the parent's id. A pivot that is not the identity
    // is refused.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After loading: joins the parent's children and computes the world transform.
    // The caller refuses parents that loop first (refuse_parent_loops).
    void link_to_parent() override;
    // Raises ErrorWithCStack when the parents the objects were loaded with (or have)
    // form a loop. Each object is passed once, however deep the hierarchy.
    static void refuse_parent_loops(std::span<Object3D* const> objects);

    void apply_controllers() override;
    void collect_controller_objects(std::vector<Object3D*>& out) override;
    // The object's volume in its own space; an Object3D has none (all zero).
    virtual const BoundingVolume& bounding_volume() const;

    void apply_render_state(std::uint32_t flags) override;

    // ---- hierarchy ----
    // Moves the object under `parent` (to the end of its children); itself or null
    // detaches it. A parent inside the object's own subtree is refused.
    void link(Object3D* parent);
    void unlink();
    Object3D* parent() const { return parent_; }
    const std::vector<Object3D*>& children() const { return children_; }
    Object3D* root();
    // Brings every ancestor up to date, top down, then this object.
    void update_hierarchy();

    // ---- transforms ----
    void update_world_transform();
    // Row 3 of the local transform.
    Vector3 local_position() const { return local_transform.translation(); }
    // Row 3 of the world transform as it stands, not brought up to date first.
    Vector3 position() const { return world_transform.translation(); }
    void set_local_position(const Vector3& p);
    GQuat local_rotation() const;
    GQuat rotation() const;
    void set_local_rotation(const GQuat& q);
    // Sets the local transform that makes the world transform `m`.
    void set_world_transform(const Matrix4& m);
    void set_position(const Vector3& p);
    void set_rotation(const GQuat& q);

    // ---- bounding queries (points in world space) ----
    bool inside_bounding_volume(const Vector3& p) const;
    bool inside_oobb(const Vector3& p) const;
    bool inside_bounding_sphere(const Vector3& p) const;
    OOBB world_oobb() const;
    float distance_to_bounding_volume(const Vector3& p) const;

    // What renderers read: the render copy while the render context keeps one,
    // else the world transform and its counter.
    const Matrix4& render_transform() const { return *render_transform_ref_; }
    std::uint32_t render_counter() const { return *render_counter_ref_; }

    std::uint32_t word = 0;
    // Put before the name of the resources made for the object (a model's atoms);
    // copied, never saved.
    Symbol name_prefix;
    Matrix4 local_transform;
    Matrix4 world_transform;
    GQuat last_rotation{-1e9f, -1e9f, -1e9f, -1e9f};
    std::uint32_t parent_stamp = 0;
    std::uint32_t change_counter = 0;
    bool dirty = true;
    bool flag = false;
    struct RenderCopy {
        Matrix4 transform;
        std::uint32_t counter = 0;
    } render_copy;

    // ---- script methods, beyond those above ----
    std::string script_name() const;
    void script_link(Object3D* parent) { link(parent); }
    // Walks the descendants depth-first; writes nothing.
    void print_tree();
    bool visibility() const { return false; }
    void set_visibility(bool) {}

private:
    void choose_render_pointers();
    // The parent an object will have once linked: its own, or the one it was loaded with.
    const Object3D* parent_to_be() const { return parent_ != nullptr ? parent_ : loaded_parent_; }

    Object3D* parent_ = nullptr;
    // The parent named by the loaded payload. It becomes the parent only at
    // link_to_parent, once the whole list exists: until then neither object knows the
    // other, and either may be destroyed first.
    Object3D* loaded_parent_ = nullptr;
    std::vector<Object3D*> children_;
    // A copy's source's children, waiting for resolve_references to map them to their
    // copies. They are never dereferenced: they are the source's, and may be gone
    // before the copy is remapped or destroyed.
    std::vector<Object3D*> source_children_;
    const Matrix4* render_transform_ref_ = nullptr;
    const std::uint32_t* render_counter_ref_ = nullptr;
};

}  // namespace ost
