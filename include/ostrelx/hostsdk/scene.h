#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ostrelx/hostsdk/camera_light.h"
#include "ostrelx/hostsdk/controllers.h"
#include "ostrelx/hostsdk/matrix3.h"

// The host's scene as a plug-in sees it: nodes with their transforms, objects,
// materials and modifier stacks; meshes, skins and materials in the shape the export
// reads them; the core and export interfaces that the host hands to an exporter.
//
// The host program builds a Scene (from a scene fixture or a model file), makes it
// the current one and calls the exporter. Everything here lives in the host's shared
// library, so the host and the plug-in see one current scene and one cancel flag.
namespace hostsdk {

// An opaque window handle; 0 is no window.
using Window = std::uint32_t;
// Time in ticks, 4800 to the second.
using TimeValue = std::int32_t;
inline constexpr int ticks_per_second = 4800;

struct Class_ID {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    friend bool operator==(const Class_ID&, const Class_ID&) = default;
};

// The host's Skin modifier.
inline constexpr Class_ID skin_modifier_class{9815843, 87654};
// Bit of a modifier's flag word that marks it switched off.
inline constexpr std::uint32_t modifier_disabled_flag = 0x20;
// Super class of an object reference that carries a modifier stack.
inline constexpr std::uint32_t modified_object_super_class = 2;

class Node;

// A change notification that a modifier sent to its dependents, as recorded by the
// stand-in for the tests.
struct Notification {
    TimeValue start = 0;
    TimeValue end = 0;
    std::uint32_t parts = 0;
    std::uint32_t message = 0;
    std::uint32_t targets = 0;
    bool propagate = false;
};

class Modifier {
public:
    Modifier(Class_ID class_id, bool enabled) : class_id_(class_id), flags_(enabled ? 0 : modifier_disabled_flag) {}

    Class_ID ClassID() const { return class_id_; }
    std::uint32_t flags() const { return flags_; }
    void set_flags(std::uint32_t flags) { flags_ = flags; }
    void NotifyDependents(TimeValue start, TimeValue end, std::uint32_t parts, std::uint32_t message,
                          std::uint32_t targets, bool propagate);
    const std::vector<Notification>& notifications() const { return notifications_; }

private:
    Class_ID class_id_;
    std::uint32_t flags_;
    std::vector<Notification> notifications_;
};

class Material {
public:
    explicit Material(std::string name) : name_(std::move(name)) {}
    const char* GetName() const { return name_.c_str(); }
    int NumSubMaterials() const { return static_cast<int>(sub_materials_.size()); }
    Material* GetSubMaterial(int index) const { return sub_materials_.at(static_cast<std::size_t>(index)); }
    void add_sub_material(Material* material) { sub_materials_.push_back(material); }

private:
    std::string name_;
    std::vector<Material*> sub_materials_;
};

using IndexTriple = std::array<std::uint32_t, 3>;

// One triangle of a host mesh: indices into the vertices, normals (which also index
// binormals and tangents), alpha and illumination values. Its indices in the map
// channels are kept by the mesh, channel by channel.
struct MeshFace {
    IndexTriple vert{};
    IndexTriple norm{};
    IndexTriple alpha{};
    IndexTriple illum{};
    std::uint32_t smoothing_group = 0;
    Material* material = nullptr;
};

struct MapChannel {
    int number = 0;
    std::vector<Point3> vertices;
};

// The index triples of one map channel, by face. A channel's triples are kept apart
// from its vertices: a face may name a channel that has no vertices (yet). Faces past
// the end have none there.
struct MapFaces {
    int number = 0;
    std::vector<IndexTriple> triples;
};

// A host mesh. Map channel 0 holds vertex colours and channel -1 illumination; every
// other channel holds texture coordinates.
class Mesh {
public:
    std::vector<Point3> vertices;
    std::vector<Point3> normals;
    std::vector<Point3> binormals;
    std::vector<Point3> tangents;
    std::vector<float> alpha;
    std::vector<float> illumination;
    std::vector<MapChannel> map_channels;
    std::vector<MeshFace> faces;

    // The mesh-specific preparation before the data is read: a mesh without normals
    // gets one face normal per corner, one without binormals or tangents gets a frame
    // for every normal, as the host derives them.
    void prepare();

    int vertex_count() const { return static_cast<int>(vertices.size()); }
    int face_count() const { return static_cast<int>(faces.size()); }
    std::vector<int> active_map_channels() const;
    // Null when the channel is not active.
    const MapChannel* map_channel(int number) const;
    MapChannel& add_map_channel(int number);
    // Every face's triple in a map channel, in face order; faces past the end have none.
    std::span<const IndexTriple> map_faces(int channel) const;
    // Every channel's triples: channels in the order their first triple came.
    const std::vector<MapFaces>& map_face_lists() const { return map_faces_; }
    // Sets a face's triple in a channel; faces before it that have none there get zeros.
    void set_map_face(int channel, std::size_t face, const IndexTriple& triple);
    // The channel's triple list, made empty when it has none: for filling many at once.
    std::vector<IndexTriple>& map_face_triples(int channel);

private:
    std::vector<MapFaces> map_faces_;
};

// The skin deformation of a mesh. Type 1 is the host's Skin modifier, 0 Physique.
class Skin {
public:
    struct Influence {
        Node* bone = nullptr;
        float weight = 0.0f;
    };

    int type = 1;
    // Influences of each skinned vertex in the host's bone order.
    std::vector<std::vector<Influence>> vertices;
    // Bone binding matrices without the object offset, by bone.
    std::map<const Node*, Matrix3> initial_bone_tms;
    // The mesh node's binding matrix with its object offset.
    Matrix3 initial_skin_tm;

    int vertex_count() const { return static_cast<int>(vertices.size()); }
    int bone_count(int vertex) const { return static_cast<int>(vertices.at(static_cast<std::size_t>(vertex)).size()); }
    Node* bone(int vertex, int index) const;
    float weight(int vertex, int index) const;
    // Identity for a bone without a recorded binding.
    Matrix3 initial_bone_tm(const Node* bone) const;
    // The host's own count of bones assigned to a vertex.
    int assigned_bone_count(int vertex) const { return bone_count(vertex); }
};

// An object as IGame presents it. Kind codes: 1 light, 2 mesh, 4 camera, 5 and 6
// nothing to export, 7 IK chain; any other code is possible.
class IGameObject {
public:
    enum Kind : int { light = 1, mesh_kind = 2, camera = 4, helper = 5, bone_kind = 6, ik_chain = 7 };

    // A camera or a light carries its IGame view, with the host's defaults, from the start.
    explicit IGameObject(int kind)
        : kind_(kind), camera_(kind == camera ? std::make_unique<IGameCamera>() : nullptr),
          light_(kind == light ? std::make_unique<IGameLight>() : nullptr) {}

    int GetIGameType() const { return kind_; }
    void InitializeData() { ++initialisations_; }
    bool IsObjectSkinned() const { return skinned_ && skin_ != nullptr; }
    Skin* GetIGameSkin() const { return skin_.get(); }
    Mesh* mesh() const { return mesh_.get(); }

    // The bones of an IK chain, in the host's order from the start of the chain.
    int GetBoneCount() const { return static_cast<int>(bones_.size()); }
    Node* GetIGameBone(int index) const { return bones_.at(static_cast<std::size_t>(index)); }
    void add_bone(Node* bone) { bones_.push_back(bone); }

    // A camera's or a light's IGame view, null for other kinds.
    IGameCamera* as_camera() const { return camera_.get(); }
    IGameLight* as_light() const { return light_.get(); }
    // The native light object, null for other objects.
    LightObject* GetMaxObject() const { return light_ ? &light_->native : nullptr; }

    Mesh& make_mesh();
    Skin& make_skin();
    // For a scene read for one export: the mesh and skin go once the last open handle
    // on the object is released, so that the host's copy of a large model and the
    // export's never all live at once.
    void drop_data_when_released() { drop_data_when_released_ = true; }
    // Called by the node when its last open handle is released.
    void released();
    // A skinned flag without a skin, as a broken modifier stack reports.
    void set_skinned(bool skinned) { skinned_ = skinned; }
    int initialisations() const { return initialisations_; }

private:
    int kind_;
    std::unique_ptr<Mesh> mesh_;
    std::unique_ptr<Skin> skin_;
    std::unique_ptr<IGameCamera> camera_;
    std::unique_ptr<IGameLight> light_;
    bool skinned_ = false;
    bool drop_data_when_released_ = false;
    int initialisations_ = 0;
    std::vector<Node*> bones_;
};

class Node {
public:
    Node(std::string name, std::uint32_t handle, Node* parent) : name_(std::move(name)), handle_(handle), parent_(parent) {}

    const char* GetName() const { return name_.c_str(); }
    std::uint32_t GetHandle() const { return handle_; }
    // In this host the IGame node and the native node are one object.
    Node* GetMaxNode() { return this; }
    Node* GetParentNode() const { return parent_; }
    int GetChildCount() const { return static_cast<int>(children_.size()); }
    Node* GetNodeChild(int index) const { return children_.at(static_cast<std::size_t>(index)); }
    Matrix3 GetNodeTM(TimeValue) const { return world_tm; }
    Material* GetNodeMaterial() const { return material; }

    // The object, null for a node without one. Every call must be balanced by
    // ReleaseIGameObject; the host counts both.
    IGameObject* GetIGameObject();
    void ReleaseIGameObject();
    int open_objects() const { return open_objects_; }

    // The node's transform controller; null for a node without one.
    Control* GetTMController() const { return tm_controller.get(); }
    // The IGame view of the node's transform animation; null for a node without one.
    IGameControl* GetIGameControl() const { return igame_control.get(); }
    // The parameter block of the node's light or camera object (the object's
    // sub-animatable 0 under the node's sub-animatable 3); null when it has none.
    ObjectParameters* object_parameters() const { return object_parameter_block.get(); }

    Point3 GetObjOffsetPos() const { return offset_position; }
    Quat GetObjOffsetRot() const { return offset_rotation; }
    ScaleValue GetObjOffsetScale() const { return offset_scale; }
    bool Selected() const { return selected; }
    bool IsNodeHidden(bool) const { return hidden; }
    bool CastShadows() const { return cast_shadows; }
    bool second_property() const { return second_flag; }

    // The object reference's super class: 2 when it carries a modifier stack.
    std::uint32_t object_super_class() const { return modifiers.empty() ? 0 : modified_object_super_class; }
    int NumModifiers() const { return static_cast<int>(modifiers.size()); }
    Modifier* GetModifier(int index) const { return modifiers.at(static_cast<std::size_t>(index)); }

    void add_child(Node* child) { children_.push_back(child); }
    std::unique_ptr<IGameObject>& object() { return object_; }

    // The world transform at time 0.
    Matrix3 world_tm;
    Point3 offset_position;
    Quat offset_rotation;
    ScaleValue offset_scale;
    bool selected = false;
    bool hidden = false;
    bool cast_shadows = true;
    bool second_flag = false;
    Material* material = nullptr;
    // Not owned: the scene owns modifiers, and one may sit on several nodes.
    std::vector<Modifier*> modifiers;
    std::unique_ptr<Control> tm_controller = std::make_unique<Control>();
    std::unique_ptr<IGameControl> igame_control = std::make_unique<IGameControl>();
    std::unique_ptr<ObjectParameters> object_parameter_block;

private:
    std::string name_;
    std::uint32_t handle_;
    Node* parent_;
    std::vector<Node*> children_;
    std::unique_ptr<IGameObject> object_;
    int open_objects_ = 0;
};

class ITreeEnumProc {
public:
    virtual ~ITreeEnumProc() = default;
    // Answers 0 to go on.
    virtual int callback(Node* node) = 0;
};

// A host scene and its IGame view. Node handles are handed out in creation order,
// starting at 1, so two loads of one scene give the same handles.
class Scene {
public:
    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    Node& add_node(std::string name, Node* parent);
    Material& add_material(std::string name, bool root);
    Modifier& add_modifier(Class_ID class_id, bool enabled);

    void InitialiseIGame(bool) { ++initialisations_; }
    void ReleaseIGame() { ++releases_; }
    int GetTopLevelNodeCount() const { return static_cast<int>(top_level_.size()); }
    int GetTotalNodeCount() const { return static_cast<int>(nodes_.size()); }
    Node* GetTopLevelNode(int index) const { return top_level_.at(static_cast<std::size_t>(index)); }
    TimeValue GetSceneStartTime() const { return start_time; }
    TimeValue GetSceneEndTime() const { return end_time; }
    int GetRootMaterialCount() const { return static_cast<int>(root_materials_.size()); }
    Material* GetRootMaterial(int index) const { return root_materials_.at(static_cast<std::size_t>(index)); }
    // Calls back every node, depth first, while the callback answers 0.
    void EnumTree(ITreeEnumProc* proc) const;
    // The host reads this scene for one export: every object drops its mesh and skin
    // when the plug-in releases it (IGameObject::drop_data_when_released).
    void drop_object_data_when_released();

    // Null when there is no node of that name.
    Node* find_node(std::string_view name) const;
    Material* find_material(std::string_view name) const;
    const std::deque<std::unique_ptr<Node>>& nodes() const { return nodes_; }
    const std::deque<std::unique_ptr<Modifier>>& modifiers() const { return modifiers_; }
    int initialisations() const { return initialisations_; }
    int releases() const { return releases_; }

    TimeValue start_time = 0;
    TimeValue end_time = ticks_per_second;
    // The master unit: 0 inches, 1 feet, 2 miles, 3 mm, 4 cm, 5 m, 6 km.
    int unit_type = 5;
    float unit_scale = 1.0f;
    std::string file_path;

private:
    std::deque<std::unique_ptr<Node>> nodes_;
    std::vector<Node*> top_level_;
    std::deque<std::unique_ptr<Material>> materials_;
    std::vector<Material*> root_materials_;
    std::deque<std::unique_ptr<Modifier>> modifiers_;
    int initialisations_ = 0;
    int releases_ = 0;
};

// The export interface: the scene to enumerate.
struct ExpInterface {
    Scene* theScene = nullptr;
};

// The core interface of the host.
class Interface {
public:
    explicit Interface(Scene& scene) : scene_(scene) {}

    Window GetMAXHWnd() const { return main_window; }
    void SetCancel(bool cancel) { cancel_ = cancel; }
    // Polled by the export. The host raises the flag itself at the poll numbered
    // `cancel_at_poll` (1 is the first) when that is set: a user pressing cancel.
    bool GetCancel();
    std::string GetCurFilePath() const { return scene_.file_path; }
    int cancel_polls() const { return polls_; }

    Window main_window = 1;
    int cancel_at_poll = 0;

private:
    Scene& scene_;
    bool cancel_ = false;
    int polls_ = 0;
};

// The IGame view of the current scene.
Scene* GetIGameInterface();
// The host's master unit of the current scene.
void GetMasterUnitInfo(int* type, float* scale);
// Initialises the host's custom controls for a plug-in module.
void InitCustomControls(void* instance);
int custom_control_initialisations();

void set_current_scene(Scene* scene);

}  // namespace hostsdk
