#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_tree.h"

// Unique vertices: every distinct face corner of a mesh (its position, normal,
// colour, alpha and texture indices, tangent frame, bones and material) becomes one
// element of a channel the engine's vertex buffer is built from.
namespace st {

struct ChannelIndex {
    DataChannel* channel = nullptr;
    std::uint32_t index = 0;
};

class UniqueVertex {
public:
    // Entries compare in order as unsigned indices; normals count only through the
    // first vertex entry, where two frames more than 60 degrees apart also keep two
    // corners apart; then bone indices, then material (in creation order). Throws
    // MessageException when the two vertices index different channels.
    bool operator<(const UniqueVertex& other) const;
    // The first entry of a channel of that type, or null.
    const ChannelIndex* entry_of_type(ChannelType type) const;
    bool has_channel_type(ChannelType type) const { return entry_of_type(type) != nullptr; }

    // Carried along for printing; not part of the identity.
    std::uint32_t smoothing_group = 0;
    std::vector<ChannelIndex> entries;
    // Per influence slot, the position of the slot's bone in the face's boneset.
    std::vector<std::int32_t> bone_indices;
    // Not part of the identity.
    std::uint32_t boneset = 0;
    std::uint8_t has_tangent_space = 0;
    Vector<3> tangent;
    Vector<3> binormal;
    Material* material = nullptr;
    // Orders two corners whose tangent frames keep them apart: the one met first is
    // less, so the order never depends on where a vertex happens to be stored.
    std::uint64_t sequence = 0;
};

// "unique vertex (1, 2, 3), smoothing group 4, material name" (or "<none>").
std::ostream& operator<<(std::ostream& out, const UniqueVertex& vertex);

using UniqueVertexChannel = DataChannelImpl<UniqueVertex>;
template <>
void DataChannelImpl<UniqueVertex>::print(std::ostream& out) const;

struct TangentFrame {
    Vector<3> tangent;
    Vector<3> binormal;
};

// The tangent and binormal of a triangle from its corner positions and texture
// coordinates, computed in single precision and normalised in double. A triangle
// whose coordinates do not span u (or v) gets a not-a-number binormal (or tangent).
TangentFrame face_tangent_frame(const Vector<3> (&positions)[3], const Vector<2> (&uvs)[3]);

// The texture channel tangent frames are taken from: the last numbered 2, else the
// first numbered 1, else none.
Vector2Channel* tangent_source(const Mesh& mesh);

// Renumbers the positions in order of first use by the faces, unused ones last in
// their old order, and moves the skin's weights along with them.
void renumber_positions(Mesh& mesh);

// Builds the mesh's unique-vertex channel, sorted, and gives every face a triplet
// into it. Runs after the faces are ordered and, for a skinned mesh, have bonesets.
UniqueVertexChannel& build_unique_vertices(Mesh& mesh);

// The whole conversion of one mesh: faces ordered by material (and bone locality
// when skinned), positions renumbered, bonesets built, unique vertices made.
// `boneset_size` is the most bones a boneset holds when the skin has more.
// Throws MessageException, naming `mesh_name`, for a mesh the conversion cannot
// read: no vertex channel, an index past the end of a channel it reads, or skin
// weights that do not cover every position.
void make_mesh_unique(Mesh& mesh, std::uint32_t boneset_size, const std::string& mesh_name);

}  // namespace st
