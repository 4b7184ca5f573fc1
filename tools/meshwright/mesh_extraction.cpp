/*
 * Turns a host mesh into the scene tree's mesh. It builds vertex, normal, binormal, tangent,
 * texture, colour, alpha and illumination channels, then one face per host face with an index
 * triplet into each channel in use. For skinned objects it also builds a skin with per-vertex bone
 * weights. extract_mesh needs current_node_ and current_host_node_ set for the node at hand, and
 * needs material_map_ filled by material extraction first. Faces whose indices fall outside a
 * channel are dropped with an error. Skin weights are capped at four per vertex and renormalised.
 */
#include <algorithm>
#include <cmath>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "exporter_plugin.h"
#include "meshwright.h"
#include "ostrelx/exporter/scene_output.h"
#include "ostrelx/platform/populate.h"

namespace {

st::Vector<3> widened(const hostsdk::Point3& p) { return st::Vector<3>{{p.x, p.y, p.z}}; }

template <typename T>
std::unique_ptr<st::DataChannelImpl<T>> make_channel(st::ChannelType type, std::int32_t number = 0) {
    auto channel = std::make_unique<st::DataChannelImpl<T>>(type);
    channel->number = number;
    return channel;
}

void add_triplet(st::Face& face, st::DataChannel* channel, const hostsdk::IndexTriple& indices) {
    face.triplets.push_back(st::IndexTriplet{channel, {indices[0], indices[1], indices[2]}});
}

// A face's triple in a map channel; zeros when the face has none there.
hostsdk::IndexTriple triple_of(std::span<const hostsdk::IndexTriple> triples, int face) {
    const auto index = static_cast<std::size_t>(face);
    // Map faces may be fewer than mesh faces. Face 5 of a map holding three triples gets {0, 0,
    // 0}, which is valid whenever the channel has at least one element.
    return index < triples.size() ? triples[index] : hostsdk::IndexTriple{};
}

// The host's normal at an index; a zero vector when the index is out of range.
hostsdk::Point3 normal_or_zero(const std::vector<hostsdk::Point3>& normals, std::uint32_t index) {
    // Each face corner gets its own copy of the normal, so a bad host normal index yields a zero
    // normal rather than dropping the face.
    return index < normals.size() ? normals[index] : hostsdk::Point3{};
}

bool is_finite(const st::Vector<3>& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Tells the user of positions that no renderer can draw, so that the mesh gets mended:
// the export keeps them as they are, apart from every sound vertex. No count: a model
// reader may have split one vertex into a copy for each face that uses it.
void warn_of_non_finite_positions(std::ostream& warnings, const std::string& mesh_name,
                                  const std::vector<st::Vector<3>>& positions) {
    if (std::all_of(positions.begin(), positions.end(), is_finite)) return;
    warnings << "Mesh " << mesh_name << " has vertex positions that are not finite numbers" << std::endl;
}

// Weights that do not compare (NaN) rank and count as nothing when weights are shared out.
double usable(double weight) { return std::isnan(weight) ? 0.0 : weight; }

}  // namespace

// Returns at the first index at or past its channel's size; for example, vertex index 8 in an
// 8-element channel fails. The error names current_node_, so that must be set.
bool Meshwright::face_is_valid(const st::Face& face, int face_index) {
    // The host's index triples are checked here, once: a bad index would otherwise
    // be read out of bounds by every later step.
    for (const auto& triplet : face.triplets) {
        const std::uint32_t size = triplet.channel->size();
        for (std::uint32_t index : triplet.index) {
            if (index < size) continue;
            *errors_ << "Face " << face_index << " of mesh " << current_node_->name() << " references "
                     << triplet.channel->label() << " element " << index << " beyond the " << size
                     << " the channel holds; the face is left out" << std::endl;
            return false;
        }
    }
    return true;
}

st::Mesh* Meshwright::extract_mesh(hostsdk::IGameObject* object) {
    hostsdk::Mesh* host_mesh = object->mesh();
    if (host_mesh) host_mesh->prepare();
    object->InitializeData();
    const std::string name = current_node_->name();

    st::Material* material = nullptr;
    // A node material missing from material_map_ is reported and the mesh gets none; faces still
    // look up their own materials below.
    if (hostsdk::Material* host_material = current_host_node_->GetNodeMaterial()) {
        const auto found = material_map_.find(host_material);
        if (found != material_map_.end())
            material = found->second;
        else
            *errors_ << "Mesh for node " << name << " has an unknown material, skipping material assignment"
                     << std::endl;
    }
    hostsdk::Node* native = current_host_node_->GetMaxNode();
    auto mesh = std::make_unique<st::Mesh>(material, native->CastShadows() ? 1 : 0, native->second_property() ? 1 : 0);
    // With no host mesh the node still yields a mesh holding only its material and the two 0/1
    // flags, with no channels or faces.
    if (!host_mesh) return mesh.release();
    const hostsdk::Mesh& data = *host_mesh;

    auto vertices = make_channel<st::Vector<3>>(st::ChannelType::vertex);
    auto normals = make_channel<st::Vector<3>>(st::ChannelType::normal);
    auto binormals = make_channel<st::Vector<3>>(st::ChannelType::binormal);
    auto tangents = make_channel<st::Vector<3>>(st::ChannelType::tangent);
    auto colors = make_channel<st::Vector<3>>(st::ChannelType::color);
    auto alphas = make_channel<double>(st::ChannelType::alpha, -2);
    auto illuminations = make_channel<double>(st::ChannelType::illumination, -1);
    // Raw pointers are kept for the face loop, because the unique_ptrs are moved into the mesh
    // below.
    st::DataChannel* vertex_channel = vertices.get();
    st::DataChannel* normal_channel = normals.get();
    st::DataChannel* binormal_channel = binormals.get();
    st::DataChannel* tangent_channel = tangents.get();

    const double unit = snapping_unit();
    ost::sys::reserve_populated(vertices->values, data.vertices.size());
    // Three normals per face rather than one per host normal, since every face corner is given a
    // fresh copy.
    ost::sys::reserve_populated(normals->values, 3 * data.faces.size());
    ost::sys::reserve_populated(binormals->values, data.binormals.size());
    ost::sys::reserve_populated(tangents->values, data.tangents.size());
    for (const auto& p : data.vertices) {
        st::Vector<3> position = widened(p);
        // Snapping rounds each coordinate to the nearest multiple of the unit and passes it
        // through float: 1.26 with unit 0.5 gives q 2.52, which rounds to 3, so 1.5.
        if (unit > 0.0)
            for (std::size_t c = 0; c < 3; ++c)
                position[c] = static_cast<float>(round_to_unit(position[c], unit));
        vertices->values.push_back(position);
    }
    // Checked on the stored, snapped values; round_to_unit keeps NaN as NaN and an infinity as an
    // infinity, so nothing non-finite is hidden by snapping.
    warn_of_non_finite_positions(*warnings_, name, vertices->values);
    for (const auto& b : data.binormals) binormals->values.push_back(widened(b));
    for (const auto& t : data.tangents) tangents->values.push_back(widened(t));
    for (float a : data.alpha) alphas->values.push_back(a);
    for (float i : data.illumination) illuminations->values.push_back(i);
    // Kept so that the face loop can append per-corner normals after the channel has moved into
    // the mesh.
    auto* normal_values = normals.get();
    mesh->add_data_channel(std::move(vertices));
    mesh->add_data_channel(std::move(normals));
    mesh->add_data_channel(std::move(binormals));
    mesh->add_data_channel(std::move(tangents));

    // Each texture channel with the host's triples of its faces.
    std::vector<std::pair<st::DataChannel*, std::span<const hostsdk::IndexTriple>>> texture_channels;
    // Map channel -1 is skipped. Channel 0 feeds the colour channel instead of a texture channel.
    // Every other active number gets a texture channel, filled from the host map when there is
    // one.
    for (int number : data.active_map_channels()) {
        if (number == -1) continue;
        const hostsdk::MapChannel* map = data.map_channel(number);
        if (number == 0) {
            if (map)
                for (const auto& c : map->vertices) colors->values.push_back(widened(c));
            continue;
        }
        auto texture = make_channel<st::Vector<2>>(st::ChannelType::texture_vertex, number);
        if (map) {
            ost::sys::reserve_populated(texture->values, map->vertices.size());
            for (const auto& uv : map->vertices) texture->values.push_back(st::Vector<2>{{uv.x, uv.y}});
        }
        // The host's face triples for this map are kept beside the channel for the face loop;
        // their count may differ from the face count, which triple_of handles.
        texture_channels.emplace_back(texture.get(), data.map_faces(number));
        mesh->add_data_channel(std::move(texture));
    }

    st::DataChannel* alpha_channel = nullptr;
    st::DataChannel* illumination_channel = nullptr;
    st::DataChannel* color_channel = nullptr;
    bool color_synthesized = false;
    // Alpha and illumination join the mesh only when the host gave values, and faces reference
    // them only then.
    if (!alphas->values.empty()) {
        alpha_channel = alphas.get();
        mesh->add_data_channel(std::move(alphas));
    }
    if (!illuminations->values.empty()) {
        illumination_channel = illuminations.get();
        mesh->add_data_channel(std::move(illuminations));
    }
    // Alpha without vertex colours gets a single white colour, so whenever there is an alpha
    // channel there is also a colour channel.
    if (colors->values.empty() && alpha_channel) {
        colors->values.push_back(st::Vector<3>{{1.0, 1.0, 1.0}});
        color_synthesized = true;
    }
    if (!colors->values.empty()) {
        color_channel = colors.get();
        mesh->add_data_channel(std::move(colors));
    }

    const std::span<const hostsdk::IndexTriple> color_faces = data.map_faces(0);
    const int face_count = data.face_count();
    ost::sys::reserve_populated(mesh->faces(), data.faces.size());
    for (int f = 0; f < face_count; ++f) {
        // Every 100 faces the progress bar moves and host messages are pumped, starting with face
        // 0.
        if (f % 100 == 0) {
            exporter_->set_progress(static_cast<float>(f) / static_cast<float>(face_count));
            exporter_->pump_messages(true);
        }
        const hostsdk::MeshFace& host_face = data.faces[static_cast<std::size_t>(f)];
        st::Material* face_material = nullptr;
        if (host_face.material) {
            const auto found = material_map_.find(host_face.material);
            if (found != material_map_.end())
                face_material = found->second;
            else
                *errors_ << "Face contains an unknown material" << std::endl;
        }
        st::Face face(host_face.smoothing_group, face_material);
        add_triplet(face, vertex_channel, host_face.vert);
        // Fresh normal indices come from the end of the normal channel, so face 2 uses normals 6,
        // 7 and 8. This holds even when an earlier face was left out, since its normals were
        // already pushed.
        hostsdk::IndexTriple own_normals{};
        for (std::size_t corner = 0; corner < 3; ++corner) {
            own_normals[corner] = static_cast<std::uint32_t>(normal_values->values.size());
            normal_values->values.push_back(widened(normal_or_zero(data.normals, host_face.norm[corner])));
        }
        add_triplet(face, normal_channel, own_normals);
        // Binormals and tangents reuse the host's normal indices, so their arrays are read in the
        // host's normal indexing.
        add_triplet(face, binormal_channel, host_face.norm);
        add_triplet(face, tangent_channel, host_face.norm);
        if (alpha_channel) add_triplet(face, alpha_channel, host_face.alpha);
        if (illumination_channel) add_triplet(face, illumination_channel, host_face.illum);
        if (color_channel)
            add_triplet(face, color_channel, color_synthesized ? hostsdk::IndexTriple{} : triple_of(color_faces, f));
        for (const auto& [channel, triples] : texture_channels) add_triplet(face, channel, triple_of(triples, f));
        // Validation runs after all triplets are built so that it covers every channel. A dropped
        // face's three normals stay in the normal channel.
        if (face_is_valid(face, f)) mesh->add_face(face);
    }

    // The skin is built after the vertex channel is in the mesh, since extract_skin compares its
    // size with the skin's vertex count.
    if (object->IsObjectSkinned()) extract_skin(object, *mesh);
    *log_ << "Extracted mesh for node " << name << std::endl;
    return mesh.release();
}

void Meshwright::extract_skin(hostsdk::IGameObject* object, st::Mesh& mesh) {
    const std::string name = current_node_->name();
    const hostsdk::Skin* host_skin = object->GetIGameSkin();
    if (!host_skin) {
        *warnings_ << "Mesh " << name << " was flagged as skinned, but did not have skin modifier" << std::endl;
        return;
    }
    // The weights are written per mesh vertex in this channel's order, so the counts must match
    // (checked below).
    const st::DataChannel* vertex_channel = mesh.find_channel(st::ChannelType::vertex);
    // Type 0 is reported as unsupported and any type other than 1 as unknown; only type 1 goes on
    // to build a skin.
    if (host_skin->type == 0) {
        *errors_ << "Mesh " << name << " uses physique skin modifier which is not yet supported, skipped skin export"
                 << std::endl;
        return;
    }
    if (host_skin->type != 1) {
        *errors_ << "Unknown skin type for mesh " << name << std::endl;
        return;
    }
    if (static_cast<std::uint32_t>(host_skin->vertex_count()) != vertex_channel->size()) {
        *errors_ << "Skin for mesh " << name
                 << " has a number of skinned vertices differing from vertex channel size - check modifier stack"
                 << std::endl;
        return;
    }
    auto skin = std::make_unique<st::Skin>(&mesh, current_node_->parent());

    // Bones with a weight worth keeping on some vertex, in the host's handle order.
    const auto by_handle = [](const hostsdk::Node* a, const hostsdk::Node* b) { return a->GetHandle() < b->GetHandle(); };
    // A set ordered by handle, so bones are added to the skin in handle order rather than pointer
    // order.
    std::set<hostsdk::Node*, decltype(by_handle)> used_bones(by_handle);
    std::uint32_t most = 0;
    const bool logging = !st::discards(*log_);
    for (int v = 0; v < host_skin->vertex_count(); ++v) {
        if (logging)
            *log_ << "There are " << host_skin->bone_count(v) << " bones affecting vertex " << v << ", "
                  << host_skin->assigned_bone_count(v) << " according to MAX" << std::endl;
        std::uint32_t count = 0;
        for (int b = 0; b < host_skin->bone_count(v); ++b) {
            // Weights below 0.001 neither count toward a vertex's influences nor make a bone used.
            // A NaN weight compares false and so does count.
            if (host_skin->weight(v, b) < 0.001f) continue;
            ++count;
            used_bones.insert(host_skin->bone(v, b));
        }
        // most is the largest count on any vertex: vertices with 2, 5 and 3 kept weights give 5,
        // which is capped to 4 below.
        most = std::max(most, count);
    }
    if (most == 0)
        *errors_ << "There are no vertex weights for mesh " << name << ", skin will not function" << std::endl;
    // Every vertex then writes exactly this many weights, padding with empty ones, so weights
    // holds influences entries per vertex in vertex order.
    skin->influences = std::min<std::uint32_t>(most, 4);

    const hostsdk::Matrix3 initial_skin = host_skin->initial_skin_tm;
    // Each bone's matrix is the initial skin transform times the inverse of that bone's initial
    // transform.
    for (hostsdk::Node* bone : used_bones)
        skin->add_bone(scene_node_for_host_node(bone),
                       to_st_matrix(initial_skin * host_skin->initial_bone_tm(bone).Inverse()));

    hostsdk::Node* native = current_host_node_->GetMaxNode();
    // With a parent on both sides, the skin matrix is the inverse of the node's transform relative
    // to its parent at time 0. Otherwise it is the inverse of the initial skin transform.
    if (current_node_->parent() && native->GetParentNode())
        skin->skin_matrix = to_st_matrix((native->GetNodeTM(0) * native->GetParentNode()->GetNodeTM(0).Inverse()).Inverse());
    else
        skin->skin_matrix = to_st_matrix(initial_skin.Inverse());

    for (int v = 0; v < host_skin->vertex_count(); ++v) {
        // In reverse bone order, so that a stable sort puts the later of two equal weights first.
        std::vector<st::BoneWeight> pairs;
        for (int b = host_skin->bone_count(v) - 1; b >= 0; --b) {
            hostsdk::Node* bone = host_skin->bone(v, b);
            // Only used_bones filters here, so a weight below 0.001 on a bone used by another
            // vertex is still ranked.
            if (used_bones.contains(bone))
                pairs.push_back(st::BoneWeight{scene_node_for_host_node(bone), usable(host_skin->weight(v, b))});
        }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const st::BoneWeight& a, const st::BoneWeight& b) { return a.weight > b.weight; });
        // For example, weights 0.5, 0.3, 0.1, 0.06 and 0.04 keep the first four and sum to 0.96,
        // then are written as about 0.521, 0.313, 0.104 and 0.063.
        if (pairs.size() > skin->influences) pairs.resize(skin->influences);
        double sum = 0.0;
        for (const auto& pair : pairs) sum += pair.weight;
        std::uint32_t written = 0;
        // Kept weights that sum to zero, including all-NaN weights mapped to 0 by usable, write
        // only empty weights instead of dividing by zero.
        if (sum != 0.0)
            for (const auto& pair : pairs) {
                skin->weights.push_back(st::BoneWeight{pair.bone, pair.weight / sum});
                ++written;
            }
        for (; written < skin->influences; ++written) skin->weights.push_back(st::BoneWeight{});
    }
    mesh.set_skin(std::move(skin));
    *log_ << "Exported skin for mesh " << name << std::endl;
}
