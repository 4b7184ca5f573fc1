/*
 * Implements an in-memory host scene: the scene owns its nodes, materials and modifiers and hands
 * out plain pointers to them, and a node's game object makes its mesh and skin on first request. A
 * file-wide scene pointer, set by set_current_scene, is what GetIGameInterface and
 * GetMasterUnitInfo read. Meshes fill in missing normals and tangent frames in prepare.
 */
#include "ostrelx/hostsdk/scene.h"

#include <cmath>

namespace hostsdk {

namespace {

// Not owned: set_current_scene only stores the pointer, so the scene must stay alive while it is
// set.
Scene* current_scene = nullptr;
int control_initialisations = 0;

Point3 cross(const Point3& a, const Point3& b) {
    return Point3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Point3 minus(const Point3& a, const Point3& b) { return Point3{a.x - b.x, a.y - b.y, a.z - b.z}; }

Point3 unit(const Point3& v) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Written as not-greater-than-zero so that a NaN length falls back too; a degenerate triangle
    // thus gets the normal (0,0,1).
    if (!(length > 0.0f)) return Point3{0, 0, 1};
    return Point3{v.x / length, v.y / length, v.z / length};
}

bool in_range(const IndexTriple& triple, std::size_t size) {
    return triple[0] < size && triple[1] < size && triple[2] < size;
}

}  // namespace

// Only records the call with its arguments; no dependent is told anything here.
void Modifier::NotifyDependents(TimeValue start, TimeValue end, std::uint32_t parts, std::uint32_t message,
                                std::uint32_t targets, bool propagate) {
    notifications_.push_back(Notification{start, end, parts, message, targets, propagate});
}

void Mesh::prepare() {
    // Normals are made only when none exist. Each face gets three copies of its flat normal, one
    // per corner, so the second face's norm becomes {3,4,5}. A face with an index out of range
    // keeps (0,0,1).
    if (normals.empty()) {
        normals.reserve(faces.size() * 3);
        for (auto& face : faces) {
            Point3 normal{0, 0, 1};
            if (in_range(face.vert, vertices.size())) {
                const Point3& a = vertices[face.vert[0]];
                normal = unit(cross(minus(vertices[face.vert[1]], a), minus(vertices[face.vert[2]], a)));
            }
            const auto first = static_cast<std::uint32_t>(normals.size());
            normals.insert(normals.end(), 3, normal);
            face.norm = {first, first + 1, first + 2};
        }
    }
    // If either list is missing, both are rebuilt from every normal, so they stay index-parallel
    // with normals.
    if (binormals.empty() || tangents.empty()) {
        binormals.clear();
        tangents.clear();
        binormals.reserve(normals.size());
        tangents.reserve(normals.size());
        for (const Point3& normal : normals) {
            // Any frame around the normal: the axis least aligned with it, made orthogonal.
            const Point3 helper = std::fabs(normal.x) < 0.9f ? Point3{1, 0, 0} : Point3{0, 1, 0};
            // For normal (1,0,0) the helper is y, so binormal = n x y = (0,0,1) and tangent = b x
            // n = (0,1,0).
            const Point3 binormal = unit(cross(normal, helper));
            binormals.push_back(binormal);
            tangents.push_back(unit(cross(binormal, normal)));
        }
    }
}

std::vector<int> Mesh::active_map_channels() const {
    std::vector<int> numbers;
    for (const auto& channel : map_channels) numbers.push_back(channel.number);
    // Illumination data, when present, is listed as channel -1 after the numbered channels.
    if (!illumination.empty()) numbers.push_back(-1);
    return numbers;
}

const MapChannel* Mesh::map_channel(int number) const {
    for (const auto& channel : map_channels)
        if (channel.number == number) return &channel;
    return nullptr;
}

MapChannel& Mesh::add_map_channel(int number) {
    // Returns the existing channel of that number rather than adding a second one.
    for (auto& channel : map_channels)
        if (channel.number == number) return channel;
    return map_channels.emplace_back(MapChannel{number, {}});
}

std::span<const IndexTriple> Mesh::map_faces(int channel) const {
    for (const auto& list : map_faces_)
        if (list.number == channel) return list.triples;
    return {};
}

std::vector<IndexTriple>& Mesh::map_face_triples(int channel) {
    for (auto& list : map_faces_)
        if (list.number == channel) return list.triples;
    return map_faces_.emplace_back(MapFaces{channel, {}}).triples;
}

void Mesh::set_map_face(int channel, std::size_t face, const IndexTriple& triple) {
    std::vector<IndexTriple>& triples = map_face_triples(channel);
    // Writing past the end grows the list with default triples: face 5 on a list of 2 leaves
    // entries 2 to 4 default.
    if (triples.size() <= face) triples.resize(face + 1);
    triples[face] = triple;
}

Node* Skin::bone(int vertex, int index) const {
    // Both indices go through at, so a bad vertex or slot throws std::out_of_range; a negative int
    // casts to a huge size and throws too.
    return vertices.at(static_cast<std::size_t>(vertex)).at(static_cast<std::size_t>(index)).bone;
}

float Skin::weight(int vertex, int index) const {
    return vertices.at(static_cast<std::size_t>(vertex)).at(static_cast<std::size_t>(index)).weight;
}

Matrix3 Skin::initial_bone_tm(const Node* bone) const {
    const auto found = initial_bone_tms.find(bone);
    return found == initial_bone_tms.end() ? Matrix3() : found->second;
}

void IGameObject::released() {
    // Data is kept unless the drop-when-released flag is set on this object.
    if (!drop_data_when_released_) return;
    mesh_.reset();
    skin_.reset();
}

Mesh& IGameObject::make_mesh() {
    if (!mesh_) mesh_ = std::make_unique<Mesh>();
    return *mesh_;
}

Skin& IGameObject::make_skin() {
    if (!skin_) skin_ = std::make_unique<Skin>();
    skinned_ = true;
    return *skin_;
}

IGameObject* Node::GetIGameObject() {
    // Each call must be matched by ReleaseIGameObject; the count rises even when the node has no
    // object.
    ++open_objects_;
    return object_.get();
}

void Node::ReleaseIGameObject() {
    // Only the release that brings the count back to zero tells the object.
    if (--open_objects_ == 0 && object_) object_->released();
}

Node& Scene::add_node(std::string name, Node* parent) {
    // Handles are one more than the node's index, so the first node gets 1 and no node gets 0.
    const auto handle = static_cast<std::uint32_t>(nodes_.size() + 1);
    nodes_.push_back(std::make_unique<Node>(std::move(name), handle, parent));
    Node& node = *nodes_.back();
    if (parent)
        parent->add_child(&node);
    else
        top_level_.push_back(&node);
    return node;
}

Material& Scene::add_material(std::string name, bool root) {
    materials_.push_back(std::make_unique<Material>(std::move(name)));
    if (root) root_materials_.push_back(materials_.back().get());
    return *materials_.back();
}

Modifier& Scene::add_modifier(Class_ID class_id, bool enabled) {
    modifiers_.push_back(std::make_unique<Modifier>(class_id, enabled));
    return *modifiers_.back();
}

void Scene::EnumTree(ITreeEnumProc* proc) const {
    // Depth first in host order, with a stack of its own: a hierarchy may be deeper
    // than the call stack goes.
    std::vector<Node*> pending(top_level_.rbegin(), top_level_.rend());
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        // A nonzero callback result ends the whole walk, not just that subtree.
        if (proc->callback(node) != 0) return;
        // Children go on the stack last first, so child 0 is popped next, as in a recursive walk.
        for (int i = node->GetChildCount(); i-- > 0;) pending.push_back(node->GetNodeChild(i));
    }
}

void Scene::drop_object_data_when_released() {
    for (const auto& node : nodes_)
        if (node->object()) node->object()->drop_data_when_released();
}

Node* Scene::find_node(std::string_view name) const {
    for (const auto& node : nodes_)
        if (name == node->GetName()) return node.get();
    return nullptr;
}

Material* Scene::find_material(std::string_view name) const {
    for (const auto& material : materials_)
        if (name == material->GetName()) return material.get();
    return nullptr;
}

bool Interface::GetCancel() {
    ++polls_;
    // A cancel_at_poll of zero or less never cancels; otherwise that poll sets the flag, which
    // then stays set for every later poll.
    if (cancel_at_poll > 0 && polls_ == cancel_at_poll) cancel_ = true;
    return cancel_;
}

Scene* GetIGameInterface() { return current_scene; }

void GetMasterUnitInfo(int* type, float* scale) {
    *type = current_scene ? current_scene->unit_type : 5;
    *scale = current_scene ? current_scene->unit_scale : 1.0f;
}

void InitCustomControls(void*) { ++control_initialisations; }

int custom_control_initialisations() { return control_initialisations; }

void set_current_scene(Scene* scene) { current_scene = scene; }

}  // namespace hostsdk
