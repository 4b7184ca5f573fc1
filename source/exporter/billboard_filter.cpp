/*
 * Merges the mesh children of each node whose name starts with "billboard_group:" into one
 * billboard mesh that the group node then holds. Groups are collected first and merged in creation
 * order. For each group, members are deduplicated by name and checked, and only then changed.
 * BillboardBuilder appends each member's channels into merged channels through
 * BillboardFilter::merge_channel and repoints face triplets. It then adds triplets into a centers
 * channel and a corners channel and moves positions by each member's transform. Finally, each
 * controller, node, light, camera and skin that refers to a member is cleared or repointed to the
 * group, and the members are deleted.
 */
#include "ostrelx/exporter/billboard_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ostrelx/scene/math.h"

namespace {

constexpr std::string_view group_prefix = "billboard_group:";

// Only the name decides; collect_groups then rejects a group that holds an object.
bool is_group_node(const st::Node& node) { return node.name().starts_with(group_prefix); }

// The cast relies on the node having been collected by collect_groups, which takes only nodes
// whose object has mesh type.
st::Mesh& mesh_of(const st::Node& member) { return static_cast<st::Mesh&>(*member.object()); }

// Groups by creation order of their group nodes, so that the order of merging, and
// so which group's failure is met first, is the same on every run.
struct ByCreation {
    bool operator()(const st::Node* a, const st::Node* b) const { return a->id() < b->id(); }
};
using Groups = std::map<st::Node*, std::vector<st::Node*>, ByCreation>;

// Only direct mesh children count; a mesh deeper below a group is left alone. A group node
// carrying an object of its own makes the whole filter throw.
Groups collect_groups(st::Scene& scene) {
    Groups groups;
    for (st::Node* node : scene.nodes()) {
        if (!node->object() || node->object()->type() != st::ObjectType::mesh) continue;
        st::Node* group = node->parent();
        if (!group || !is_group_node(*group)) continue;
        if (group->object()) throw std::runtime_error("Billboard group " + group->name() + " contains an object");
        groups[group].push_back(node);
    }
    return groups;
}

// Of members sharing one name, the one latest in the scene's node list stays a member.
std::vector<st::Node*> order_by_name(const std::vector<st::Node*>& members) {
    // The map drops duplicates, since a later assignment replaces the earlier one. It also sorts
    // members by name, which fixes the order of their parts in every merged channel. Example:
    // members b, a, b give [a, the second b].
    std::map<std::string, st::Node*> by_name;
    for (st::Node* member : members) by_name[member->name()] = member;
    std::vector<st::Node*> ordered;
    ordered.reserve(by_name.size());
    for (const auto& entry : by_name) ordered.push_back(entry.second);
    return ordered;
}

[[noreturn]] void refuse(const st::Node& group, const char* ending) {
    throw std::runtime_error("Members of billboard group " + group.name() + ending);
}

// Every member is compared with the first, so channel c has one type in all members;
// merge_channels relies on this when it reads channel c of each member by index.
void check_members_match(const st::Node& group, std::span<st::Node* const> members) {
    const st::Mesh& reference = mesh_of(*members.front());
    for (const st::Node* member : members) {
        const st::Mesh& mesh = mesh_of(*member);
        if (mesh.material() != reference.material()) refuse(group, " uses different materials, unable to merge");
        if (mesh.data_channels().size() != reference.data_channels().size())
            refuse(group, " has differing numbers of datachannels, unable to merge");
        for (std::size_t c = 0; c < mesh.data_channels().size(); ++c)
            if (mesh.data_channels()[c]->type() != reference.data_channels()[c]->type())
                refuse(group, " has differing datachannels, unable to merge");
    }
}

// How the values of a channel type are merged; drop marks types left out of the billboard.
enum class Merge { vector3, vector2, scalar, drop };

Merge merge_of(st::ChannelType type) {
    switch (type) {
        case st::ChannelType::vertex:
        case st::ChannelType::normal:
        case st::ChannelType::color:
            return Merge::vector3;
        case st::ChannelType::texture_vertex:
            return Merge::vector2;
        case st::ChannelType::alpha:
            return Merge::scalar;
        // No other channel type is merged; its triplets are removed from member faces instead.
        default:
            return Merge::drop;
    }
}

bool holds_merge_elements(const st::DataChannel& channel, Merge merge) {
    switch (merge) {
        case Merge::vector3:
            return dynamic_cast<const st::Vector3Channel*>(&channel) != nullptr;
        case Merge::vector2:
            return dynamic_cast<const st::Vector2Channel*>(&channel) != nullptr;
        case Merge::scalar:
            return dynamic_cast<const st::ScalarChannel*>(&channel) != nullptr;
        case Merge::drop:
            break;
    }
    // A dropped type is never read by the merge, so it passes.
    return true;
}

// Everything the merge reads is checked before the group changes, so that a bad
// member fails the group whole instead of leaving member faces pointing into a
// half-built mesh: a vertex channel to take the positions from, channels holding the
// elements their type says, and every face indexing inside each merged channel.
void check_members_fit(const st::Node& group, std::span<st::Node* const> members) {
    const st::Mesh& reference = mesh_of(*members.front());
    // Checking the first member suffices: check_members_match made every member's channel types
    // equal by index, so each member has a vertex channel too.
    if (!reference.find_channel(st::ChannelType::vertex)) refuse(group, " has malformed datachannels, unable to merge");
    for (const st::Node* member : members) {
        const st::Mesh& mesh = mesh_of(*member);
        for (const auto& channel : mesh.data_channels()) {
            const Merge merge = merge_of(channel->type());
            if (merge == Merge::drop) continue;
            if (!holds_merge_elements(*channel, merge)) refuse(group, " has malformed datachannels, unable to merge");
            // Indexes are checked against the member's own channel, before merge_channel offsets
            // them.
            for (const st::Face& face : mesh.faces())
                for (const std::uint32_t index : face.triplet(channel.get()).index)
                    if (index >= channel->size()) refuse(group, " has malformed datachannels, unable to merge");
        }
    }
}

// Runs while channels are merged, before any face is added, so no billboard face carries a triplet
// into a channel the billboard lacks.
void drop_triplets_of_type(std::span<st::Node* const> members, st::ChannelType type) {
    for (const st::Node* member : members)
        for (st::Face& face : mesh_of(*member).faces())
            face.triplets.remove_if([type](const st::IndexTriplet& t) { return t.channel && t.channel->type() == type; });
}

// p * m for a row vector p, in single precision as the engine computes it.
st::Vector<3> apply_transform(float x, float y, float z, const ost::Matrix4& m) {
    // Example: for the origin (0,0,0) the result is the fourth row of m, its translation;
    // add_member takes a member's center this way.
    st::Vector<3> result;
    for (int c = 0; c < 3; ++c)
        result[static_cast<std::size_t>(c)] = x * m.at(0, c) + y * m.at(1, c) + z * m.at(2, c) + m.at(3, c);
    return result;
}

// a * b for row vectors: transforming by the result transforms by a, then by b.
st::Matrix multiply(const st::Matrix& a, const st::Matrix& b) {
    // Sums in double, unlike apply_transform; forget_members_in_nodes uses this to combine a
    // reparented child's transform with its old parent's.
    st::Matrix result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a.at(r, k) * b.at(k, c);
            result.at(r, c) = sum;
        }
    return result;
}

// Builds one billboard mesh from checked members; build hands over the mesh and the two channels
// it owns, so one builder yields one mesh.
class BillboardBuilder {
public:
    explicit BillboardBuilder(std::span<st::Node* const> members)
        : members_(members), mesh_(std::make_unique<st::Mesh>(mesh_of(*members.front()).material(), 0, 0)) {}

    // Channels are merged before positions_ is looked up. centers_, which also has vertex type, is
    // added only at the end, so that lookup cannot return it. Bounds are the box of centers
    // widened by the corner radius.
    std::unique_ptr<st::Mesh> build() {
        merge_channels();
        positions_ = static_cast<st::Vector3Channel*>(mesh_->find_channel(st::ChannelType::vertex));
        for (std::size_t m = 0; m < members_.size(); ++m) add_member(*members_[m], static_cast<std::uint32_t>(m));
        mesh_->bounds_min = box_min_;
        mesh_->bounds_max = box_max_;
        mesh_->has_bounds = 1;
        mesh_->add_data_channel(std::move(centers_));
        mesh_->add_data_channel(std::move(corners_));
        return std::move(mesh_);
    }

private:
    void merge_channels() {
        // Channels are taken in the first member's order; the match check made all members agree
        // by index.
        const st::Mesh& reference = mesh_of(*members_.front());
        for (std::size_t c = 0; c < reference.data_channels().size(); ++c) {
            const st::ChannelType type = reference.data_channels()[c]->type();
            switch (merge_of(type)) {
                case Merge::vector3:
                    BillboardFilter::merge_channel<st::Vector<3>>(*mesh_, type, c, members_);
                    break;
                case Merge::vector2:
                    BillboardFilter::merge_channel<st::Vector<2>>(*mesh_, type, c, members_);
                    break;
                case Merge::scalar:
                    BillboardFilter::merge_channel<double>(*mesh_, type, c, members_);
                    break;
                case Merge::drop:
                    drop_triplets_of_type(members_, type);
                    break;
            }
        }
    }

    // Each face gets a centers triplet naming this member's single center at all three corners,
    // plus a corners triplet. Faces are added before positions are moved, because corner_triplet
    // reads positions still in the member's own frame.
    void add_member(const st::Node& member, std::uint32_t center_index) {
        const ost::Matrix4 transform = st::to_matrix4(member.transform());
        const st::Vector<3> center = apply_transform(0, 0, 0, transform);
        centers_->values.push_back(center);
        st::Mesh& mesh = mesh_of(member);
        for (st::Face& face : mesh.faces()) {
            face.triplets.push_back({centers_.get(), {center_index, center_index, center_index}});
            face.triplets.push_back(corner_triplet(face));
            mesh_->add_face(face);
        }
        widen_box(center);
        move_positions(mesh, transform);
    }

    // The face's corners in the member's own x-y plane, measured before the member's
    // positions are moved into the group's frame.
    st::IndexTriplet corner_triplet(const st::Face& face) {
        // Corners are not shared: every face corner gets a new entry, so corners_ grows by three
        // per face. The position triplet already points into the merged channel, as merge_channel
        // repointed it. Example: a corner at (3, 4, z) stores (3, 4) and raises the largest
        // distance to 5 if it was smaller.
        st::IndexTriplet corners{corners_.get(), {}};
        const st::IndexTriplet& positions = face.triplet(positions_);
        for (int k = 0; k < 3; ++k) {
            const st::Vector<3>& v = positions_->values[positions.index[k]];
            const double distance = std::sqrt(v[0] * v[0] + v[1] * v[1]);
            if (distance > largest_corner_distance_) largest_corner_distance_ = static_cast<float>(distance);
            corners.index[k] = static_cast<std::uint32_t>(corners_->values.size());
            corners_->values.push_back(st::Vector<2>{{v[0], v[1]}});
        }
        return corners;
    }

    // The distance grows member by member, so earlier members widen the box by less.
    void widen_box(const st::Vector<3>& center) {
        // Example: a first member centered at x = 1 with radius 0.5 sets x to [0.5, 1.5]; a later
        // one at x = 5, after the radius grew to 2, raises the top to 7.
        const double r = largest_corner_distance_;
        for (std::size_t a = 0; a < 3; ++a) {
            if (center[a] + r > box_max_[a]) box_max_[a] = center[a] + r;
            if (center[a] - r < box_min_[a]) box_min_[a] = center[a] - r;
        }
    }

    // The member's part of the merged positions follows the parts of the members before it.
    void move_positions(const st::Mesh& member_mesh, const ost::Matrix4& transform) {
        // Its positions lie at [moved_positions_, moved_positions_ + count) because merge_channel
        // appended the members in this same order.
        const std::uint32_t count = member_mesh.find_channel(st::ChannelType::vertex)->size();
        for (std::uint32_t i = moved_positions_; i < moved_positions_ + count; ++i) {
            st::Vector<3>& p = positions_->values[i];
            // Coordinates pass through float to match apply_transform's single precision.
            p = apply_transform(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), transform);
        }
        moved_positions_ += count;
    }

    static constexpr double infinity = std::numeric_limits<double>::infinity();

    std::span<st::Node* const> members_;
    std::unique_ptr<st::Mesh> mesh_;
    st::Vector3Channel* positions_ = nullptr;
    // One center per member, at the member's place in members_.
    std::unique_ptr<st::Vector3Channel> centers_ = std::make_unique<st::Vector3Channel>(st::ChannelType::vertex);
    std::unique_ptr<st::Vector2Channel> corners_ = [] {
        auto channel = std::make_unique<st::Vector2Channel>(st::ChannelType::texture_vertex);
        channel->number = BillboardFilter::corner_channel_number;
        return channel;
    }();
    // The box starts inverted, so the first widen_box sets both ends.
    st::Vector<3> box_min_{{infinity, infinity, infinity}};
    st::Vector<3> box_max_{{-infinity, -infinity, -infinity}};
    // Kept across members, so the radius never shrinks.
    float largest_corner_distance_ = 0;
    std::uint32_t moved_positions_ = 0;
};

using NodeSet = std::unordered_set<const st::Node*>;

// Controllers that animate a member go with it; the others stop aiming at one.
void forget_members_in_controllers(st::Scene& scene, const NodeSet& members) {
    auto& controllers = scene.controllers();
    // erase returns the next iterator, so a deleted controller is not touched after delete.
    for (auto it = controllers.begin(); it != controllers.end();) {
        st::Controller* controller = *it;
        // Controllers bound to a member are detached from it, taken out of the scene list and
        // deleted.
        if (members.contains(controller->node())) {
            controller->node()->remove_controller(controller);
            it = controllers.erase(it);
            delete controller;
            continue;
        }
        if (auto* look_at = dynamic_cast<st::LookAtController*>(controller)) {
            if (members.contains(look_at->target)) look_at->target = nullptr;
            if (members.contains(look_at->up_node)) look_at->up_node = nullptr;
        } else if (auto* chain = dynamic_cast<st::IKChainTargetController*>(controller)) {
            if (members.contains(chain->plane_target)) chain->plane_target = nullptr;
            std::erase_if(chain->bones, [&members](const st::Node* bone) { return members.contains(bone); });
        }
        ++it;
    }
}

// A skin hung on a member (its root, or a bone) is hung on the group node instead,
// where the member's geometry now lies.
void move_skin_off_members(st::Skin& skin, const NodeSet& members, st::Node& group) {
    // Example: bones [A, M1, B, M2], with M1 and M2 members, become [A, G, B, G], and the index
    // then maps A to 0, B to 2 and the group G to 3.
    if (members.contains(skin.root)) skin.root = &group;
    bool moved = false;
    for (st::Node*& bone : skin.bones) {
        if (!members.contains(bone)) continue;
        bone = &group;
        moved = true;
    }
    for (st::BoneWeight& weight : skin.weights)
        if (members.contains(weight.bone)) weight.bone = &group;
    // When no bone moved, the existing bone_index still matches the list.
    if (!moved) return;
    // Rebuilt as the bones were added: a node listed twice maps to its later index.
    skin.bone_index.clear();
    std::uint32_t index = 0;
    for (st::Node* bone : skin.bones) skin.bone_index[bone] = index++;
}

// A non-member child of a member has its transform multiplied by the member's, child first, and is
// hung under the group. It is appended to the children list that merge_group emptied. Lights and
// cameras aiming at a member lose their target, and each mesh's skin is moved off members.
void forget_members_in_nodes(st::Scene& scene, const NodeSet& members, st::Node& group) {
    for (st::Node* node : scene.nodes()) {
        if (members.contains(node)) continue;
        if (const st::Node* parent = node->parent(); members.contains(parent)) {
            node->transform() = multiply(node->transform(), parent->transform());
            node->set_parent(&group);
            group.children().push_back(node);
        }
        if (auto* light = dynamic_cast<st::Light*>(node->object()); light && members.contains(light->target))
            light->target = nullptr;
        if (auto* camera = dynamic_cast<st::Camera*>(node->object()); camera && members.contains(camera->target))
            camera->target = nullptr;
        if (auto* mesh = dynamic_cast<st::Mesh*>(node->object()); mesh && mesh->skin())
            move_skin_off_members(*mesh->skin(), members, group);
    }
}

// Nothing in the scene is left referring to a member once it is deleted.
void delete_members(st::Scene& scene, std::span<st::Node* const> members, st::Node& group) {
    // References are cleared while the members still exist; the nodes then leave the scene list,
    // and only then are they deleted.
    const NodeSet member_set(members.begin(), members.end());
    forget_members_in_controllers(scene, member_set);
    forget_members_in_nodes(scene, member_set, group);
    scene.nodes().remove_if([&member_set](const st::Node* node) { return member_set.contains(node); });
    for (st::Node* member : members) delete member;
}

void merge_group(st::Scene& scene, st::Node& group, const std::vector<st::Node*>& collected) {
    const std::vector<st::Node*> members = order_by_name(collected);
    // Both checks run before the builder touches any member, so a failing group throws with its
    // members unchanged.
    check_members_match(group, members);
    check_members_fit(group, members);
    std::unique_ptr<st::Mesh> billboard = BillboardBuilder(members).build();
    // Children that are not members (lights, meshes sharing a member's name) keep
    // the group as their parent but leave its list.
    group.children().clear();
    // The mesh leaves the unique_ptr here and is given to the group node.
    group.set_object(billboard.release());
    // Runs after the children list is cleared, so children reparented to the group here are
    // appended and kept.
    delete_members(scene, members, group);
}

}  // namespace

// Adds the merged channel to the billboard first and keeps a reference to fill it. Each member's
// values are appended in turn, and its faces' triplets for that channel are repointed, with
// indices shifted by the values already merged. Example: with members of 4 and 6 values, the
// second member's index 2 becomes 6. The merged channel keeps the number of the last member's
// channel.
template <typename T>
void BillboardFilter::merge_channel(st::Mesh& billboard, st::ChannelType type, std::size_t index,
                                    std::span<st::Node* const> members) {
    auto owned = std::make_unique<st::DataChannelImpl<T>>(type);
    st::DataChannelImpl<T>& merged = *owned;
    billboard.add_data_channel(std::move(owned));
    std::uint32_t offset = 0;
    for (const st::Node* member : members) {
        st::Mesh& mesh = mesh_of(*member);
        const auto& part = static_cast<const st::DataChannelImpl<T>&>(*mesh.data_channels()[index]);
        merged.number = part.number;
        merged.values.insert(merged.values.end(), part.values.begin(), part.values.end());
        for (st::Face& face : mesh.faces()) {
            st::IndexTriplet& triplet = face.triplet(&part);
            for (std::uint32_t& i : triplet.index) i += offset;
            triplet.channel = &merged;
        }
        offset += part.size();
    }
}

// One instantiation for each element type merge_channels uses: three-vector, two-vector and
// scalar.
template void BillboardFilter::merge_channel<st::Vector<3>>(st::Mesh&, st::ChannelType, std::size_t,
                                                            std::span<st::Node* const>);
template void BillboardFilter::merge_channel<st::Vector<2>>(st::Mesh&, st::ChannelType, std::size_t,
                                                            std::span<st::Node* const>);
template void BillboardFilter::merge_channel<double>(st::Mesh&, st::ChannelType, std::size_t,
                                                     std::span<st::Node* const>);

void BillboardFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    // All groups are collected before any is merged, so merging does not change which groups are
    // visited; a failing group throws out of apply after earlier groups have been merged.
    for (auto& [group, members] : collect_groups(scene)) merge_group(scene, *group, members);
}

std::string BillboardFilter::name() const { return "Billboard Filter"; }

std::string BillboardFilter::description() const { return "Creates billboard meshes from grouped quads"; }
