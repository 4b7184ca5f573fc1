/*
 * Converts a scene into engine objects held in one persistent object list, then writes that list
 * to a file. serialize runs convert_scene, which adds the animation range, author tag, key events
 * and materials. It then creates one engine object per node, links parents, converts mesh, light
 * and camera contents, updates world transforms and controllers, and logs a dump; write_file then
 * saves the list through a memory buffer. Later steps look up engine objects in maps from scene
 * nodes and materials that earlier steps fill, so the steps must run in this order. The serializer
 * owns the default material group and material until the first conversion hands them to the list,
 * which makes conversion single-use.
 */
#include "ostrelx/exporter/ostrel_serializer.h"

#include <algorithm>
#include <bit>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ostrelx/exporter/block_data_store.h"
#include "ostrelx/exporter/scene_output.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/author_tag.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/key_events.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/utility/output_file.h"

namespace {

// Vertex indices are written in 16 bits: one more vertex could not be addressed.
constexpr std::size_t max_unique_vertices = 65536;

constexpr float pi = 3.1415927f;

// Degrees from the host to radians as the engine's float: multiplied by pi first,
// then divided, which rounds differently from one multiplication by pi / 180.
float radians_of(double degrees) { return static_cast<float>(degrees) * pi / 180.0f; }

const std::string& name_of(const ost::PersistentObject& object) { return object.name.text(); }

// "(" a " ," b " ," c ")" " " d: the dump's form of one matrix row.
void write_row(std::ostream& out, const ost::Matrix4& matrix, int row) {
    out << ost::Vector3{matrix.at(row, 0), matrix.at(row, 1), matrix.at(row, 2)} << " " << matrix.at(row, 3)
        << "\n";
}

// The controller's print text on the line after `label`, or "(no controller)".
void write_slot(std::ostream& out, const char* label, const ost::Object3D& object, int slot) {
    out << label;
    const ost::Controller* controller = object.controller_slots.controller(slot);
    if (controller == nullptr) {
        out << "(no controller)\n";
        return;
    }
    // Printed into a separate stream with the log's formatting copied, so numbers look as in the
    // rest of the log and the text can be checked for a final newline before it is passed on.
    std::ostringstream text;
    text.copyfmt(out);
    controller->print(text);
    const std::string printed = text.str();
    out << printed;
    // An empty print still ends the slot's line.
    if (printed.empty() || printed.back() != '\n') out << "\n";
}

}  // namespace

OstrelSerializer::OstrelSerializer(st::Scene& scene, std::string file_name, std::ostream& warnings,
                                   std::ostream& errors, std::ostream& log)
    : scene_(scene), file_name_(std::move(file_name)), warnings_(warnings), errors_(errors), log_(log),
      owned_default_material_group_(std::make_unique<ost::MaterialGroup>(0)),
      owned_default_material_(std::make_unique<ost::Material>()) {
    // These raw pointers stay usable after ownership passes to the list in convert_materials,
    // since the objects themselves do not move.
    default_material_group_ = owned_default_material_group_.get();
    default_material_ = owned_default_material_.get();
    default_material_group_->name = ost::Symbol("MaterialGroup: Default Material Group");
    default_material_->name = ost::Symbol("Material: Default Material");
    // The default group starts out holding only the default material.
    default_material_group_->materials.push_back(default_material_);
}

OstrelSerializer::~OstrelSerializer() = default;

void OstrelSerializer::serialize() {
    // Every engine object lives in this list: whatever fails below, they all go with it.
    const ost::PersistentObjectList list = convert_scene();
    // Writing starts only after the whole scene is converted, so a conversion failure never
    // reaches the output file.
    write_file(list);
}

void OstrelSerializer::write_file(const ost::PersistentObjectList& list) {
    // A file that cannot be created fails here, with its own error.
    ost::OutputFile output(file_name_, file_name_, ost::OutputSync::none);
    try {
        output_whole(list, output.archive());
        output.commit();
    } catch (const ost::UnkownReferenceError& error) {
        throw error;
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(error.what());
    }
    // Leaving without a commit has removed the temporary file: the destination keeps
    // whatever it held before.
}

void OstrelSerializer::output_whole(const ost::PersistentObjectList& list, ost::Archive& file) {
    // The list writes itself a few bytes at a time: gathered in memory first, it
    // reaches the file in a few large writes instead of one system call per value.
    auto store = std::make_unique<BlockDataStore>();
    // Taken before the Archive owns the store, so the gathered bytes can still be read once saving
    // ends.
    const BlockDataStore& gathered = *store;
    ost::Archive memory(file_name_, std::move(store), 0, 0, true);
    list.save_objects(memory);
    gathered.write_to(file);
}

ost::PersistentObjectList OstrelSerializer::convert_scene() {
    // The default group and material went to the first conversion's list.
    if (!owned_default_material_group_) throw std::logic_error("A serializer converts its scene once");
    ost::init_fast_sqrt_tables();
    ost::PersistentObjectList list;

    log_ << "Setting start time for scene to " << scene_.start_time() << ", end to " << scene_.end_time()
         << std::endl;
    // Materials are converted before scene objects, so the material maps are filled before any
    // mesh content is converted.
    add_animation_range(list);
    list.add(std::make_unique<ost::AuthorTag>(scene_.email(), scene_.source_file));
    add_key_events(list);
    convert_materials(list);

    create_scene_objects(list);
    link_scene_objects();
    convert_object_contents(list);
    // World transforms are updated only after every object has been linked to its parent.
    for (st::Node* node : scene_.nodes()) {
        ost::Object3D& object = *objects_.at(node);
        object.update_world_transform();
        convert_controllers(*node, object, list);
    }
    write_debug_dump();
    return list;
}

void OstrelSerializer::add_animation_range(ost::PersistentObjectList& list) {
    auto animation = std::make_unique<ost::AnimationData>();
    animation->name = ost::Symbol("AnimationData");
    // Scene times are narrowed to the engine's float.
    animation->start_time = static_cast<float>(scene_.start_time());
    animation->end_time = static_cast<float>(scene_.end_time());
    list.add(std::move(animation));
}

void OstrelSerializer::add_key_events(ost::PersistentObjectList& list) {
    // No KeyEvents object is added when the scene has neither beats nor triggers.
    if (scene_.beat_events().empty() && scene_.trigger_events().empty()) return;
    auto events = std::make_unique<ost::KeyEvents>();
    // The time word goes into the engine's event bit for bit.
    for (const auto& beat : scene_.beat_events())
        events->add_event(std::make_unique<ost::BeatKeyEvent>(std::bit_cast<float>(beat->time), beat->name));
    for (const auto& trigger : scene_.trigger_events())
        events->add_event(std::make_unique<ost::TriggerKeyEvent>(std::bit_cast<float>(trigger->time), trigger->name));
    list.add(std::move(events));
}

void OstrelSerializer::convert_materials(ost::PersistentObjectList& list) {
    for (const st::Material* material : scene_.materials()) {
        // Only top-level materials make groups; sub-materials are reached through their parent.
        if (material->parent() != nullptr) continue;

        auto group = std::make_unique<ost::MaterialGroup>(0);
        // Kept because the group's ownership moves into the list before its materials are
        // appended.
        ost::MaterialGroup& group_ref = *group;
        material_groups_[material] = group.get();
        group->name = ost::Symbol(material->name + ".MaterialGroup");
        log_ << "Added ostrel material group " << name_of(*group) << std::endl;
        list.add(std::move(group));

        for (const st::Material* sub_material : material->sub_materials) {
            auto engine_material = std::make_unique<ost::Material>();
            materials_[sub_material] = engine_material.get();
            engine_material->name = ost::Symbol(sub_material->name);
            log_ << "Added ostrel material to material group: " << sub_material->name << std::endl;
            group_ref.materials.push_back(engine_material.get());
            list.add(std::move(engine_material));
        }
        // Example: "Wood" with sub-materials "A" and "B" gives group "Wood.MaterialGroup" holding
        // A and B, each mapped from its sub-material. "Stone" without sub-materials gives
        // "Stone.MaterialGroup" holding one material "Stone", mapped from the top-level material
        // itself.
        if (material->sub_materials.empty()) {
            auto substitute = std::make_unique<ost::Material>();
            substitute->name = ost::Symbol(material->name);
            group_ref.materials.push_back(substitute.get());
            log_ << "No sub materials, creating substitution material " << material->name << std::endl;
            materials_[material] = substitute.get();
            list.add(std::move(substitute));
        }
    }
    // The default group and material are added after all scene materials. This empties the owned
    // pointers, which is what stops a second conversion.
    list.add(std::move(owned_default_material_group_));
    list.add(std::move(owned_default_material_));
}

std::uint32_t OstrelSerializer::material_index(const ost::MaterialGroup& group, const ost::Material& material) {
    // Asked once for every render atom: with a material for each face of a mesh, a
    // search along the group each time would cost atoms times materials.
    MaterialPositions& positions = material_positions_[&group];
    // Groups only grow: what was appended since the last question is entered now, the
    // first position of a material winning.
    for (; positions.entered < group.materials.size(); ++positions.entered)
        positions.first_of.try_emplace(group.materials[positions.entered],
                                       static_cast<std::uint32_t>(positions.entered));
    // Example: a group [A, B, A] enters A at 0 and B at 1, skipping the second A, so asking for A
    // gives 0. A material not in the group is warned about and gets 0.
    if (const auto found = positions.first_of.find(&material); found != positions.first_of.end())
        return found->second;
    warnings_ << "Unable to find material " << name_of(material) << " in group " << name_of(group)
              << ", using first material in group" << std::endl;
    return 0;
}

ost::Object3D* OstrelSerializer::object_of(const st::Node* node) const {
    // Null for a null node or for one with no engine object, so a parent outside the scene's node
    // list is passed to link as null.
    if (node == nullptr) return nullptr;
    auto found = objects_.find(node);
    return found == objects_.end() ? nullptr : found->second;
}

// A missing channel or too many vertices is reported as an error, and an empty mesh as a warning;
// all four cases return false. Example: 65536 unique vertices pass and 65537 fail.
bool OstrelSerializer::mesh_is_convertible(const st::Node& node, const st::Mesh& mesh) {
    const st::DataChannel* unique_vertices = mesh.find_channel(st::ChannelType::unique_vertex);
    if (unique_vertices == nullptr) {
        errors_ << "Unable to serialize mesh " << node.name() << " without a unique vertex datachannel, skipping"
                << std::endl;
        return false;
    }
    if (unique_vertices->size() == 0) {
        warnings_ << "Mesh " << node.name() << " has no vertices, skipping" << std::endl;
        return false;
    }
    if (unique_vertices->size() > max_unique_vertices) {
        errors_ << "Unable to serialize mesh " << node.name() << " with more than " << max_unique_vertices
                << " unique vertices, skipping" << std::endl;
        return false;
    }
    if (mesh.faces().empty()) {
        warnings_ << "Mesh " << node.name() << " has no faces, skipping" << std::endl;
        return false;
    }
    return true;
}

// A mesh that fails the checks still gets a plain Object3D, so its node keeps its place in the
// hierarchy and its transform but gets no model content. The final return covers type values the
// switch does not name.
std::unique_ptr<ost::Object3D> OstrelSerializer::make_scene_object(const st::Node& node) {
    const st::Object* object = node.object();
    if (object == nullptr) return std::make_unique<ost::Object3D>();
    switch (object->type()) {
    case st::ObjectType::light:
        return std::make_unique<ost::Light>();
    case st::ObjectType::camera:
        return std::make_unique<ost::Camera>();
    case st::ObjectType::mesh:
        if (mesh_is_convertible(node, static_cast<const st::Mesh&>(*object))) return std::make_unique<ost::Model>();
        return std::make_unique<ost::Object3D>();
    }
    return std::make_unique<ost::Object3D>();
}

void OstrelSerializer::create_scene_objects(ost::PersistentObjectList& list) {
    for (const st::Node* node : scene_.nodes()) {
        std::unique_ptr<ost::Object3D> object = make_scene_object(*node);
        object->name = ost::Symbol(node->name());
        object->local_transform = st::to_matrix4(node->transform());
        object->dirty = true;
        // Recorded before ownership moves into the list; later steps look objects up here by node.
        objects_[node] = object.get();
        list.add(std::move(object));
    }
}

void OstrelSerializer::link_scene_objects() {
    // Every object exists by now, so a child listed before its parent is linked too.
    for (const st::Node* node : scene_.nodes())
        if (node->parent() != nullptr) objects_.at(node)->link(object_of(node->parent()));
}

void OstrelSerializer::convert_object_contents(ost::PersistentObjectList& list) {
    for (const st::Node* node : scene_.nodes()) {
        const st::Object* content = node->object();
        if (content == nullptr) continue;
        ost::Object3D* object = objects_.at(node);
        switch (content->type()) {
        case st::ObjectType::mesh:
            // A pointer cast, since a mesh that failed mesh_is_convertible has a plain Object3D
            // and is skipped here.
            if (auto* model = dynamic_cast<ost::Model*>(object))
                convert_mesh(static_cast<const st::Mesh&>(*content), *model, list);
            break;
        case st::ObjectType::light:
            // A reference cast: make_scene_object built a Light for every light node, so the cast
            // finds one; a mismatch would throw std::bad_cast.
            convert_light(static_cast<const st::Light&>(*content), dynamic_cast<ost::Light&>(*object));
            break;
        case st::ObjectType::camera:
            convert_camera(static_cast<const st::Camera&>(*content), dynamic_cast<ost::Camera&>(*object));
            break;
        }
    }
}

void OstrelSerializer::convert_light(const st::Light& light, ost::Light& engine_light) {
    const float multiplier = static_cast<float>(light.multiplier);
    double start = light.attenuation_start;
    double end = light.attenuation_end;
    // A range shorter than 0.0001, or reversed, becomes 0 to at least 1. Example: 5 to 5 becomes 0
    // to 5, 0 to 0 becomes 0 to 1, and 2 to 10 stays as it is.
    if (end - start < 0.0001) {
        start = 0.0;
        end = std::max(end, 1.0);
    }
    const float red = static_cast<float>(light.color[0]);
    const float green = static_cast<float>(light.color[1]);
    const float blue = static_cast<float>(light.color[2]);

    engine_light.multiplier = multiplier;
    engine_light.colour = {red, green, blue, 1.0f};
    // The final colour is premultiplied by the multiplier, while the plain colour keeps alpha 1.
    engine_light.final_colour = {red * multiplier, green * multiplier, blue * multiplier};
    engine_light.near_range = static_cast<float>(start);
    engine_light.far_range = static_cast<float>(end);
    // Hotspot and falloff arrive in degrees and are stored in radians.
    engine_light.spot_angle_start = radians_of(light.hotspot);
    engine_light.spot_angle_end = radians_of(light.falloff);
    ++engine_light.second_counter;
    ++engine_light.light_change_counter;

    switch (light.light_type) {
    case st::LightType::spot:
        engine_light.type = ost::Light::spot;
        break;
    case st::LightType::omnidirectional:
        engine_light.type = ost::Light::omni;
        break;
    // Any light type other than spot or omnidirectional becomes directional.
    default:
        engine_light.type = ost::Light::directional;
        break;
    }
    log_ << "Created light, attenuation " << engine_light.near_range << " -> " << engine_light.far_range
         << ", multiplier " << multiplier << std::endl;
}

void OstrelSerializer::convert_camera(const st::Camera& camera, ost::Camera& engine_camera) {
    // Narrowed to float. The fov is copied as it is, without the degree conversion used for light
    // angles.
    engine_camera.fov = static_cast<float>(camera.fov);
    engine_camera.target_dist = static_cast<float>(camera.target_distance);
    engine_camera.near_range = static_cast<float>(camera.near_clip);
    engine_camera.far_range = static_cast<float>(camera.far_clip);
    engine_camera.aspect = static_cast<float>(camera.aspect);
    log_ << "Created camera, fov " << engine_camera.fov << ", target dist " << engine_camera.target_dist
         << ", near range " << engine_camera.near_range << ", far range " << engine_camera.far_range << ", aspect "
         << engine_camera.aspect << std::endl;
}

void OstrelSerializer::write_debug_dump() {
    // Printing every controller's keys is most of a large animated export's time.
    if (st::discards(log_)) return;
    // For each node, the dump lists its name, parent, position and rotation controllers, local
    // transform and an identity pivot transform, each matrix as four rows.
    for (const st::Node* node : scene_.nodes()) {
        const ost::Object3D& object = *objects_.at(node);
        log_ << "object: " << node->name() << "\n";
        log_ << "parent: " << (node->parent() != nullptr ? node->parent()->name() : std::string("(no parent)"))
             << "\n";
        write_slot(log_, "position:", object, ost::Object3D::position_slot);
        write_slot(log_, "rotation:", object, ost::Object3D::rotation_slot);
        log_ << "local transform:\n";
        for (int row = 0; row < 4; ++row) write_row(log_, object.local_transform, row);
        log_ << "pivot transform:\n";
        for (int row = 0; row < 4; ++row) write_row(log_, ost::Matrix4::identity(), row);
        log_ << std::endl;
    }
}
