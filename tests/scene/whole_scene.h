/*
 * Builds one large PersistentObjectList covering most scene types, for tests that need a realistic
 * file whose size can be scaled. WholeSceneBuilder adds every object through add, which hands
 * ownership to the list and returns a raw pointer used to wire later objects. Each node is added
 * after the node it links to. build runs its steps in a fixed order: animation data, author tag
 * and key events, materials, root, crates, arm, lights, then camera. The material groups therefore
 * exist before the models that point at them.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/author_tag.h"
#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/ik_chain.h"
#include "ostrelx/scene/key_events.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/look_at_controller.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/scene/topology.h"

// A whole exported scene, in the order and with the names the exporter gives its
// objects: animation data and author tag, materials in groups, a node hierarchy with
// static crates and a skinned arm (geometry, topology, both producers, bones), lights,
// a camera and the controllers that animate them. The crate count and the size of a
// crate's grid set how large the saved file is.
namespace ost::test {

// The defaults give one crate on a 3 by 3 grid, the scene whole_scene builds when called with no
// arguments.
struct WholeSceneSize {
    std::uint32_t crates = 1;
    // Vertices per side of a crate's grid.
    std::uint32_t grid = 3;
};

class WholeSceneBuilder {
public:
    explicit WholeSceneBuilder(const WholeSceneSize& size) : size_(size) {}

    // The animation data is kept by raw pointer so its object list can be filled at the end, once
    // root, arm, omni lamp and camera exist; the spot light is not listed.
    PersistentObjectList build() {
        auto data = std::make_unique<AnimationData>();
        data->name = Symbol("AnimationData");
        data->start_time = 0.0f;
        data->end_time = 2.5f;
        AnimationData* animation = data.get();
        add(std::move(data));
        add(std::make_unique<AuthorTag>("artist@example.org", "crate_yard.max"));
        auto events = std::make_unique<KeyEvents>();
        events->name = Symbol("KeyEvents");
        events->add_event(std::make_unique<BeatKeyEvent>(0.5f, "step"));
        events->add_event(std::make_unique<TriggerKeyEvent>(1.25f, "open_lid"));
        add(std::move(events));

        add_materials();
        auto* root = add(named<Object3D>("Scene Root"));
        for (std::uint32_t i = 0; i < size_.crates; ++i) add_crate(*root, i);
        Object3D* arm = add_skinned_arm(*root);
        Light* lamp = add_lights(*root);
        Camera* camera = add_camera(*root);
        animation->objects = {root, arm, lamp, camera};
        return std::move(list_);
    }

private:
    // Moves the object into the list and returns its raw pointer for wiring; the list owns the
    // object from here on.
    template <class T>
    T* add(std::unique_ptr<T> object) {
        T* raw = object.get();
        list_.add(std::move(object));
        return raw;
    }

    template <class T>
    static std::unique_ptr<T> named(const std::string& name) {
        auto object = std::make_unique<T>();
        object->name = Symbol(name);
        return object;
    }

    Material* add_material(const std::string& name, float glossiness) {
        auto material = named<Material>(name);
        material->glossiness = glossiness;
        material->set_diffuse_color({200, 150, 100}, 255);
        return add(std::move(material));
    }

    // Default.MaterialGroup holds one material. Crate.MaterialGroup holds three slots with slot 1
    // empty, so the crates' material indices 0 and 2 pick Wood and Iron.
    void add_materials() {
        auto fallback = std::make_unique<MaterialGroup>();
        fallback->name = Symbol("Default.MaterialGroup");
        fallback->materials = {add_material("Default", 0.0f)};
        default_group_ = add(std::move(fallback));
        auto crates = std::make_unique<MaterialGroup>();
        crates->name = Symbol("Crate.MaterialGroup");
        crates->materials = {add_material("Wood", 10.0f), nullptr, add_material("Iron", 40.0f)};
        crate_group_ = add(std::move(crates));
    }

    // A grid of quads in the xy plane with texture coordinates; `extra` channels
    // (bone indices and weights) follow, zero-filled.
    std::pair<Geometry*, Topology*> add_grid(const std::string& name, std::uint32_t side,
                                             const std::vector<VertexChannel>& extra = {}) {
        // The vertex count is side squared, so the default grid of 3 has 9 vertices in the
        // position, texture and any extra channels.
        auto geometry = named<Geometry>(name + ".Geometry");
        std::vector<VertexChannel> format{{channel_types::float3, semantics::position},
                                          {channel_types::float2, semantics::first_texture + 1}};
        format.insert(format.end(), extra.begin(), extra.end());
        geometry->set_format(side * side, format);
        std::vector<float> positions, uvs;
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x) {
                // For side 3, x = 0, 1, 2 gives u = 0, 0.5, 1, so the grid spans the unit square.
                const float u = static_cast<float>(x) / static_cast<float>(side - 1);
                const float v = static_cast<float>(y) / static_cast<float>(side - 1);
                // z = 0.25·u·v rises to 0.25 at (1, 1), the top of the crate bounds below; v is
                // flipped for the texture coordinate.
                positions.insert(positions.end(), {u, v, 0.25f * u * v});
                uvs.insert(uvs.end(), {u, 1.0f - v});
            }
        // Each copy fills its channel from the front: 3·side² floats for positions, 2·side² for
        // texture coordinates. Any extra channels are left as set_format made them.
        std::memcpy(geometry->channel_data(0).data(), positions.data(), positions.size() * sizeof(float));
        std::memcpy(geometry->channel_data(1).data(), uvs.data(), uvs.size() * sizeof(float));

        auto topology = named<Topology>(name + ".Topology");
        // Each cell makes two triangles, (0,0)(1,0)(1,1) and (0,0)(1,1)(0,1). For side 3 the cell
        // at x = 1, y = 0 gives indices 1, 2, 5, 1, 5, 4, and the 4 cells give 8 triangles and 24
        // indices.
        for (std::uint32_t y = 0; y + 1 < side; ++y)
            for (std::uint32_t x = 0; x + 1 < side; ++x) {
                const auto at = [&](std::uint32_t dx, std::uint32_t dy) {
                    // Indices are cast to 16 bits, so side·side must stay at or below 65536 for
                    // them to be exact.
                    return static_cast<std::uint16_t>((y + dy) * side + x + dx);
                };
                topology->indices.insert(topology->indices.end(),
                                         {at(0, 0), at(1, 0), at(1, 1), at(0, 0), at(1, 1), at(0, 1)});
            }
        topology->index_count = static_cast<std::uint32_t>(topology->indices.size());
        topology->group_bytes.assign(side * side, 0);
        return {add(std::move(geometry)), add(std::move(topology))};
    }

    // Creates the index producer over the topology and a vertex producer of the given type over
    // both geometry and topology, added in that order.
    template <class Producer>
    std::pair<TopologyIP*, Producer*> add_producers(Geometry* geometry, Topology* topology) {
        auto indices = std::make_unique<TopologyIP>();
        indices->set_topology(topology);
        auto vertices = std::make_unique<Producer>();
        vertices->set_geometry(geometry);
        vertices->set_topology(topology);
        return {add(std::move(indices)), add(std::move(vertices))};
    }

    // One atom per material, splitting the triangles in two halves.
    void add_atoms(Model& model, GeometryProducer* vertices, TopologyIP* indices, std::uint32_t triangles,
                   std::uint32_t vertex_count, const std::vector<std::uint32_t>& materials) {
        const auto parts = static_cast<std::uint32_t>(materials.size());
        for (std::uint32_t part = 0; part < parts; ++part) {
            RenderAtom atom;
            atom.atom_kind = atom_kinds::model;
            atom.primitive_kind = primitive_kinds::triangle_list;
            atom.vertex_sources = {vertices};
            atom.index_source = indices;
            atom.start_index = 3 * (triangles * part / parts);
            atom.primitive_count = triangles * (part + 1) / parts - triangles * part / parts;
            atom.first_vertex = 0;
            atom.vertex_count = vertex_count;
            model.atoms.push_back(std::move(atom));
        }
        model.material_indices = materials;
    }

    void add_crate(Object3D& root, std::uint32_t index) {
        // Crates are named from Crate1 upward and placed 2 apart along x, at x = 2·index under
        // root.
        const std::string name = "Crate" + std::to_string(index + 1);
        const std::uint32_t side = size_.grid;
        auto [geometry, topology] = add_grid(name, side);
        auto [indices, vertices] = add_producers<TextureSpaceGP>(geometry, topology);
        auto crate = named<Model>(name);
        // 2·(side-1)² triangles: 8 for the default grid of 3.
        add_atoms(*crate, vertices, indices, 2 * (side - 1) * (side - 1), side * side, {0, 2});
        crate->material_group = crate_group_;
        crate->flags = Model::cast_shadows_flag;
        crate->bounds.min = {0, 0, 0};
        crate->bounds.max = {1, 1, 0.25f};
        crate->bounds.radius = 0.75f;
        crate->set_local_position({2.0f * static_cast<float>(index), 0, 0});
        crate->link(&root);
        add(std::move(crate));
    }

    Object3D* add_skinned_arm(Object3D& root) {
        // The arm's grid is fixed at 3, whatever size_.grid says, and adds zero-filled bone index
        // and weight channels.
        auto [geometry, topology] = add_grid("Arm", 3,
                                             {{channel_types::packed_colour, semantics::bone_indices},
                                              {channel_types::float2, semantics::bone_weights}});
        auto [indices, vertices] = add_producers<NormalManagingGP>(geometry, topology);

        auto* shoulder = add(named<Object3D>("Bone01"));
        auto* elbow = add(named<Object3D>("Bone02"));
        auto* hand = add(named<Object3D>("Bone03"));
        shoulder->link(&root);
        elbow->link(shoulder);
        hand->link(elbow);
        // Shoulder at height 1 above root, elbow and hand each 1 further along x, so the chain
        // reaches x = 2 at rest.
        shoulder->set_local_position({0, 0, 1});
        elbow->set_local_position({1, 0, 0});
        hand->set_local_position({1, 0, 0});
        // The goal is not linked to root. Its controller moves it from where it is set here, (1.5,
        // 0.5, 1), to (1, 1, 1) at 2.5, the animation's end time.
        auto* goal = add(named<Object3D>("IK Goal"));
        goal->set_local_position({1.5f, 0.5f, 1});
        auto goal_path = named<LinearVector3Controller>("IK Goal.PositionController");
        goal_path->add_key(0.0f, {1.5f, 0.5f, 1});
        goal_path->add_key(2.5f, {1.0f, 1.0f, 1});
        goal->controller_slots.set_controller(Object3D::position_slot, add(std::move(goal_path)));

        auto chain = named<IKChainTarget>("Bone01.IKChainController");
        for (Object3D* bone : {shoulder, elbow, hand}) chain->add_bone(bone);
        chain->goal = goal;
        chain->swivel_angle = 0.5f;
        IKChainTarget* target = add(std::move(chain));
        auto solver = named<IKChainRotationController>("Bone01.IKChainMainController");
        solver->bone = shoulder;
        solver->chain = target;
        shoulder->controller_slots.set_controller(Object3D::rotation_slot, add(std::move(solver)));

        // Three bones in the order shoulder, elbow, hand. Rest matrix b gets translation (-b, 0,
        // -1), and the two bonesets share bone 1.
        auto skin = std::make_unique<SkinBones>();
        skin->set_bone_count(3);
        skin->root = &root;
        skin->set_bone(0, shoulder);
        skin->set_bone(1, elbow);
        skin->set_bone(2, hand);
        for (std::uint32_t bone = 0; bone < 3; ++bone) {
            Matrix4 rest;
            rest.set_translation({-static_cast<float>(bone), 0, -1});
            skin->set_bone_matrix(bone, rest);
        }
        skin->bonesets = {{0, 1}, {1, 2}};
        SkinBones* bones = add(std::move(skin));

        auto arm = named<Model>("Arm");
        // 8 triangles and 9 vertices match the fixed 3 by 3 grid; both halves use material 0 of
        // the default group.
        add_atoms(*arm, vertices, indices, 8, 9, {0, 0});
        arm->material_group = default_group_;
        arm->bones = bones;
        arm->flags = Model::cast_shadows_flag | Model::second_node_flag;
        arm->bounds.min = {0, 0, 0};
        arm->bounds.max = {1, 1, 0.25f};
        arm->bounds.radius = 1.5f;
        arm->link(&root);
        return add(std::move(arm));
    }

    Light* add_lights(Object3D& root) {
        // The omni lamp's colour cycles between its keys at 0 and 1, and its multiplier falls from
        // 1 to 0.25 over 2.5.
        auto lamp = named<Light>("Omni01");
        lamp->set_local_position({0, 4, 3});
        lamp->near_range = 1.0f;
        lamp->far_range = 40.0f;
        lamp->property_flags |= Light::shadow_caster;
        lamp->link(&root);
        auto colours = named<LinearVector3Controller>("Omni01.ColorController");
        colours->add_key(0.0f, {1, 0.9f, 0.8f});
        colours->add_key(1.0f, {0.2f, 0.2f, 0.6f});
        colours->keys.cycle = true;
        auto multipliers = named<LinearFloatController>("Omni01.MultiplierController");
        multipliers->add_key(0.0f, 1.0f);
        multipliers->add_key(2.5f, 0.25f);
        lamp->controller_slots.set_controller(Light::color_slot, add(std::move(colours)));
        lamp->controller_slots.set_controller(Light::multiplier_slot, add(std::move(multipliers)));
        Light* omni = add(std::move(lamp));

        auto spot = named<Light>("Spot01");
        spot->type = Light::spot;
        spot->set_local_position({-3, 3, 5});
        spot->spot_angle_start = 0.5f;
        spot->spot_angle_end = 0.75f;
        spot->link(&root);
        // The spot aims at a separate target node under root, which is added to the list before
        // the spot and its controller.
        auto* target = add(named<Object3D>("Spot01.Target"));
        target->link(&root);
        auto aim = named<LookAtConstrRotationController>("Spot01.LookAtConstrRotationController");
        aim->flags = 0x29;
        aim->target = target;
        // spot.get() is taken while the spot is still local; the pointer stays valid after the
        // spot is moved into the list, since only ownership moves.
        aim->controlled = spot.get();
        spot->controller_slots.set_controller(Object3D::rotation_slot, add(std::move(aim)));
        add(std::move(spot));
        // Returns the omni lamp, not the spot, for the animation data's object list.
        return omni;
    }

    Camera* add_camera(Object3D& root) {
        auto camera = named<Camera>("Camera01");
        camera->set_fov_degrees(60.0f);
        camera->near_range = 0.5f;
        camera->far_range = 300.0f;
        camera->target_dist = 12.0f;
        camera->set_local_position({0, -10, 4});
        camera->link(&root);
        auto zoom = named<LinearFloatController>("Camera01.FovController");
        // Field of view in radians, starting where the camera stands.
        zoom->add_key(0.0f, camera->fov);
        // By 2.5 the field of view narrows from about 1.047 radians, the 60 degrees set above, to
        // 0.6.
        zoom->add_key(2.5f, 0.6f);
        camera->controller_slots.set_controller(Camera::fov_slot, add(std::move(zoom)));
        auto turn = named<QuatLinearRotationController>("Camera01.RotationController");
        // Turns half a radian about z over the whole 0..2.5 animation.
        turn->add_key(0.0f, GQuat{});
        turn->add_key(2.5f, GQuat::from_axis_angle({0, 0, 1}, 0.5f));
        camera->controller_slots.set_controller(Object3D::rotation_slot, add(std::move(turn)));
        return add(std::move(camera));
    }

    WholeSceneSize size_;
    PersistentObjectList list_;
    // Set by add_materials, which build runs before any crate or the arm reads these pointers.
    MaterialGroup* default_group_ = nullptr;
    MaterialGroup* crate_group_ = nullptr;
};

// Uses a fresh builder for each call, so each call yields an independent scene.
inline PersistentObjectList whole_scene(const WholeSceneSize& size = {}) { return WholeSceneBuilder(size).build(); }

}  // namespace ost::test
