#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ostrelx/exporter/metric.h"
#include "ostrelx/exporter/scene_values.h"

// The exporter's own model of one scene: nodes with transforms and pivots, their
// objects (meshes, lights, cameras), faces indexing typed data channels, skins,
// materials and controllers. The scene owns its nodes, controllers and materials, a
// node its object, a mesh its channels and skin; every other pointer is a reference.
namespace st {

class Node;
class Material;
class Mesh;

// Scene data that breaks what the filters and the serializer expect.
class MessageException : public std::exception {
public:
    explicit MessageException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

enum class ChannelType : std::uint32_t {
    vertex = 0,
    texture_vertex = 1,
    normal = 2,
    binormal = 3,
    tangent = 4,
    color = 5,
    alpha = 6,
    illumination = 7,
    unique_vertex = 8,
};

class DataChannel : public IdTagged {
public:
    explicit DataChannel(ChannelType type) : type_(type) {}

    ChannelType type() const { return type_; }
    const char* label() const;
    virtual void print(std::ostream& out) const = 0;
    virtual std::uint32_t size() const = 0;

    // The host map channel of a texture channel; -2 alpha, -1 illumination, else 0.
    std::int32_t number = 0;

private:
    ChannelType type_;
};

template <typename T>
class DataChannelImpl : public DataChannel {
public:
    explicit DataChannelImpl(ChannelType type) : DataChannel(type) {}

    void print(std::ostream& out) const override;
    std::uint32_t size() const override { return static_cast<std::uint32_t>(values.size()); }

    std::vector<T> values;
};

using Vector3Channel = DataChannelImpl<Vector<3>>;
using Vector2Channel = DataChannelImpl<Vector<2>>;
using ScalarChannel = DataChannelImpl<double>;

struct IndexTriplet {
    DataChannel* channel = nullptr;
    std::uint32_t index[3] = {0, 0, 0};
};

// The index triplets of one face, in the order added. A face uses a handful of
// channels, so its triplets live inside it: a mesh of a million faces would otherwise
// make several million small allocations. A face with more than fit inside keeps all
// of them in one heap block instead. Faces are the bulk of a large mesh, so the list
// holds only what it needs: the heap block's size sits beside the count, where a
// vector would have taken three words.
class TripletList {
public:
    static constexpr std::size_t inside = 6;

    TripletList() = default;
    TripletList(const TripletList& other);
    TripletList& operator=(const TripletList& other);
    // The list moved from is left empty.
    TripletList(TripletList&& other) noexcept;
    TripletList& operator=(TripletList&& other) noexcept;
    ~TripletList() = default;

    IndexTriplet* begin() { return data(); }
    IndexTriplet* end() { return data() + size(); }
    const IndexTriplet* begin() const { return data(); }
    const IndexTriplet* end() const { return data() + size(); }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    IndexTriplet& front() { return *begin(); }
    const IndexTriplet& front() const { return *begin(); }
    IndexTriplet& back() { return end()[-1]; }
    const IndexTriplet& back() const { return end()[-1]; }

    void push_back(const IndexTriplet& triplet);
    void pop_back();
    // Removes the triplets that match, keeping the others in order; returns how many went.
    template <typename Predicate>
    std::size_t remove_if(Predicate matches) {
        IndexTriplet* kept = begin();
        for (IndexTriplet& triplet : *this)
            if (!matches(static_cast<const IndexTriplet&>(triplet))) *kept++ = triplet;
        const auto removed = static_cast<std::size_t>(end() - kept);
        for (std::size_t i = 0; i < removed; ++i) pop_back();
        return removed;
    }

private:
    IndexTriplet* data() { return spilled_ ? spilled_.get() : inside_.data(); }
    const IndexTriplet* data() const { return spilled_ ? spilled_.get() : inside_.data(); }
    // Moves every triplet into a heap block of `capacity`, or back inside when it is 0.
    void relocate(std::uint32_t capacity);

    std::array<IndexTriplet, inside> inside_;
    std::uint32_t count_ = 0;
    // The heap block's room; 0 while the triplets are inside.
    std::uint32_t capacity_ = 0;
    // Every triplet once there are more than fit inside; null until then.
    std::unique_ptr<IndexTriplet[]> spilled_;
};

struct Face {
    Face(std::uint32_t smoothing_group, Material* material) : material(material), smoothing_group(smoothing_group) {}

    // The first triplet of the channel; throws MessageException when the face has none.
    IndexTriplet& triplet(const DataChannel* channel);
    const IndexTriplet& triplet(const DataChannel* channel) const;
    std::uint32_t boneset() const { return boneset_; }
    void set_boneset(std::uint32_t boneset) { boneset_ = boneset; }
    // By material (in creation order, no material first), then boneset.
    bool operator<(const Face& other) const;
    void print(std::ostream& out) const;

    TripletList triplets;
    // The pointer first, the two numbers after it: no padding between them.
    Material* material;
    std::uint32_t smoothing_group;

private:
    std::uint32_t boneset_ = 0;
};

struct BoneWeight {
    Node* bone = nullptr;
    double weight = 0.0;
};

class Skin {
public:
    Skin(Mesh* mesh, Node* root) : mesh(mesh), root(root) {}

    // The bone's index is its position in `bones`.
    void add_bone(Node* bone, const Matrix& matrix);
    // Appends a boneset of the given bone indices, ascending and each once.
    void add_boneset(std::vector<std::int32_t> bone_indices);
    // The position of `bone` in boneset `boneset`; throws std::runtime_error when
    // there is no such boneset or the bone is not in it.
    std::uint32_t index_in_boneset(std::int64_t boneset, std::int32_t bone) const;
    // The index of a bone node; a null node (a filler weight) gives 0. Throws
    // std::runtime_error for a node that is not one of the skin's bones.
    std::uint32_t bone_index_of(const Node* bone) const;

    Mesh* mesh;
    Node* root;
    std::list<Node*> bones;
    std::list<Matrix> bone_matrices;
    Matrix skin_matrix;
    // `influences` entries per skinned vertex, heaviest first, fillers last.
    std::vector<BoneWeight> weights;
    std::map<Node*, std::uint32_t> bone_index;
    std::uint32_t influences = 0;
    std::vector<std::vector<std::int32_t>> bonesets;
};

enum class ObjectType : std::uint32_t { mesh = 0, light = 1, camera = 2 };

class Object : public IdTagged {
public:
    explicit Object(ObjectType type) : type_(type) {}
    ~Object() override;

    ObjectType type() const { return type_; }
    virtual void print(std::ostream&) const {}
    std::map<std::string, std::unique_ptr<Metric>>& metrics() { return metrics_; }

private:
    ObjectType type_;
    std::map<std::string, std::unique_ptr<Metric>> metrics_;
};

class Mesh : public Object {
public:
    Mesh(Material* material, std::uint8_t node_flag_1, std::uint8_t node_flag_2)
        : Object(ObjectType::mesh), material_(material), node_flag_1_(node_flag_1), node_flag_2_(node_flag_2) {}

    void print(std::ostream& out) const override;

    void add_data_channel(std::unique_ptr<DataChannel> channel) { data_channels_.push_back(std::move(channel)); }
    std::vector<std::unique_ptr<DataChannel>>& data_channels() { return data_channels_; }
    const std::vector<std::unique_ptr<DataChannel>>& data_channels() const { return data_channels_; }
    DataChannel* find_channel(ChannelType type) const;
    DataChannel* find_texture_channel(std::int32_t number) const;
    std::vector<DataChannel*> channels_of_type(ChannelType type) const;

    void add_face(const Face& face) { faces_.push_back(face); }
    std::vector<Face>& faces() { return faces_; }
    const std::vector<Face>& faces() const { return faces_; }

    Material* material() const { return material_; }
    std::uint8_t node_flag_1() const { return node_flag_1_; }
    std::uint8_t node_flag_2() const { return node_flag_2_; }
    Skin* skin() const { return skin_.get(); }
    void set_skin(std::unique_ptr<Skin> skin) { skin_ = std::move(skin); }

    Vector<3> bounds_min;
    Vector<3> bounds_max;
    std::uint8_t has_bounds = 0;

private:
    std::vector<std::unique_ptr<DataChannel>> data_channels_;
    // One array: a large mesh holds millions of faces.
    std::vector<Face> faces_;
    Material* material_;
    std::uint8_t node_flag_1_;
    std::uint8_t node_flag_2_;
    std::unique_ptr<Skin> skin_;
};

enum class LightType : std::uint32_t { spot = 0, directional = 1, omnidirectional = 2 };
enum class SpotShape : std::uint32_t { rectangular = 0, circle = 1 };

class Light : public Object {
public:
    Light(LightType light_type, const Vector<3>& color, double multiplier, double attenuation_end,
          double attenuation_start, double near_attenuation_end, double near_attenuation_start, double falloff,
          double hotspot, double aspect_ratio, std::uint8_t overshoot, SpotShape spot_shape, Node* target,
          std::uint8_t on)
        : Object(ObjectType::light), light_type(light_type), color(color), multiplier(multiplier),
          attenuation_end(attenuation_end), attenuation_start(attenuation_start),
          near_attenuation_end(near_attenuation_end), near_attenuation_start(near_attenuation_start),
          falloff(falloff), hotspot(hotspot), aspect_ratio(aspect_ratio), overshoot(overshoot),
          spot_shape(spot_shape), target(target), on(on) {}

    void print(std::ostream& out) const override;

    LightType light_type;
    Vector<3> color;
    double multiplier, attenuation_end, attenuation_start, near_attenuation_end, near_attenuation_start;
    double falloff, hotspot, aspect_ratio;
    std::uint8_t overshoot;
    SpotShape spot_shape;
    Node* target;
    std::uint8_t on;
};

class Camera : public Object {
public:
    Camera(double fov, double far_clip, double near_clip, Node* target, double target_distance, double aspect)
        : Object(ObjectType::camera), fov(fov), far_clip(far_clip), near_clip(near_clip), target(target),
          target_distance(target_distance), aspect(aspect) {}

    void print(std::ostream& out) const override;

    double fov, far_clip, near_clip;
    Node* target;
    double target_distance, aspect;
};

class Material : public IdTagged {
public:
    Material(std::string name, Material* parent) : name(std::move(name)), parent_(parent) {}

    Material* parent() const { return parent_; }
    void add_sub_material(Material* material) { sub_materials.push_back(material); }

    std::string name;
    std::list<Material*> sub_materials;

private:
    Material* parent_;
};

class Controller;

class Node : public IdTagged {
public:
    // Appends itself to the parent's children.
    Node(std::string name, const Matrix& transform, const Matrix& pivot, Node* parent, Object* object);
    ~Node() override;

    std::string& name() { return name_; }
    const std::string& name() const { return name_; }
    Matrix& transform() { return transform_; }
    const Matrix& transform() const { return transform_; }
    Matrix& pivot() { return pivot_; }
    const Matrix& pivot() const { return pivot_; }
    Node* parent() const { return parent_; }
    // Replaces the pointer only: the caller keeps both parents' children lists right.
    void set_parent(Node* parent) { parent_ = parent; }
    Object* object() const { return object_; }
    // Replaces the pointer; the node owns the new object from then on.
    void set_object(Object* object) { object_ = object; }
    std::list<Node*>& children() { return children_; }
    std::list<Controller*>& controllers() { return controllers_; }
    void remove_controller(Controller* controller);

private:
    std::string name_;
    Matrix transform_;
    Matrix pivot_;
    Node* parent_;
    Object* object_;
    std::list<Node*> children_;
    std::list<Controller*> controllers_;
};

enum class ControllerType : std::uint32_t {
    position = 0,
    rotation = 1,
    multiplier = 2,
    color = 3,
    attenuation = 4,
    look_at = 5,
    hotspot = 6,
    falloff = 7,
    fov = 8,
    far_clip = 9,
    near_clip = 10,
    target_dist = 11,
    ik_chain_target = 12,
    ik_chain = 13,
};

class Controller : public IdTagged {
public:
    Controller(ControllerType type, Node* node) : type_(type), node_(node) {}

    ControllerType type() const { return type_; }
    Node* node() const { return node_; }
    std::uint8_t cycling() const { return cycling_; }
    void set_cycling(std::uint8_t cycling) { cycling_ = cycling; }
    const char* label() const;
    virtual void print(std::ostream& out) const = 0;

private:
    ControllerType type_;
    Node* node_;
    std::uint8_t cycling_ = 0;
};

template <typename T>
struct Sample {
    double time = 0.0;
    T value{};
};

template <typename T>
class SampleController : public Controller {
public:
    using Controller::Controller;
    void print(std::ostream& out) const override;

    std::list<Sample<T>> samples;
};

class LookAtController : public Controller {
public:
    LookAtController(Node* node, Node* target, Node* up_node, std::uint32_t axis_a, std::uint8_t flip_a,
                     std::uint32_t axis_b, std::uint8_t flip_b, std::uint32_t axis_c)
        : Controller(ControllerType::look_at, node), target(target), up_node(up_node), axis_a(axis_a),
          flip_a(flip_a), axis_b(axis_b), flip_b(flip_b), axis_c(axis_c) {}
    void print(std::ostream& out) const override;

    Node* target;
    Node* up_node;
    std::uint32_t axis_a;
    std::uint8_t flip_a;
    std::uint32_t axis_b;
    std::uint8_t flip_b;
    std::uint32_t axis_c;
};

class IKChainTargetController : public Controller {
public:
    IKChainTargetController(Node* node, Node* plane_target, float swivel_angle)
        : Controller(ControllerType::ik_chain_target, node), chain_node(node), plane_target(plane_target),
          swivel_angle(swivel_angle) {}
    void print(std::ostream& out) const override;

    Node* chain_node;
    // From the end of the chain to its start.
    std::vector<Node*> bones;
    Node* plane_target;
    float swivel_angle;
};

class IKChainController : public Controller {
public:
    explicit IKChainController(Node* bone) : Controller(ControllerType::ik_chain, bone), chain_node(bone) {}
    void print(std::ostream& out) const override;

    Node* chain_node;
};

struct KeyEventEntry {
    std::uint32_t time = 0;
    std::string name;
};

class Scene {
public:
    Scene() = default;
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    void add_node(Node* node) { nodes_.push_back(node); }
    void add_material(Material* material) { materials_.push_back(material); }
    // Also lists the controller at its node.
    void add_controller(Controller* controller);

    std::list<Controller*>& controllers() { return controllers_; }
    std::list<Node*>& nodes() { return nodes_; }
    const std::list<Node*>& nodes() const { return nodes_; }
    std::list<Material*>& materials() { return materials_; }

    double start_time() const { return start_time_; }
    double end_time() const { return end_time_; }
    void set_start_time(double seconds) { start_time_ = seconds; }
    void set_end_time(double seconds) { end_time_ = seconds; }
    void set_email(std::string email) { email_ = std::move(email); }
    std::string email() const { return email_; }
    std::string scene_type() const { return scene_type_string; }

    std::vector<std::unique_ptr<KeyEventEntry>>& beat_events() { return beat_events_; }
    std::vector<std::unique_ptr<KeyEventEntry>>& trigger_events() { return trigger_events_; }

    // Widens the vertex positions of all meshes about their mean, in X and Y, by
    // `amount` on each side. An axis on which every position lies at one value has
    // no width to scale and stays as it is.
    void expand_xy_bounds(double amount);
    void dump(std::ostream& out) const;

    std::string materials_file;
    std::string source_file;
    std::string scene_type_string;

private:
    std::list<Controller*> controllers_;
    std::list<Node*> nodes_;
    std::list<Material*> materials_;
    double start_time_ = 0.0;
    double end_time_ = 1.0;
    std::vector<std::unique_ptr<KeyEventEntry>> beat_events_;
    std::vector<std::unique_ptr<KeyEventEntry>> trigger_events_;
    std::string email_;
};

}  // namespace st
