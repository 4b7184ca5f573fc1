/*
 * Turns one mesh whose unique vertex channel is filled into engine objects, and hands them to the
 * persistent object list. convert_mesh validates the vertices, derives a planar vertex format from
 * the first vertex, and appends bone channels for a skinned mesh. It then builds the 16-bit
 * topology and smoothing groups, fills the geometry and measures bounds, and picks the material
 * group and geometry producer. Finally it splits the faces into render atoms and reorders each
 * atom for the vertex cache. Those steps must run in this order, because each one reads what the
 * one before it built.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ostrelx/exporter/billboard_filter.h"
#include "ostrelx/exporter/ostrel_serializer.h"
#include "ostrelx/exporter/scene_output.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertices.h"
#include "ostrelx/exporter/vertex_cache_order.h"
#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/oobb.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/scene/render_atom.h"
#include "ostrelx/scene/render_state.h"
#include "ostrelx/scene/resource_notifier.h"
#include "ostrelx/scene/topology.h"

// The mesh half of the serializer: one filtered mesh (its unique vertices, faces and
// skin) becomes the model's geometry, topology, producers, render atoms and bones.

// The model file stores vertex data as it lies in memory on the little-endian
// machines the engine runs on.
static_assert(std::endian::native == std::endian::little);

namespace {

// Topology indices are 16 bits wide.
constexpr std::uint32_t max_indexable_vertices = 65536;

// [[noreturn]] lets callers fall through after a failed check, as unique_vertex_channel does,
// without a dead return path. The text is always prefixed with the mesh name.
[[noreturn]] void fail(const std::string& mesh_name, const std::string& text) {
    throw st::MessageException("Mesh " + mesh_name + ": " + text);
}

const st::UniqueVertexChannel& unique_vertex_channel(const st::Mesh& mesh, const std::string& mesh_name) {
    // dynamic_cast gives null both when the channel is missing and when it has another class, and
    // both cases fail with the same message.
    const auto* channel = dynamic_cast<const st::UniqueVertexChannel*>(mesh.find_channel(st::ChannelType::unique_vertex));
    if (channel == nullptr) fail(mesh_name, "it has no unique vertex channel");
    return *channel;
}

// A channel of a unique vertex's entry, as the type its channel type promises.
template <typename Channel>
const Channel& typed_channel(const st::DataChannel* channel, const std::string& mesh_name) {
    const auto* typed = dynamic_cast<const Channel*>(channel);
    if (typed == nullptr) fail(mesh_name, std::string("its ") + channel->label() + " channel holds values of another kind");
    return *typed;
}

// The element an entry names, checked against the end of its channel.
template <typename T>
const T& element_of(const st::DataChannelImpl<T>& channel, std::uint32_t index, const std::string& mesh_name) {
    // For a channel of four values, index 3 is the last one accepted and index 4 fails.
    if (index >= channel.values.size())
        fail(mesh_name, "a unique vertex refers to element " + std::to_string(index) + " of its " + channel.label() +
                            " channel, which holds " + std::to_string(channel.values.size()));
    return channel.values[index];
}

// The index of a vertex's first entry of this type. The filters give every unique
// vertex a position and a normal entry; should one be missing, index 0 stands in, so
// such a mesh is grouped as if all its vertices shared that element.
std::uint32_t entry_index(const st::UniqueVertex& vertex, st::ChannelType type) {
    const st::ChannelIndex* entry = vertex.entry_of_type(type);
    return entry != nullptr ? entry->index : 0;
}

// Every vertex is written through the layout taken from the first one, so each must
// index the same channels in the same order.
void check_same_channels(std::span<const st::UniqueVertex> vertices, const std::string& mesh_name) {
    // front() needs at least one vertex; convert_mesh rejects an empty mesh before calling this.
    const auto& first = vertices.front().entries;
    for (std::size_t v = 1; v < vertices.size(); ++v) {
        const auto& entries = vertices[v].entries;
        // Only the channel each entry points at, and the order of the entries, must match; the
        // element indices may differ from vertex to vertex.
        const bool same = entries.size() == first.size() &&
                          std::ranges::equal(entries, first, [](const st::ChannelIndex& a, const st::ChannelIndex& b) {
                              return a.channel == b.channel;
                          });
        if (!same) fail(mesh_name, "unique vertex " + std::to_string(v) + " does not use the channels of the first one");
    }
}

// What becomes of one entry of a unique vertex in the geometry.
struct EntrySlot {
    // Folded and unhandled entries get no format channel of their own. Folded entries are read
    // elsewhere or dropped; unhandled ones are reported.
    enum class Kind { position, colour, texture, folded, unhandled };
    Kind kind = Kind::unhandled;
    const st::DataChannel* channel = nullptr;
    // The format channel it fills (position, colour and texture slots).
    std::size_t format_position = 0;
};

// slots runs parallel to every vertex's entries, so slot k describes entry k of every vertex. The
// two bone positions are set only by convert_mesh, and only for a skinned mesh.
struct VertexLayout {
    std::vector<ost::VertexChannel> format;
    std::vector<EntrySlot> slots;
    // Mapping channel number to the ordinal of its texture coordinates in the format.
    std::map<std::int32_t, std::uint32_t> texture_map;
    const st::ScalarChannel* alpha = nullptr;
    std::size_t bone_index_position = 0;
    std::size_t bone_weight_position = 0;
};

// The format from the entries of the first unique vertex.
VertexLayout layout_of(const st::UniqueVertex& first, const std::string& mesh_name, std::ostream& log,
                       std::ostream& warnings) {
    VertexLayout layout;
    std::uint32_t texture_channels = 0;
    bool position_added = false;
    for (const st::ChannelIndex& entry : first.entries) {
        EntrySlot slot;
        slot.channel = entry.channel;
        // Taken before any push_back, so it is the index the channel added for this entry will
        // get. For a folded or unhandled entry it may equal the format's final size.
        slot.format_position = layout.format.size();
        switch (entry.channel->type()) {
        case st::ChannelType::vertex:
            // Called only to check the channel's class; the result is discarded.
            typed_channel<st::Vector3Channel>(entry.channel, mesh_name);
            slot.kind = EntrySlot::Kind::position;
            // Only the first vertex entry gets the position semantic; any later one is given the
            // literal 13 instead.
            layout.format.push_back({ost::channel_types::float3, position_added ? 13u : ost::semantics::position});
            position_added = true;
            break;
        case st::ChannelType::color:
            typed_channel<st::Vector3Channel>(entry.channel, mesh_name);
            slot.kind = EntrySlot::Kind::colour;
            layout.format.push_back({ost::channel_types::packed_colour, ost::semantics::colour});
            break;
        case st::ChannelType::texture_vertex: {
            typed_channel<st::Vector2Channel>(entry.channel, mesh_name);
            const std::int32_t number = entry.channel->number;
            log << "Added channel with mapping channel index " << number << "\n";
            // Ordinals count texture entries in the order they are met. With entries for mapping
            // channels 1 and 2, the map becomes 1→0 and 2→1, while the semantics are
            // first_texture+1 and first_texture+2.
            layout.texture_map[number] = texture_channels++;
            slot.kind = EntrySlot::Kind::texture;
            layout.format.push_back(
                {ost::channel_types::float2, ost::semantics::first_texture + static_cast<std::uint32_t>(number)});
            break;
        }
        case st::ChannelType::alpha:
            // Only the first alpha channel is kept. The colour slot reads the vertex's first alpha
            // entry against it, so later alpha entries have no effect.
            if (layout.alpha == nullptr) layout.alpha = &typed_channel<st::ScalarChannel>(entry.channel, mesh_name);
            slot.kind = EntrySlot::Kind::folded;
            break;
        case st::ChannelType::normal:
            // Normals are made again by the geometry producer from the triangles.
            slot.kind = EntrySlot::Kind::folded;
            break;
        default:
            // An unhandled slot is reported here once, and again by write_vertex_data for every
            // vertex.
            warnings << "Unhandled datachannel type in mesh " << mesh_name << "\n";
            break;
        }
        layout.slots.push_back(slot);
    }
    return layout;
}

// The weights channel holds two floats for one or two influences, else one per
// influence; the engine blends at most four bones per vertex.
std::uint32_t weight_channel_type(std::uint32_t influences) {
    // One influence still takes float2, because store_skinning writes the pair {1, 0} for it.
    // convert_mesh only calls this with more than zero influences, so 0 and anything above 4 both
    // throw.
    switch (influences) {
    case 1:
    case 2:
        return ost::channel_types::float2;
    case 3:
        return ost::channel_types::float3;
    case 4:
        return ost::channel_types::float4;
    default:
        throw st::MessageException("Invalid number of bones per vertex");
    }
}

// object_of maps a scene node to its engine object and is also called with a null root. A bone's
// id is its position in skin.bones, and bone matrix i belongs to bone i.
template <typename Lookup>
std::unique_ptr<ost::SkinBones> make_skin_bones(const st::Skin& skin, Lookup object_of, const std::string& mesh_name,
                                                std::ostream& log) {
    auto bones = std::make_unique<ost::SkinBones>();
    bones->root = object_of(skin.root);
    if (skin.root != nullptr)
        log << "Skin has a root node (" << skin.root->name() << ")\n";
    else
        log << "Skin has no root node\n";

    log << "Skin refers to " << skin.bones.size() << " bones\n";
    bones->set_bone_count(static_cast<std::uint32_t>(skin.bones.size()));
    std::uint32_t index = 0;
    for (const st::Node* bone : skin.bones) {
        log << "Assigning bone id " << index << " to bone " << bone->name() << "\n";
        bones->set_bone(index++, object_of(bone));
    }
    // Fewer matrices than bones are accepted; more would name bones that do not exist.
    if (skin.bone_matrices.size() > skin.bones.size())
        fail(mesh_name, "its skin has more bone matrices than bones");
    index = 0;
    for (const st::Matrix& matrix : skin.bone_matrices) {
        // The matrix text ends each of its four rows with a line end.
        log << "premul_tm for bone " << index << " is " << matrix;
        bones->set_bone_matrix(index++, st::to_matrix4(matrix));
    }
    log << "postmul_tm is " << skin.skin_matrix;
    bones->skin_matrix = st::to_matrix4(skin.skin_matrix);

    log << "Adding " << skin.bonesets.size() << " bonesets:\n";
    for (std::size_t k = 0; k < skin.bonesets.size(); ++k) {
        const auto& members = skin.bonesets[k];
        log << "\tBoneset " << k << " has " << members.size() << " members:\n";
        std::vector<std::uint32_t>& copy = bones->bonesets.emplace_back();
        for (std::int32_t member : members) {
            log << "\t" << member << "\n";
            copy.push_back(static_cast<std::uint32_t>(member));
        }
    }
    return bones;
}

// The three unique-vertex indices of every face, in face order.
std::unique_ptr<ost::Topology> make_topology(const st::Mesh& mesh, const st::UniqueVertexChannel& unique,
                                             const std::string& mesh_name) {
    // The index array is sized for three indices per face, filled in face order.
    auto topology = std::make_unique<ost::Topology>(3, static_cast<std::uint32_t>(3 * mesh.faces().size()));
    const std::size_t vertex_count = unique.values.size();
    std::size_t at = 0;
    for (const st::Face& face : mesh.faces())
        for (std::uint32_t index : face.triplet(&unique).index) {
            // convert_mesh allows at most 65536 unique vertices, so any index that passes this
            // check is at most 65535 and fits in 16 bits.
            if (index >= vertex_count)
                fail(mesh_name, "a face refers to unique vertex " + std::to_string(index) + " of " +
                                    std::to_string(vertex_count));
            topology->indices[at++] = static_cast<std::uint16_t>(index);
        }
    // One group byte per unique vertex, all zero until write_smoothing_groups fills them.
    topology->group_bytes.assign(vertex_count, 0);
    return topology;
}

double dot(const st::Vector<3>& a, const st::Vector<3>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The group byte of each vertex: bit 0 flips where a run of vertices sharing position
// and normal starts, bit 1 where a run with a tangent frame of its own starts inside
// one. Vertices arrive ordered by position and normal, so a run is contiguous.
void write_smoothing_groups(std::span<const st::UniqueVertex> vertices, std::span<std::uint8_t> group_bytes,
                            const std::string& mesh_name, std::ostream& log) {
    log << "Smoothing groups: \n";
    const st::UniqueVertex& first = vertices.front();
    std::uint32_t previous_position = entry_index(first, st::ChannelType::vertex);
    std::uint32_t previous_normal = entry_index(first, st::ChannelType::normal);
    // Whether tangent frames are compared is decided by the first vertex alone, for the whole
    // mesh.
    const bool compare_frames = first.has_tangent_space != 0;
    st::Vector<3> reference_tangent = first.tangent;
    st::Vector<3> reference_binormal = first.binormal;
    std::uint8_t group_bit = 0;
    std::uint8_t tangent_bit = 0;
    std::size_t groups = 0;
    std::size_t sub_groups = 0;
    // A line for every vertex: formatted only when the log keeps it.
    const bool logging = !st::discards(log);
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const st::UniqueVertex& vertex = vertices[i];
        const std::uint32_t position = entry_index(vertex, st::ChannelType::vertex);
        const std::uint32_t normal = entry_index(vertex, st::ChannelType::normal);
        // The first vertex starts with itself as the previous one, so it opens no group; groups
        // counts changes, not runs. For (position, normal) pairs (0,0), (0,0), (1,0), the bytes
        // come out 0, 0, 3: at the third vertex the new group flips bit 0, and it also flips bit 1
        // below.
        const bool new_group = position != previous_position || normal != previous_normal;
        if (new_group) {
            group_bit ^= 1;
            ++groups;
            previous_position = position;
            previous_normal = normal;
        }
        if (logging) log << int{group_bit} << " pos_index=" << position << "\tnormal_index=" << normal << "\n";
        // For unit-length vectors, a dot product below 0.5 means the frame has turned by more than
        // 60 degrees from the frame that opened the current run.
        const bool frame_turns = compare_frames && (dot(reference_tangent, vertex.tangent) < 0.5 ||
                                                    dot(reference_binormal, vertex.binormal) < 0.5);
        if (new_group || frame_turns) {
            reference_tangent = vertex.tangent;
            reference_binormal = vertex.binormal;
            tangent_bit ^= 2;
            if (!new_group) ++sub_groups;
        }
        group_bytes[i] = group_bit | tangent_bit;
    }
    log << "Generated " << groups << " groupings and " << sub_groups << " tangent sub groupings for " << mesh_name
        << "\n";
}

// One element of a vertex: the vertex-th element of a planar channel array.
template <typename T, std::size_t N>
void store(std::span<std::uint8_t> channel, std::uint32_t vertex, const std::array<T, N>& element) {
    // Each format channel is its own array of fixed-size elements. A float3 element is 12 bytes,
    // so vertex 5 is written at byte 60.
    std::memcpy(channel.data() + std::size_t{vertex} * sizeof element, element.data(), sizeof element);
}

// A colour component as a byte: clamped to [0, 1], scaled and truncated; a component
// that is not a number counts as 0.
std::uint32_t colour_byte(double value) {
    // Written as !(value > 0) so that NaN takes this branch along with zero and negative values.
    // 0.5 gives 127, because 127.5 is truncated.
    if (!(value > 0.0)) return 0;
    if (value >= 1.0) return 255;
    return static_cast<std::uint32_t>(value * 255.0);
}

// Starts at +infinity and -infinity so the first point sets both corners. The radius is measured
// from the origin, not from the box centre.
struct Bounds {
    std::array<float, 3> min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::infinity()};
    std::array<float, 3> max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    float radius = 0.0f;

    void include(const std::array<float, 3>& point) {
        for (std::size_t k = 0; k < 3; ++k) {
            min[k] = std::min(min[k], point[k]);
            max[k] = std::max(max[k], point[k]);
        }
        radius = std::max(radius, distance_from_origin(point));
    }

    static float distance_from_origin(const std::array<float, 3>& p) {
        return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    }
};

std::array<float, 3> to_floats(const st::Vector<3>& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Bone indices and weights of one vertex; `position` is the vertex's position index,
// which the skin's weights are kept by.
void store_skinning(const st::Skin& skin, const st::UniqueVertex& vertex, std::uint32_t v, std::uint32_t position,
                    std::span<std::uint8_t> index_channel, std::span<std::uint8_t> weight_channel,
                    const std::string& mesh_name) {
    const std::uint32_t influences = skin.influences;
    if (vertex.bone_indices.size() < influences)
        fail(mesh_name, "unique vertex " + std::to_string(v) + " has fewer bone indices than influences");
    std::array<std::uint16_t, 4> bone_indices{};
    // At most four indices are kept, the unused ones stay 0, and each is narrowed to 16 bits.
    for (std::uint32_t j = 0; j < influences && j < bone_indices.size(); ++j)
        bone_indices[j] = static_cast<std::uint16_t>(vertex.bone_indices[j]);
    store(index_channel, v, bone_indices);

    // A single influence always gets full weight, so the skin's weights are not read.
    if (influences == 1) {
        store(weight_channel, v, std::array<float, 2>{1.0f, 0.0f});
        return;
    }
    // The weights are stored influences-per-position in a row, so with 3 influences position 7
    // uses entries 21 to 23. Unique vertices that share a position therefore share weights.
    const std::size_t first_weight = std::size_t{position} * influences;
    if (first_weight + influences > skin.weights.size())
        fail(mesh_name, "its skin weights do not cover position " + std::to_string(position));
    std::array<float, 4> weights{};
    for (std::uint32_t j = 0; j < influences; ++j) weights[j] = static_cast<float>(skin.weights[first_weight + j].weight);
    switch (influences) {
    case 2:
        store(weight_channel, v, std::array<float, 2>{weights[0], weights[1]});
        break;
    case 3:
        store(weight_channel, v, std::array<float, 3>{weights[0], weights[1], weights[2]});
        break;
    default:
        store(weight_channel, v, weights);
        break;
    }
}

// Writes every unique vertex into the geometry's channels and measures the positions.
Bounds write_vertex_data(const st::Mesh& mesh, std::span<const st::UniqueVertex> vertices, const VertexLayout& layout,
                         ost::Geometry& geometry, const std::string& mesh_name, std::ostream& log,
                         std::ostream& warnings) {
    // One span per format channel, including the bone channels convert_mesh appended after the
    // layout's own, which is why the bone positions index into this same list.
    std::vector<std::span<std::uint8_t>> channels;
    for (std::size_t i = 0; i < layout.format.size(); ++i) channels.push_back(geometry.channel_data(i));
    const st::Skin* skin = mesh.skin();
    const bool skinned = skin != nullptr && skin->influences > 0;
    const bool logging = !st::discards(log);

    Bounds bounds;
    for (std::uint32_t v = 0; v < vertices.size(); ++v) {
        const st::UniqueVertex& vertex = vertices[v];
        // Entry k of any vertex may be read through slot k, because check_same_channels has proved
        // every vertex matches the first.
        for (std::size_t k = 0; k < vertex.entries.size(); ++k) {
            const EntrySlot& slot = layout.slots[k];
            const std::uint32_t index = vertex.entries[k].index;
            const std::span<std::uint8_t> channel =
                slot.format_position < channels.size() ? channels[slot.format_position] : std::span<std::uint8_t>{};
            switch (slot.kind) {
            case EntrySlot::Kind::position: {
                // The static_cast relies on layout_of having checked the channel's class with
                // typed_channel.
                const auto point = to_floats(element_of(*static_cast<const st::Vector3Channel*>(slot.channel), index, mesh_name));
                store(channel, v, point);
                bounds.include(point);
                break;
            }
            case EntrySlot::Kind::colour: {
                const st::Vector<3>& rgb = element_of(*static_cast<const st::Vector3Channel*>(slot.channel), index, mesh_name);
                const st::ChannelIndex* alpha_entry = vertex.entry_of_type(st::ChannelType::alpha);
                const double alpha = layout.alpha != nullptr && alpha_entry != nullptr
                                         ? element_of(*layout.alpha, alpha_entry->index, mesh_name)
                                         : 1.0;
                // Packs alpha, red, green and blue from the high byte down. Alpha 1 with rgb (1,
                // 0.5, 0) gives 0xFFFF7F00. A vertex without an alpha entry is fully opaque.
                const std::uint32_t word = colour_byte(alpha) << 24 | colour_byte(rgb[0]) << 16 |
                                           colour_byte(rgb[1]) << 8 | colour_byte(rgb[2]);
                store(channel, v, std::array<std::uint32_t, 1>{word});
                if (logging) log << "vertex " << v << " alpha=" << alpha << "\n";
                break;
            }
            case EntrySlot::Kind::texture: {
                const st::Vector<2>& uv = element_of(*static_cast<const st::Vector2Channel*>(slot.channel), index, mesh_name);
                // Texture space runs the other way up in the engine; the billboard
                // corner channel holds corners, not texture coordinates.
                const bool corners = slot.channel->number == BillboardFilter::corner_channel_number;
                const double v_coordinate = corners ? uv[1] : -uv[1];
                store(channel, v, std::array<float, 2>{static_cast<float>(uv[0]), static_cast<float>(v_coordinate)});
                break;
            }
            case EntrySlot::Kind::folded:
                break;
            case EntrySlot::Kind::unhandled:
                warnings << "Unhandled datachannel type in mesh " << mesh_name << "\n";
                break;
            }
        }
        // The position index is passed because the skin keeps its weights per position, not per
        // unique vertex.
        if (skinned)
            store_skinning(*skin, vertex, v, entry_index(vertex, st::ChannelType::vertex),
                           channels[layout.bone_index_position], channels[layout.bone_weight_position], mesh_name);
    }
    return bounds;
}

// The mesh's own box, when it has one, replaces the measured one.
void apply_stored_bounds(const st::Mesh& mesh, Bounds& bounds) {
    if (!mesh.has_bounds) return;
    bounds.min = to_floats(mesh.bounds_min);
    bounds.max = to_floats(mesh.bounds_max);
    // With a stored box, the radius is taken from the corner farther from the origin instead of
    // from the points.
    bounds.radius = std::max(Bounds::distance_from_origin(bounds.min), Bounds::distance_from_origin(bounds.max));
}

ost::Vector3 to_vector3(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// The renderer tells its resources' deaths through the process-wide notifier, which
// must exist before the first atom; the exporter's has no listener.
void ensure_resource_notifier() {
    // The holder is static so that a notifier made here stays alive for the rest of the process. A
    // new one is made only while instance() reports none.
    static std::unique_ptr<ost::ResourceNotifier> exporter_notifier;
    if (ost::ResourceNotifier::instance() == nullptr) exporter_notifier = std::make_unique<ost::ResourceNotifier>();
}

std::unique_ptr<ost::MeshProducer> make_geometry_producer(const VertexLayout& layout, const std::string& mesh_name,
                                                          std::ostream& log) {
    // The keys are mapping channel numbers, not ordinals. Channel 2 takes priority, then channel
    // 1; with neither, the producer handles normals only.
    if (const auto second = layout.texture_map.find(2); second != layout.texture_map.end()) {
        log << mesh_name << ": Mesh has uv info in channel 2, using this for geometry producer, uv index is "
            << second->second << "\n";
        auto producer = std::make_unique<ost::TextureSpaceGP>();
        producer->use_second_uv_set = true;
        return producer;
    }
    if (layout.texture_map.contains(1)) {
        log << mesh_name << ": Mesh did not have uv info in channel 2, defaulting to channel 1\n";
        return std::make_unique<ost::TextureSpaceGP>();
    }
    log << mesh_name << ": Mesh did not have uv info in channel 1 or 2, defaulting to normal managing gp\n";
    return std::make_unique<ost::NormalManagingGP>();
}

// Reorders the triangles inside each atom for a FIFO vertex cache of `cache_size`,
// each atom starting with an empty cache. The atoms keep their ranges.
void reorder_for_vertex_cache(std::span<std::uint16_t> indices, std::span<const ost::RenderAtom> atoms,
                              std::size_t cache_size) {
    // Each atom covers its own run of 3 × primitive_count indices from start_index. The runs
    // follow each other without overlap, so reordering one atom never touches another.
    for (const ost::RenderAtom& atom : atoms)
        reorder_triangles_for_vertex_cache(indices.subspan(atom.start_index, 3 * std::size_t{atom.primitive_count}),
                                           cache_size);
}

}  // namespace

void OstrelSerializer::convert_mesh(const st::Mesh& mesh, ost::Model& model, ost::PersistentObjectList& list) {
    // The mesh is known by its model's name in every log line and error.
    const std::string mesh_name = model.name.text();
    log_ << "Serializing mesh " << mesh_name << "\n";
    const st::UniqueVertexChannel& unique = unique_vertex_channel(mesh, mesh_name);
    const std::span<const st::UniqueVertex> vertices = unique.values;
    log_ << "Mesh " << mesh_name << " has " << vertices.size() << " unique vertices.\n";
    if (vertices.empty()) fail(mesh_name, "it has no unique vertices");
    // At most 65536 vertices, so indices run from 0 to 65535 and fit 16 bits.
    if (vertices.size() > max_indexable_vertices)
        fail(mesh_name, "its " + std::to_string(vertices.size()) + " unique vertices do not fit 16-bit indices");
    check_same_channels(vertices, mesh_name);

    auto geometry = std::make_unique<ost::Geometry>();
    VertexLayout layout = layout_of(vertices.front(), mesh_name, log_, warnings_);

    const st::Skin* skin = mesh.skin();
    // Cleared first so that a mesh without a skin, or with zero influences, has no bones.
    model.bones = nullptr;
    if (skin != nullptr && skin->influences > 0) {
        log_ << "Mesh " << mesh_name << " has a skin with " << skin->influences << " bones per vertex\n";
        // The bone channels go after every channel from the layout. Their positions are recorded
        // so write_vertex_data can find them.
        layout.bone_index_position = layout.format.size();
        layout.format.push_back({ost::channel_types::ushort4, ost::semantics::bone_indices});
        layout.bone_weight_position = layout.format.size();
        layout.format.push_back({weight_channel_type(skin->influences), ost::semantics::bone_weights});
        // The list takes ownership of the bones; the model keeps only a raw pointer.
        auto bones = make_skin_bones(*skin, [this](const st::Node* node) { return object_of(node); }, mesh_name, log_);
        model.bones = bones.get();
        list.add(std::move(bones));
    }

    auto topology = make_topology(mesh, unique, mesh_name);
    write_smoothing_groups(vertices, topology->group_bytes, mesh_name, log_);

    // The format must be complete, bone channels included, before this call, because
    // write_vertex_data writes into every channel_data span it provides.
    geometry->set_format(static_cast<std::uint32_t>(vertices.size()), layout.format);
    Bounds bounds = write_vertex_data(mesh, vertices, layout, *geometry, mesh_name, log_, warnings_);
    apply_stored_bounds(mesh, bounds);

    auto index_producer = std::make_unique<ost::TopologyIP>();
    index_producer->set_topology(topology.get());

    // Node flag 2 sets bit 1 and node flag 1 sets bit 0, so both together give 3.
    model.flags = (mesh.node_flag_2() ? 2u : 0u) | (mesh.node_flag_1() ? 1u : 0u);
    model.bounds.min = bounds.min;
    model.bounds.max = bounds.max;
    model.bounds.radius = bounds.radius;
    model.bounds.flags = 0;
    ost::RenderStateQueue::notify(&model, ost::Object3D::transform_changed);
    log_ << "Bounding volume for mesh " << mesh_name << ": min point is " << to_vector3(bounds.min)
         << ", max point is " << to_vector3(bounds.max) << ", sphere radius is " << bounds.radius << "\n";

    // An unknown mesh material is reported to errors_, and the default group stays in use, so the
    // export carries on.
    ost::MaterialGroup* group = default_material_group_;
    if (const st::Material* material = mesh.material(); material == nullptr) {
        log_ << "Assigned default material to " << mesh_name << "\n";
    } else if (const auto found = material_groups_.find(material); found != material_groups_.end()) {
        group = found->second;
        log_ << "Assigned material group " << group->name.text() << "\n";
    } else {
        errors_ << "Unknown material " << material->name << " in mesh " << mesh_name << "\n";
    }
    model.material_group = group;
    model.light_set = nullptr;

    std::unique_ptr<ost::MeshProducer> geometry_producer = make_geometry_producer(layout, mesh_name, log_);
    geometry_producer->set_geometry(geometry.get());
    geometry_producer->set_topology(topology.get());

    ensure_resource_notifier();

    // Each run of faces with one material and one boneset is one atom.
    const auto engine_material_of = [&](const st::Face& face, bool first_face) {
        if (face.material == nullptr) {
            // Only a first face without a material is logged; later ones get the default silently.
            // An unknown face material, by contrast, is reported for each face.
            if (first_face) log_ << "No material for face in " << mesh_name << ", using default\n";
            return default_material_;
        }
        if (const auto found = materials_.find(face.material); found != materials_.end()) return found->second;
        errors_ << "Encountered face with unknown material for " << mesh_name << ", using default\n";
        return default_material_;
    };
    // The atom acts as a template: close_atom copies it, then moves start_index past the faces
    // just closed.
    ost::RenderAtom atom;
    atom.atom_kind = ost::atom_kinds::model;
    atom.primitive_kind = ost::primitive_kinds::triangle_list;
    atom.index_source = index_producer.get();
    atom.vertex_sources = {geometry_producer.get()};
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    ost::Material* current_material = nullptr;
    std::uint32_t current_boneset = 0;
    const auto close_atom = [&] {
        atom.first_vertex = lowest;
        // The vertex range spans the lowest to the highest index the atom's faces use, so faces
        // using vertices 4 to 9 give first_vertex 4 and vertex_count 6.
        atom.vertex_count = highest - lowest + 1;
        model.material_indices.push_back(material_index(*group, *current_material));
        model.atoms.push_back(atom);
        atom.start_index += 3 * atom.primitive_count;
        atom.primitive_count = 0;
        lowest = std::numeric_limits<std::uint32_t>::max();
        highest = 0;
    };
    bool first_face = true;
    for (const st::Face& face : mesh.faces()) {
        ost::Material* material = engine_material_of(face, first_face);
        if (first_face) {
            current_material = material;
            current_boneset = face.boneset();
        } else if (material != current_material || face.boneset() != current_boneset) {
            close_atom();
            current_material = material;
            current_boneset = face.boneset();
        }
        first_face = false;
        for (std::uint32_t index : face.triplet(&unique).index) {
            lowest = std::min(lowest, index);
            highest = std::max(highest, index);
        }
        ++atom.primitive_count;
    }
    // A mesh with no faces produces no atoms.
    if (!first_face) close_atom();
    if (model.bones != nullptr)
        log_ << "Generated " << model.atoms.size() << " atoms for " << mesh_name << ", " << model.bones->bonesets.size()
             << " bonesets\n";

    log_ << "Optimizing for vertex cache, size " << vertex_cache_size_ << "\n";
    // Runs after the atoms are fixed, because the reordering stays inside each atom's index range.
    reorder_for_vertex_cache(topology->indices, model.atoms, static_cast<std::size_t>(vertex_cache_size_));

    geometry->name = ost::Symbol(mesh_name + ".Geometry");
    topology->name = ost::Symbol(mesh_name + ".Topology");
    geometry_producer->name = ost::Symbol(mesh_name + ".GeometryProducer");
    index_producer->name = ost::Symbol(mesh_name + ".IndexProducer");
    // The producers, the topology and the model's atoms hold raw pointers into these objects; the
    // list owns them from here on.
    list.add(std::move(geometry));
    list.add(std::move(topology));
    list.add(std::move(geometry_producer));
    list.add(std::move(index_producer));
}
