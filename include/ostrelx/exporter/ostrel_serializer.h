#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

#include "ostrelx/exporter/scene_tree.h"

namespace ost {
class Archive;
class PersistentObjectList;
class MaterialGroup;
class Material;
class Object3D;
class Light;
class Camera;
class Model;
}  // namespace ost

// The last stage of an export: turns the filtered scene tree into the engine's
// objects (animation range, author tag, key events, materials, one scene object per
// node, each mesh's geometry, topology and producers, and the controllers) and
// writes them as one engine model file.
//
// Every engine object made goes into one object list, which owns it; the maps below
// only look objects up and are never walked, so no order comes from addresses.
class OstrelSerializer {
public:
    // The streams are not owned and must outlive the serializer.
    OstrelSerializer(st::Scene& scene, std::string file_name, std::ostream& warnings,
                     std::ostream& errors, std::ostream& log);
    ~OstrelSerializer();
    OstrelSerializer(const OstrelSerializer&) = delete;
    OstrelSerializer& operator=(const OstrelSerializer&) = delete;

    // The whole conversion, then the file: written beside its destination and
    // renamed over it once complete, so a failed run leaves the old file as it was.
    // Call once.
    void serialize();

    // The conversion alone (every step before the write): the list of engine objects
    // in file order. `serialize` writes what this returns. Call once, instead of
    // `serialize`.
    ost::PersistentObjectList convert_scene();

    // Position of `material` in `group`'s materials (first match, from 0); an absent
    // material is reported in the warnings and gives 0.
    std::uint32_t material_index(const ost::MaterialGroup& group, const ost::Material& material);

private:
    void add_animation_range(ost::PersistentObjectList& list);
    // One list of every beat and trigger event, beats first; none without events.
    void add_key_events(ost::PersistentObjectList& list);
    void convert_materials(ost::PersistentObjectList& list);
    // One engine object per node, in node order, named after the node.
    void create_scene_objects(ost::PersistentObjectList& list);
    std::unique_ptr<ost::Object3D> make_scene_object(const st::Node& node);
    // False, with the reason in the errors or the warnings, for a mesh that becomes
    // a plain object.
    bool mesh_is_convertible(const st::Node& node, const st::Mesh& mesh);
    void link_scene_objects();
    void convert_object_contents(ost::PersistentObjectList& list);
    void convert_light(const st::Light& light, ost::Light& engine_light);
    void convert_camera(const st::Camera& camera, ost::Camera& engine_camera);
    // Fills the Model from the mesh's unique vertices; adds the skin bones (skinned
    // meshes only), geometry, topology, geometry producer and index producer to the
    // list in that order.
    void convert_mesh(const st::Mesh& mesh, ost::Model& model, ost::PersistentObjectList& list);
    // The node's controllers into slots of its engine object (an IK chain's into its
    // bones'), each added to the list once made.
    void convert_controllers(st::Node& node, ost::Object3D& object, ost::PersistentObjectList& list);
    void convert_look_at(const st::Node& node, const st::LookAtController& source, ost::Object3D& object,
                         ost::PersistentObjectList& list);
    void convert_ik_chain(const st::Node& node, const st::IKChainTargetController& source,
                          ost::PersistentObjectList& list);
    void write_debug_dump();
    void write_file(const ost::PersistentObjectList& list);
    void output_whole(const ost::PersistentObjectList& list, ost::Archive& file);

    // The engine object made for `node`, or null for a null node or one without.
    ost::Object3D* object_of(const st::Node* node) const;

    st::Scene& scene_;
    std::string file_name_;
    std::ostream& warnings_;
    std::ostream& errors_;
    std::ostream& log_;
    // The cache size every mesh's index list is reordered for.
    std::int32_t vertex_cache_size_ = 16;

    std::map<const st::Material*, ost::MaterialGroup*> material_groups_;
    std::map<const st::Material*, ost::Material*> materials_;
    std::map<const st::Node*, ost::Object3D*> objects_;

    // Where each material first stands in a group, for `material_index`.
    struct MaterialPositions {
        // How many of the group's materials have been entered.
        std::size_t entered = 0;
        std::unordered_map<const ost::Material*, std::uint32_t> first_of;
    };
    std::unordered_map<const ost::MaterialGroup*, MaterialPositions> material_positions_;

    // Owned here until the material conversion hands them to the object list.
    std::unique_ptr<ost::MaterialGroup> owned_default_material_group_;
    std::unique_ptr<ost::Material> owned_default_material_;
    ost::MaterialGroup* default_material_group_ = nullptr;
    ost::Material* default_material_ = nullptr;
};
