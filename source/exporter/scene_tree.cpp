/*
 * Defines the scene tree's data types. TripletList keeps index triplets in fixed inline storage
 * and moves them to a heap block once they outgrow it. Faces find their triplet by channel and
 * order by material and boneset. A Node joins its parent's children when it is built, and deletes
 * its object when destroyed. The Scene deletes every node, controller and material it lists.
 * expand_xy_bounds reads the vertex channel of every mesh and stretches those positions in x and y
 * about their shared mean.
 */
#include "ostrelx/exporter/scene_tree.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace st {

// The inline array is always copied. A source that has spilled gets a heap block sized exactly to
// its count, so the copy's capacity can be smaller than the source's.
TripletList::TripletList(const TripletList& other) : inside_(other.inside_), count_(other.count_) {
    if (!other.spilled_) return;
    capacity_ = other.count_;
    spilled_ = std::make_unique_for_overwrite<IndexTriplet[]>(capacity_);
    std::copy(other.begin(), other.end(), spilled_.get());
}

TripletList& TripletList::operator=(const TripletList& other) {
    // The full copy is built before anything is overwritten, and is then move-assigned into this
    // list.
    if (this != &other) *this = TripletList(other);
    return *this;
}

// The moved-from list is left with count and capacity zero and no heap block, so it reads as
// empty.
TripletList::TripletList(TripletList&& other) noexcept
    : inside_(other.inside_), count_(std::exchange(other.count_, 0)), capacity_(std::exchange(other.capacity_, 0)),
      spilled_(std::move(other.spilled_)) {}

TripletList& TripletList::operator=(TripletList&& other) noexcept {
    inside_ = other.inside_;
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    spilled_ = std::move(other.spilled_);
    return *this;
}

// A capacity of zero moves the elements back into the inline array, so the caller must already
// have at most `inside` of them. Any other capacity copies them into a fresh block of that size.
void TripletList::relocate(std::uint32_t capacity) {
    if (capacity == 0) {
        std::copy(begin(), end(), inside_.begin());
        spilled_.reset();
    } else {
        auto block = std::make_unique_for_overwrite<IndexTriplet[]>(capacity);
        std::copy(begin(), end(), block.get());
        spilled_ = std::move(block);
    }
    capacity_ = capacity;
}

void TripletList::push_back(const IndexTriplet& triplet) {
    // The first `inside` pushes fill the inline array. The next one spills to a block of 2 *
    // inside, and a full block doubles after that. With inside = 4, the fifth push makes capacity
    // 8 and the ninth makes 16.
    if (!spilled_ && count_ < inside) {
        inside_[count_++] = triplet;
        return;
    }
    if (!spilled_)
        relocate(2 * inside);
    else if (count_ == capacity_)
        relocate(2 * capacity_);
    spilled_[count_++] = triplet;
}

void TripletList::pop_back() {
    --count_;
    // Back inside once they fit again, so that an empty list is empty inside too.
    if (spilled_ && count_ <= inside) relocate(0);
}

// Returns the first triplet whose channel matches, and throws when the face has none for that
// channel.
const IndexTriplet& Face::triplet(const DataChannel* channel) const {
    for (const auto& triplet : triplets)
        if (triplet.channel == channel) return triplet;
    throw MessageException("Failure finding index triplet for datachannel ");
}

IndexTriplet& Face::triplet(const DataChannel* channel) {
    // Reuses the const lookup; the const_cast is sound because *this is not const here.
    return const_cast<IndexTriplet&>(static_cast<const Face&>(*this).triplet(channel));
}

bool Face::operator<(const Face& other) const {
    // Materials order by creation, so the order does not depend on where they were allocated.
    const auto rank = [](const Material* material) -> std::int64_t { return material ? std::int64_t{material->id()} : std::int64_t{-1}; };
    // A face with no material ranks -1, before every material. Faces with equal materials are then
    // ordered by boneset_.
    if (rank(material) != rank(other.material)) return rank(material) < rank(other.material);
    return boneset_ < other.boneset_;
}

void Skin::add_bone(Node* bone, const Matrix& matrix) {
    // The index is taken before the push, so it matches the bone's position in both bones and
    // bone_matrices. Adding one bone twice leaves the map pointing at the later position.
    bone_index[bone] = static_cast<std::uint32_t>(bones.size());
    bones.push_back(bone);
    bone_matrices.push_back(matrix);
}

Object::~Object() = default;

DataChannel* Mesh::find_channel(ChannelType type) const {
    for (const auto& channel : data_channels_)
        if (channel->type() == type) return channel.get();
    return nullptr;
}

DataChannel* Mesh::find_texture_channel(std::int32_t number) const {
    for (const auto& channel : data_channels_)
        if (channel->type() == ChannelType::texture_vertex && channel->number == number) return channel.get();
    return nullptr;
}

std::vector<DataChannel*> Mesh::channels_of_type(ChannelType type) const {
    std::vector<DataChannel*> found;
    for (const auto& channel : data_channels_)
        if (channel->type() == type) found.push_back(channel.get());
    return found;
}

Node::Node(std::string name, const Matrix& transform, const Matrix& pivot, Node* parent, Object* object)
    : name_(std::move(name)), transform_(transform), pivot_(pivot), parent_(parent), object_(object) {
    // Children hold raw pointers; the Scene destructor deletes the nodes it lists.
    if (parent_) parent_->children_.push_back(this);
}

// Each node deletes its object, so an object must belong to a single node.
Node::~Node() { delete object_; }

void Node::remove_controller(Controller* controller) {
    const auto found = std::find(controllers_.begin(), controllers_.end(), controller);
    if (found != controllers_.end()) controllers_.erase(found);
}

Scene::~Scene() {
    // Nodes first, then controllers, then materials: no destructor follows a
    // reference into the tree, so the order is safe.
    for (Node* node : nodes_) delete node;
    for (Controller* controller : controllers_) delete controller;
    for (Material* material : materials_) delete material;
}

void Scene::add_controller(Controller* controller) {
    controllers_.push_back(controller);
    // The controller is listed twice: in the scene, which deletes it, and on its node.
    // controller->node() must not be null.
    controller->node()->controllers().push_back(controller);
}

namespace {

// The vertex channel of every mesh in node order.
std::vector<Vector3Channel*> vertex_channels(const std::list<Node*>& nodes) {
    std::vector<Vector3Channel*> channels;
    for (Node* node : nodes) {
        auto* mesh = dynamic_cast<Mesh*>(node->object());
        if (!mesh) continue;
        if (auto* channel = dynamic_cast<Vector3Channel*>(mesh->find_channel(ChannelType::vertex)))
            channels.push_back(channel);
    }
    return channels;
}

}  // namespace

// Positions are scaled about the mean, so each extent grows by exactly 2 * amount. For x in [0,
// 10] with mean 5 and amount 1, scale_x = 12 / 10 = 1.2, so 0 maps to -1 and 10 maps to 11. z is
// left unchanged.
void Scene::expand_xy_bounds(double amount) {
    const auto channels = vertex_channels(nodes_);
    double count = 0, sum_x = 0, sum_y = 0;
    double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x, min_y = min_x, max_y = -min_x;
    for (const auto* channel : channels)
        for (const auto& p : channel->values) {
            ++count;
            sum_x += p[0];
            sum_y += p[1];
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
    if (count == 0) return;
    const double mean_x = sum_x / count, mean_y = sum_y / count;
    const double width = max_x - min_x, depth = max_y - min_y;
    // A flat axis has no width to scale by; dividing by it would turn positions into NaN.
    const double scale_x = width > 0 ? (width + 2 * amount) / width : 1.0;
    const double scale_y = depth > 0 ? (depth + 2 * amount) / depth : 1.0;
    for (auto* channel : channels)
        for (auto& p : channel->values) {
            if (width > 0) p[0] = mean_x + (p[0] - mean_x) * scale_x;
            if (depth > 0) p[1] = mean_y + (p[1] - mean_y) * scale_y;
        }
}

}  // namespace st
