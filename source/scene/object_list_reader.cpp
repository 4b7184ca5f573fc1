/*
 * Loads an object list from an archive. The list starts with a 12-byte header (marker, total size,
 * record count) and continues with records, each led by a 12-byte header of type id, reference id
 * and payload size. ObjectListReader checks every header field against the file and list bounds
 * and builds each object through an ObjectFactory. It loads each payload from an isolated copy,
 * while one shared ReferenceMap joins references between records. After the last record it checks
 * that every reference found its target, then finalizes and links objects in a fixed order. Every
 * problem becomes an ObjectListError that names the archive and a byte offset.
 */
#include <cstring>
#include <sstream>

#include "ostrelx/scene/animatable.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/author_tag.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/ik_chain.h"
#include "ostrelx/scene/key_events.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/look_at_controller.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/mesh_classes.h"
#include "ostrelx/scene/persistent_object.h"

namespace ost {

namespace {

constexpr std::uint32_t list_marker = 0xFFFFFFFFu;
// The header holds the marker, the total size and the record count, four bytes each.
constexpr std::uint64_t header_size = 12;
// Each record header holds the type id, the reference id and the payload size, four bytes each.
constexpr std::uint64_t record_header_size = 12;

// Reads records from an archive that holds an object list and names the offset of
// whatever it finds wrong.
class ObjectListReader {
public:
    ObjectListReader(Archive& archive, const ObjectFactory& factory) : archive_(archive), factory_(factory) {}

    PersistentObjectList read() {
        // The archive may arrive positioned anywhere, and the list is always read from byte 0.
        archive_.set_position(0, Archive::from_start);
        if (read_u32() != list_marker) fail(0, "not an object list (marker is not FFFFFFFF)");
        std::uint64_t total = read_u32();
        // The total must cover at least the header and cannot exceed the file. Bytes past the
        // total are ignored, because end_ bounds every record read below.
        if (total < header_size || total > archive_.size())
            fail(4, "total size " + std::to_string(total) + " does not fit the file of " +
                        std::to_string(archive_.size()) + " bytes");
        end_ = total;
        std::uint32_t count = read_u32();
        // Every record needs at least its 12-byte header, so the count is capped before the loop
        // runs. For example, a total of 36 leaves 24 bytes, which allows at most 2 records, and a
        // corrupt count cannot drive a long loop.
        if (count > (end_ - header_size) / record_header_size)
            fail(8, "object count " + std::to_string(count) + " exceeds what the list can hold");

        PersistentObjectList list;
        for (std::uint32_t i = 0; i < count; ++i) list.add(read_record());
        // Missing or mismatched references are reported before any object is finalized or linked.
        check_references();
        after_loading(list);
        return list;
    }

private:
    [[noreturn]] void fail(std::uint64_t offset, const std::string& cause) const {
        throw ObjectListError("Object list " + archive_.name() + " at offset " + std::to_string(offset) + ": " +
                              cause);
    }

    std::uint32_t read_u32() {
        // Checks the bytes remaining first, so the error names the offset where data ran out.
        // Bytes are little-endian with byte 0 lowest; for example, 01 02 00 00 gives 0x201 = 513.
        std::uint64_t at = archive_.position();
        std::uint8_t bytes[4] = {};
        if (archive_.size() - at < 4 || archive_.checked_read(bytes, 4) != 4) fail(at, "the file ends early");
        return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
               static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    }

    std::unique_ptr<PersistentObject> read_record() {
        std::uint64_t record = archive_.position();
        // The record header must fit before end_, the list's declared end, and not merely before
        // the end of the file.
        if (end_ - record < record_header_size) fail(record, "the list ends inside a record header");
        std::uint32_t type = read_u32();
        std::uint32_t id = read_u32();
        std::uint32_t size = read_u32();
        std::uint64_t payload_at = archive_.position();
        // The payload must end at or before the list's declared total size.
        if (size > end_ - payload_at)
            fail(record + 8, "payload of " + std::to_string(size) + " bytes runs past the end of the list");
        if (id == 0) fail(record + 4, "reference id 0");
        // This only asks whether an object is already registered under the id. An id that so far
        // appears only as the target of pending references is still accepted.
        if (references_.is_registered(id)) fail(record + 4, "reference id " + std::to_string(id) + " repeats");
        std::unique_ptr<PersistentObject> object = factory_.make(type);
        if (object == nullptr) fail(record, "unknown type id " + hex(type));

        // The payload is read from a copy of its own bytes, so no read of it reaches
        // the next record whatever the payload holds.
        std::string bytes(size, '\0');
        // A zero-size payload skips the read and loads from an empty archive.
        if (size != 0 && archive_.checked_read(bytes.data(), size) != size) fail(payload_at, "the file ends early");
        // Positions in this archive count from the payload start. Adding them to payload_at turns
        // them into file offsets for error messages.
        Archive payload(archive_.name(), std::make_unique<ConstMemoryDataStore>(bytes.data(), size), 0, size, false);
        try {
            object->load(payload, references_);
        } catch (const ObjectListError&) {
            throw;
        } catch (const std::exception& error) {
            fail(payload_at + payload.position(), "payload of type " + hex(type) + " is malformed: " + error.what());
        }
        // The load must consume exactly size bytes. For example, a size of 20 with 16 bytes read
        // reports 4 bytes left over at payload_at + 16.
        if (payload.position() != size)
            fail(payload_at + payload.position(), "payload of type " + hex(type) + " has " +
                                                      std::to_string(size - payload.position()) +
                                                      " bytes left over");
        // Registration comes only after a successful load. It runs every patch already queued for
        // this id, including any this record queued for itself during load.
        references_.register_object(id, object.get());
        return object;
    }

    // Rebuilds derived data and links the scene objects to their parents, then
    // computes world transforms parents first (a child may come before its parent in
    // the list), and only then links the other objects, which may read those
    // transforms (a skin's palette reads its bones').
    void after_loading(const PersistentObjectList& list) const {
        // dynamic_cast splits scene nodes from the other objects, and each group keeps list order.
        std::vector<Object3D*> nodes;
        std::vector<PersistentObject*> others;
        for (const auto& object : list.objects()) {
            if (auto* node = dynamic_cast<Object3D*>(object.get()))
                nodes.push_back(node);
            else
                others.push_back(object.get());
        }
        try {
            for (const auto& object : list.objects()) object->finalize();
            Object3D::refuse_parent_loops(nodes);
            for (Object3D* node : nodes) node->link_to_parent();
            for (Object3D* node : nodes)
                if (node->parent() == nullptr) update_subtree(*node);
            for (PersistentObject* object : others) object->link_to_parent();
        } catch (const std::exception& error) {
            // Any failure in these steps is reported at end_, since it belongs to no single
            // record.
            fail(end_, error.what());
        }
    }

    static void update_subtree(Object3D& top) {
        // An iterative depth-first walk with an explicit stack. A node is updated before its
        // children are pushed, so each child's world transform is computed from its parent's fresh
        // one.
        std::vector<Object3D*> pending{&top};
        while (!pending.empty()) {
            Object3D* node = pending.back();
            pending.pop_back();
            node->update_world_transform();
            // A camera linked before its parent took its view from a stale transform.
            if (auto* camera = dynamic_cast<Camera*>(node)) camera->update_matrices();
            pending.insert(pending.end(), node->children().begin(), node->children().end());
        }
    }

    void check_references() const {
        // An id counts as missing when patches wait for it and no record registered it. Only the
        // first such id is named.
        if (auto missing = references_.unresolved_ids(); !missing.empty())
            fail(end_, "reference to id " + std::to_string(missing.front()) + ", which no record has");
        if (references_.mismatched_patches() != 0)
            fail(end_, std::to_string(references_.mismatched_patches()) +
                           " references point to objects of the wrong class");
    }

    static std::string hex(std::uint32_t value) {
        // For example, 255 gives "0xFF".
        std::ostringstream out;
        out << "0x" << std::hex << std::uppercase << value;
        return out.str();
    }

    Archive& archive_;
    const ObjectFactory& factory_;
    ReferenceMap references_;
    // The list's total size taken from the header, and the bound for every record and payload
    // check.
    std::uint64_t end_ = 0;
};

}  // namespace

PersistentObjectList load_objects(Archive& archive, const ObjectFactory& factory) {
    return ObjectListReader(archive, factory).read();
}

const ObjectFactory& ObjectFactory::scene_classes() {
    // The lambda runs once, on the first call, and every later call returns the same factory.
    static const ObjectFactory factory = [] {
        ObjectFactory made;
        made.add(type_ids::persistent_object, [] { return std::make_unique<PersistentObject>(); });
        made.add(type_ids::animatable, [] { return std::make_unique<Animatable>(); });
        made.add(type_ids::key_events, [] { return std::make_unique<KeyEvents>(); });
        made.add(type_ids::animation_data, [] { return std::make_unique<AnimationData>(); });
        made.add(type_ids::object3d, [] { return std::make_unique<Object3D>(); });
        made.add(type_ids::light, [] { return std::make_unique<Light>(); });
        made.add(type_ids::camera, [] { return std::make_unique<Camera>(); });
        made.add(type_ids::author_tag, [] { return std::make_unique<AuthorTag>(); });
        made.add(type_ids::material_group, [] { return std::make_unique<MaterialGroup>(); });
        made.add(type_ids::linear_float_controller, [] { return std::make_unique<LinearFloatController>(); });
        made.add(type_ids::linear_vector3_controller, [] { return std::make_unique<LinearVector3Controller>(); });
        made.add(type_ids::quat_linear_rotation_controller,
                 [] { return std::make_unique<QuatLinearRotationController>(); });
        made.add(type_ids::look_at_constr_rotation_controller,
                 [] { return std::make_unique<LookAtConstrRotationController>(); });
        made.add(type_ids::ik_chain_rotation_controller, [] { return std::make_unique<IKChainRotationController>(); });
        made.add(type_ids::ik_chain_target, [] { return std::make_unique<IKChainTarget>(); });
        // Mesh types are registered by add_mesh_classes into the same factory.
        add_mesh_classes(made);
        return made;
    }();
    return factory;
}

}  // namespace ost
