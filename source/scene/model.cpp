/*
 * Model holds render atoms, each naming a material of its material group, and submits them to a
 * render queue. Loading reads the atom table and patches the references. link_to_parent then
 * resolves each atom's material index against the group, binds each atom to its shader parameter
 * provider, checks every atom's vertex and index ranges and builds the combined atoms. At draw
 * time render culls by bounding sphere, refreshes render templates when the template table's
 * version changes, and submits the atoms with a view depth. render_with_template submits the
 * combined atoms instead.
 */
#include "ostrelx/scene/model.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/geometry_producer.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/model_lighting.h"
#include "ostrelx/scene/render_names.h"
#include "ostrelx/scene/render_queue.h"
#include "ostrelx/scene/shader_parameters.h"
#include "ostrelx/scene/topology.h"

namespace ost {

namespace {

// The saved part of each atom: kind, first vertex, primitive count, start index,
// vertex count and material index.
constexpr std::uint64_t saved_atom_size = 24;
// What follows the atoms: group and light set ids, flags, two corners, radius, the
// fourth volume word and the bones id.
constexpr std::uint64_t saved_tail_size = 48;

// A name symbol with id 0 counts as no name, so errors from an unnamed model still read as a
// sentence.
std::string model_text(const Model& model) {
    return model.name.id() != 0 ? "Model " + model.name.text() : std::string("An unnamed model");
}

// With no render system the version reads 0, so a template stamp of 0 then counts as current and
// render does not refresh.
std::uint32_t template_table_version() {
    const RenderSystem* system = RenderSystem::instance();
    return system != nullptr ? system->templates_version : 0;
}

// Line lists take two indices per primitive and every other kind takes three; for example, 10
// lines span 20 indices and 10 triangles span 30.
std::uint32_t indices_per_primitive(std::uint32_t primitive_kind) {
    return primitive_kind == primitive_kinds::line_list ? 2 : 3;
}

// Only the vertex count is wanted; the channel list that get_format also fills is dropped. A null
// producer counts as 0 vertices.
std::uint32_t vertex_count_of(GeometryProducer* producer) {
    if (producer == nullptr) return 0;
    std::vector<VertexChannel> channels;
    std::uint32_t count = 0;
    producer->get_format(channels, count);
    return count;
}

// A null producer counts as 0 indices; the index kind is read and dropped.
std::uint32_t index_count_of(const IndexProducer* producer) {
    if (producer == nullptr) return 0;
    std::uint32_t kind = 0, count = 0;
    producer->get_format(kind, count);
    return count;
}

// True when the sphere lies wholly on the outer side of one of the planes, whose
// normals point into the frustum.
bool outside_frustum(std::span<const FrustumPlane> planes, const Vector3& centre, float radius) {
    // The sphere is wholly outside when its centre's signed distance from the plane is below minus
    // the radius. For example, with radius 2, a distance of -3 culls and a distance of -1.5 does
    // not.
    for (const FrustumPlane& plane : planes)
        if (dot(plane.normal, centre - plane.point) < -radius) return true;
    return false;
}

// True when the sphere lies behind every plane of one of the volumes. A volume
// without planes hides everything.
bool occluded(const std::vector<std::vector<std::array<float, 4>>>& volumes, const Vector3& centre, float radius) {
    for (const auto& volume : volumes) {
        bool behind_all = true;
        for (const auto& plane : volume)
            if (dot(Vector3{plane[0], plane[1], plane[2]}, centre) - plane[3] > -radius) {
                behind_all = false;
                break;
            }
        if (behind_all) return true;
    }
    return false;
}

}  // namespace

// Both constructors queue the Lua class registration, so any model, copied or new, makes the
// binding available.
Model::Model() { LuaClassBinding<Model>::queue_registration(); }

Model::Model(const Model& other) : RenderableObject3D(other) {
    LuaClassBinding<Model>::queue_registration();
    copy_from(other);
}

Model::~Model() = default;

bool Model::is_kind_of(std::uint32_t id) const { return id == class_id || RenderableObject3D::is_kind_of(id); }

int Model::push(lua_State* state) { return LuaClassBinding<Model>::push_reference(state, this); }

void Model::copy_from(const Model& source) {
    // Atoms are copied by value, including their source pointers, which stay shared with the
    // source model.
    atoms = source.atoms;
    // The source's providers may go before this model is bound again.
    for (RenderAtom& atom : atoms) atom.parameters = nullptr;
    // Combined atoms are not copied; link_to_parent or finalize rebuilds them.
    combined_atoms.clear();
    material_indices = source.material_indices;
    material_group = source.material_group;
    materials = source.materials;
    light_set = source.light_set;
    flags = source.flags;
    bounds = source.bounds;
    bones = source.bones;
    no_culling = source.no_culling;
    depth_override = source.depth_override;
    // Providers are rebuilt to point at this model, one for each of the source's.
    make_shader_parameters(source.shader_parameters.size());
    // A stamp of 0 makes the next render refresh the render templates whenever the table version
    // is non-zero.
    template_stamp = 0;
}

// ---- persistence ----

void Model::collect_references(SaveSet& set) {
    // The vertex sources of every atom and the bones are added, so they are saved with the model.
    RenderableObject3D::collect_references(set);
    for (RenderAtom& atom : atoms)
        for (GeometryProducer* source : atom.vertex_sources) collect_object(set, source);
    collect_object(set, bones);
}

void Model::resolve_references(CloneMapping& mapping) {
    RenderableObject3D::resolve_references(mapping);
    for (RenderAtom& atom : atoms)
        for (GeometryProducer*& source : atom.vertex_sources) source = clone_lookup(mapping, source);
    bones = clone_lookup(mapping, bones);
}

void Model::save(Archive& archive, ReferenceMap& references) const {
    // Only the first atom's primitive kind, vertex source and index source are written. load gives
    // all atoms these, so atoms with other sources lose them on a save and load.
    if (atoms.empty() || atoms.front().vertex_sources.empty())
        throw ErrorWithCStack(model_text(*this) + " has no render atom with a vertex source to save");
    RenderableObject3D::save(archive, references);
    const RenderAtom& first = atoms.front();
    write_u32(archive, first.primitive_kind);
    write_u32(archive, references.reference_index(first.vertex_sources.front(), false));
    write_u32(archive, references.reference_index(first.index_source, false));
    write_u32(archive, static_cast<std::uint32_t>(atoms.size()));
    // Each atom writes six words, matching saved_atom_size. material_indices.at throws
    // std::out_of_range if the list is shorter than the atoms.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const RenderAtom& atom = atoms[i];
        for (std::uint32_t word : {atom.atom_kind, atom.first_vertex, atom.primitive_count, atom.start_index,
                                   atom.vertex_count, material_indices.at(i)})
            write_u32(archive, word);
    }
    write_u32(archive, references.reference_index(material_group, false));
    write_u32(archive, references.reference_index(light_set, false));
    write_u32(archive, flags);
    // The tail order here (group, light set, flags, min, max, radius, volume flags, bones) must
    // match load exactly.
    for (float corner : bounds.min) write_f32(archive, corner);
    for (float corner : bounds.max) write_f32(archive, corner);
    write_f32(archive, bounds.radius);
    write_u32(archive, bounds.flags);
    write_u32(archive, references.reference_index(bones, false));
}

void Model::load(Archive& archive, ReferenceMap& references) {
    RenderableObject3D::load(archive, references);
    const std::uint32_t primitive_kind = read_u32(archive);
    const std::uint32_t geometry_id = read_u32(archive);
    const std::uint32_t index_id = read_u32(archive);
    const std::uint32_t count = read_u32(archive);
    if (count == 0) throw std::runtime_error(model_text(*this) + " has no render atoms");
    // The check runs before anything is allocated, and it is done in 64 bits so a huge count
    // cannot wrap. For example, 3 atoms need 3 × 24 + 48 = 120 bytes left.
    if (bytes_left(archive) < count * saved_atom_size + saved_tail_size)
        throw std::range_error(model_text(*this) + " lists " + std::to_string(count) +
                               " render atoms, more than its record holds");

    // The atoms and their source vectors are sized before patch_reference is given the addresses
    // of their fields.
    atoms.assign(count, RenderAtom{});
    combined_atoms.clear();
    material_indices.assign(count, 0);
    materials.assign(count, nullptr);
    // Makes one provider per atom. bind_atom later links each atom to its provider.
    make_shader_parameters(count);

    for (std::uint32_t i = 0; i < count; ++i) {
        RenderAtom& atom = atoms[i];
        atom.atom_kind = read_u32(archive);
        atom.first_vertex = read_u32(archive);
        atom.primitive_count = read_u32(archive);
        atom.start_index = read_u32(archive);
        atom.vertex_count = read_u32(archive);
        material_indices[i] = read_u32(archive);
        atom.primitive_kind = primitive_kind;
        // Every atom draws from the one geometry producer and index producer of the file.
        atom.vertex_sources.assign(1, nullptr);
        patch_reference(references, geometry_id, &atom.vertex_sources.front());
        patch_reference(references, index_id, &atom.index_source);
    }
    patch_reference(references, read_u32(archive), &material_group);
    patch_reference(references, read_u32(archive), &light_set);
    flags = read_u32(archive);
    for (float& corner : bounds.min) corner = read_f32(archive);
    for (float& corner : bounds.max) corner = read_f32(archive);
    bounds.radius = read_f32(archive);
    bounds.flags = read_u32(archive);
    patch_reference(references, read_u32(archive), &bones);
}

void Model::finalize() {
    // Binds every atom, then builds the combined atoms. Material pointers are taken from materials
    // as they stand; an index past that list binds no material.
    for (std::size_t i = 0; i < shader_parameters.size(); ++i) bind_atom(i);
    build_combined_atoms();
}

void Model::link_to_parent() {
    RenderableObject3D::link_to_parent();
    // A model must have a material group by now, since every atom's material index is looked up in
    // it.
    if (material_group == nullptr) throw ErrorWithCStack(model_text(*this) + " has no material group");
    // The resizes pad the material lists to the atom count, so an atom with no saved index gets
    // material 0.
    materials.resize(atoms.size(), nullptr);
    material_indices.resize(atoms.size(), 0);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const std::uint32_t index = material_indices[i];
        // An index past the group's list throws; for example, index 4 in a group of 4 is rejected.
        if (index >= material_group->materials.size())
            throw ErrorWithCStack(model_text(*this) + ": render atom " + std::to_string(i) + " names material " +
                                  std::to_string(index) + " of a group of " +
                                  std::to_string(material_group->materials.size()));
        materials[i] = material_group->material(index);
        if (i < shader_parameters.size()) bind_atom(i);
    }
    // Clears every model flag, including two_sided_flag, which a provider's value2 reads.
    flags = 0;
    // Ranges are checked before the combined atoms are built from the first atom's sources.
    check_atom_ranges();
    build_combined_atoms();
}

void Model::check_atom_ranges() const {
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const RenderAtom& atom = atoms[i];
        // Sums are widened to 64 bits, so first_vertex + vertex_count cannot wrap past the 32-bit
        // range.
        const std::uint64_t vertices = atom.vertex_sources.empty() ? 0 : vertex_count_of(atom.vertex_sources.front());
        const std::uint64_t indices = index_count_of(atom.index_source);
        // A missing vertex or index source leaves that side unchecked.
        const bool vertices_fit = atom.vertex_sources.empty() || atom.vertex_sources.front() == nullptr ||
                                  std::uint64_t{atom.first_vertex} + atom.vertex_count <= vertices;
        // For example, start index 30 with 10 triangles needs 30 + 10 × 3 = 60 indices, so an
        // index source of 59 fails.
        const bool indices_fit =
            atom.index_source == nullptr ||
            std::uint64_t{atom.start_index} +
                    std::uint64_t{atom.primitive_count} * indices_per_primitive(atom.primitive_kind) <=
                indices;
        // The message names the vertex source when the vertices do not fit, and otherwise the
        // index source.
        if (!vertices_fit || !indices_fit)
            throw ErrorWithCStack(model_text(*this) + ": render atom " + std::to_string(i) + " reaches past its " +
                                  (vertices_fit ? "index source of " + std::to_string(indices) + " indices"
                                                : "vertex source of " + std::to_string(vertices) + " vertices"));
    }
    // Once the atom ranges fit, every index value is checked against its vertex count.
    check_indices_within_vertices();
}

void Model::check_indices_within_vertices() const {
    // Atoms share their sources: each pair is read once.
    std::set<std::pair<GeometryProducer*, const IndexProducer*>> checked;
    std::vector<std::uint16_t> indices;
    for (const RenderAtom& atom : atoms) {
        if (atom.vertex_sources.empty() || atom.vertex_sources.front() == nullptr || atom.index_source == nullptr)
            continue;
        GeometryProducer* vertex_source = atom.vertex_sources.front();
        if (!checked.emplace(vertex_source, atom.index_source).second) continue;
        const std::uint32_t vertices = vertex_count_of(vertex_source);
        // The whole index buffer is copied as 16-bit values, not only the atoms' ranges.
        indices.resize(index_count_of(atom.index_source));
        atom.index_source->copy_indices(indices, 0);
        // Finds the first index at or past the vertex count. For 8 vertices, index 8 fails and
        // index 7 passes.
        auto past = std::ranges::find_if(indices, [&](std::uint16_t index) { return index >= vertices; });
        if (past != indices.end())
            throw ErrorWithCStack(model_text(*this) + " draws index " + std::to_string(*past) + " at position " +
                                  std::to_string(past - indices.begin()) + ", past the " + std::to_string(vertices) +
                                  " vertices of its vertex source");
    }
}

// ---- atoms ----

void Model::make_shader_parameters(std::size_t count) {
    shader_parameters.clear();
    // Reserving first means the vector never reallocates while it is filled, so the provider
    // addresses that bind_atom stores in the atoms stay valid until the next rebuild.
    shader_parameters.reserve(count);
    for (std::size_t i = 0; i < count; ++i) shader_parameters.emplace_back(this);
}

// Requires index < shader_parameters.size(). A provider with no matching atom still gets its
// material and index but is linked to no atom.
void Model::bind_atom(std::size_t index) {
    ShaderParameters& parameters = shader_parameters[index];
    Material* material = index < materials.size() ? materials[index] : nullptr;
    parameters.atom_index = static_cast<std::uint32_t>(index);
    parameters.set_material(material);
    if (index >= atoms.size()) return;
    atoms[index].parameters = &parameters;
    atoms[index].name_key = make_atom_name(material);
}

// Joins the optional prefix, the model name and the material name with colons. For example, prefix
// "p", model "box" and material "steel" give "p:box:steel"; an unnamed model uses
// MODEL_WITHOUT_NAME in place of its name.
Symbol Model::make_atom_name(const Material* material) const {
    std::string text;
    if (name_prefix.id() != 0) text = name_prefix.text() + ":";
    text += name.id() != 0 ? name.text() : std::string("MODEL_WITHOUT_NAME");
    if (material != nullptr) text += ":" + material->name.text();
    return Symbol(text);
}

void Model::build_combined_atoms() {
    // A skinned model keeps its atoms separate, because each provider's bone matrices depend on
    // its atom index.
    if (bones != nullptr) {
        combined_atoms = atoms;
        return;
    }
    if (atoms.empty()) throw ErrorWithCStack(model_text(*this) + " has no render atoms");
    const RenderAtom& first = atoms.front();
    // A model without bones is drawn as one atom that covers its whole index source, using the
    // first atom's provider, name key and sources. For example, 36 indices give 12 primitives.
    RenderAtom combined;
    combined.atom_kind = first.atom_kind;
    combined.primitive_kind = first.primitive_kind;
    combined.parameters = first.parameters;
    combined.vertex_sources = first.vertex_sources;
    combined.name_key = first.name_key;
    combined.index_source = first.index_source;
    combined.primitive_count = index_count_of(first.index_source) / 3;
    combined.vertex_count = first.vertex_sources.empty() ? 0 : vertex_count_of(first.vertex_sources.front());
    combined_atoms.clear();
    combined_atoms.push_back(std::move(combined));
}

void Model::refresh_templates() {
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const RenderTemplate* chosen = nullptr;
        if (i < shader_parameters.size()) {
            const ShaderParameters& parameters = shader_parameters[i];
            // A provider's template override wins; otherwise the material's effective template is
            // used. An atom with neither gets a null template.
            if (parameters.template_override.id() != 0)
                chosen = find_template(parameters.template_override);
            else if (const Material* material = parameters.material())
                chosen = material->effective_render_template();
        }
        atoms[i].render_template = chosen;
    }
    // Records the table version used, so render refreshes only when the version changes.
    template_stamp = template_table_version();
}

// Runs when the render state reports materials_changed. It pushes the current material pointers
// into the providers and then picks the templates again.
void Model::rebind_materials() {
    for (std::size_t i = 0; i < shader_parameters.size(); ++i)
        shader_parameters[i].set_material(i < materials.size() ? materials[i] : nullptr);
    refresh_templates();
}

void Model::apply_render_state(std::uint32_t flags_to_apply) {
    RenderableObject3D::apply_render_state(flags_to_apply);
    if ((flags_to_apply & materials_changed) != 0) rebind_materials();
}

// ---- drawing ----

bool Model::passes_culling() const {
    // A hidden model is never drawn. Without a render context nothing else is checked and the
    // model passes.
    if (!visible) return false;
    const RenderContext* context = RenderContext::instance();
    if (context == nullptr) return true;
    // The sphere is centred on the world translation with the stored radius, which is not scaled
    // by the transform.
    const Vector3 centre = world_transform.translation();
    const float radius = bounds.radius;
    if (context->camera != nullptr && outside_frustum(context->camera->render_planes(), centre, radius)) return false;
    if (context->occluders != nullptr && occluded(*context->occluders, centre, radius)) return false;
    return true;
}

bool Model::prepare_to_render() {
    // Bones update their palette only for a model that is going to be drawn.
    if (!no_culling && !passes_culling()) return false;
    if (bones != nullptr) bones->update_palette();
    return true;
}

float Model::submission_depth() const {
    // Any value other than the depth_from_view sentinel is used as the depth as it stands.
    if (depth_override != depth_from_view) return depth_override;
    const RenderContext* context = RenderContext::instance();
    // Without a camera there is no view to measure the depth in.
    if (context == nullptr || context->camera == nullptr) return 0.0f;
    const Matrix4& view = context->camera->render_view();
    const Vector3 p = world_transform.translation();
    // The view-space z of the model's position: the position times the view matrix's third column
    // plus its translation row.
    return p.x * view.at(0, 2) + p.y * view.at(1, 2) + p.z * view.at(2, 2) + view.at(3, 2);
}

void Model::render(RenderQueue& queue) {
    if (!prepare_to_render()) return;
    if (template_stamp != template_table_version()) refresh_templates();
    // An unsorted queue gets the atoms with their depth left unchanged, so the depth is not
    // computed for it.
    if (queue.unsorted()) {
        for (RenderAtom& atom : atoms) queue.submit(&atom);
        return;
    }
    const float depth = submission_depth();
    for (RenderAtom& atom : atoms) {
        atom.depth = depth;
        queue.submit(&atom);
    }
}

// Draws the combined atoms with the given template, overwriting each one's stored template. It
// skips the version check that render makes.
void Model::render_with_template(RenderQueue& queue, const RenderTemplate* render_template) {
    if (!prepare_to_render()) return;
    const float depth = submission_depth();
    for (RenderAtom& atom : combined_atoms) {
        atom.render_template = render_template;
        atom.depth = depth;
        queue.submit(&atom);
    }
}

}  // namespace ost
