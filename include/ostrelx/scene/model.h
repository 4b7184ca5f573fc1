#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/scene/oobb.h"
#include "ostrelx/scene/render_atom.h"
#include "ostrelx/scene/renderable.h"

// The engine's drawable mesh: a renderable scene node holding render atoms, each one
// draw call over the mesh's shared geometry producer and index producer with one
// material of the model's material group. Skinned models refer to their bones.
namespace ost {

class Bones;
class LightSet;
class Material;
class MaterialGroup;
struct RenderTemplate;

namespace type_ids {
inline constexpr std::uint32_t model = 0x62212D88;
}

class Model : public RenderableObject3D {
public:
    // The per-atom shader parameter provider, defined with the model's lighting. The
    // model constructs one per atom for itself (ShaderParameters(Model*)), copies
    // them when its list grows, and binds them through `atom_index`,
    // `set_material(Material*)`, `material()` and `template_override`.
    class ShaderParameters;

    static constexpr std::uint32_t class_id = type_ids::model;
    static constexpr std::string_view lua_class_name = "Model";
    static constexpr std::uint32_t lua_type_id = type_ids::model;
    static std::span<const LuaMethod> lua_methods();

    // Bits of `flags`.
    static constexpr std::uint32_t cast_shadows_flag = 0x1;
    static constexpr std::uint32_t second_node_flag = 0x2;
    static constexpr std::uint32_t two_sided_flag = 0x4;
    static constexpr std::uint32_t has_opacity_flag = 0x8;
    // What apply_render_state takes as "the materials changed".
    static constexpr std::uint32_t materials_changed = 0x4;
    // A `depth_override` of this value means: take the depth from the view.
    static constexpr float depth_from_view = std::numeric_limits<float>::max();

    Model();
    // A new model with the source's atoms, materials, references and flags, and
    // fresh shader parameters (see copy_from).
    Model(const Model& other);
    Model& operator=(const Model&) = delete;
    ~Model() override;

    bool is_kind_of(std::uint32_t id) const override;
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    int push(lua_State* state) override;

    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<Model>(*this); }
    // Object3D's, then the atoms' vertex sources and the bones. The material group,
    // light set and index sources are the caller's to add.
    void collect_references(SaveSet& set) override;
    // Object3D's, then the vertex sources and the bones point at their copies; the
    // material group, light set, index sources and materials stay shared.
    void resolve_references(CloneMapping& mapping) override;
    // Binds each atom to its provider, material and name, and builds the combined atoms.
    void finalize() override;
    // After Object3D's payload: the shared primitive kind and sources, the atoms, the
    // material group, light set, flags, bounding volume and bones. A model without
    // atoms is refused: it could be neither drawn nor saved.
    void load(Archive& archive, ReferenceMap& references) override;
    // Every atom is saved with atom 0's primitive kind and sources. Refuses a model
    // without atoms or whose atom 0 has no vertex source.
    void save(Archive& archive, ReferenceMap& references) const override;
    // Object3D's, then the materials come from the group, the flags are cleared and
    // the atoms bound as by finalize. Refuses a model without a material group, a
    // material index outside it, an atom outside its vertex or index source, or an
    // index past the vertices it draws from.
    void link_to_parent() override;

    const BoundingVolume& bounding_volume() const override { return bounds; }
    // Object3D's, then the providers take the atoms' materials again when the
    // materials changed.
    void apply_render_state(std::uint32_t flags) override;

    // Submits the atoms (unless culled) with the model's depth.
    void render(RenderQueue& queue) override;
    // Submits the combined atoms with the given template.
    virtual void render_with_template(RenderQueue& queue, const RenderTemplate* render_template);

    // Takes the source's atoms (the shader parameters they point at are not this
    // model's, so they point at none until bound), material indices, group,
    // materials, light set, flags, bounding volume, bones, culling switch and depth
    // override; as many fresh providers as the source has.
    void copy_from(const Model& source);

    // "prefix:model:material", the prefix and the material left out when absent, the
    // model part "MODEL_WITHOUT_NAME" for an unnamed model.
    Symbol make_atom_name(const Material* material) const;
    // A skinned model draws its atoms (one per boneset) as they are; any other
    // draws one atom over its whole index source.
    void build_combined_atoms();
    void refresh_templates();
    void rebind_materials();
    // False when hidden, outside the camera's frustum or inside an occluder.
    bool passes_culling() const;

    // ---- script methods ----
    bool has_bones() const { return bones != nullptr; }
    bool has_opacity() const { return (flags & has_opacity_flag) != 0; }
    bool cast_shadows() const { return (flags & cast_shadows_flag) != 0; }

    float depth_override = depth_from_view;
    std::vector<RenderAtom> atoms;
    std::vector<RenderAtom> combined_atoms;
    // One per atom: the atom's material in `material_group`.
    std::vector<std::uint32_t> material_indices;
    MaterialGroup* material_group = nullptr;
    // One per atom, resolved from the group; not owned.
    std::vector<Material*> materials;
    LightSet* light_set = nullptr;
    bool no_culling = false;
    std::vector<ShaderParameters> shader_parameters;
    Bones* bones = nullptr;
    std::uint32_t flags = 0;
    // Corners in the model's own frame; the radius is around its world position.
    BoundingVolume bounds;
    // The render system's template version when the templates were last resolved.
    std::uint32_t template_stamp = 0;

private:
    // Gives atom i its provider, the provider its atom and material, the atom its name.
    void bind_atom(std::size_t index);
    // Replaces the providers with `count` fresh ones, bound to no atom yet.
    void make_shader_parameters(std::size_t count);
    // The depth every atom is submitted with.
    float submission_depth() const;
    // Culling and the palette update that precede every submission; false when culled.
    bool prepare_to_render();
    // Each atom must lie inside its sources.
    void check_atom_ranges() const;
    // Every index an atom's index source holds must name a vertex of the atom's vertex
    // source, whatever producer serves the indices.
    void check_indices_within_vertices() const;
};

}  // namespace ost
