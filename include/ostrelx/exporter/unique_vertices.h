#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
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

// A unique vertex's entries, one per channel its corners are told apart by. A mesh has
// a handful of channels, so up to four entries live inside the vertex and a mesh of
// many vertices makes no allocation for each; more than four go to the heap.
class ChannelIndices {
public:
    static constexpr std::size_t inline_capacity = 4;

    ChannelIndices() = default;
    ChannelIndices(std::initializer_list<ChannelIndex> entries) { assign(entries.begin(), entries.end()); }
    ChannelIndices(const ChannelIndices&) = default;
    ChannelIndices& operator=(const ChannelIndices&) = default;
    // A moved-from list is left empty, whichever storage it used.
    ChannelIndices(ChannelIndices&& other) noexcept
        : inline_(other.inline_), heap_(std::move(other.heap_)), size_(std::exchange(other.size_, 0)) {}
    ChannelIndices& operator=(ChannelIndices&& other) noexcept {
        inline_ = other.inline_;
        heap_ = std::move(other.heap_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ChannelIndices& operator=(std::initializer_list<ChannelIndex> entries) {
        assign(entries.begin(), entries.end());
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ChannelIndex* data() { return on_heap() ? heap_.data() : inline_.data(); }
    const ChannelIndex* data() const { return on_heap() ? heap_.data() : inline_.data(); }
    ChannelIndex* begin() { return data(); }
    ChannelIndex* end() { return data() + size_; }
    const ChannelIndex* begin() const { return data(); }
    const ChannelIndex* end() const { return data() + size_; }
    ChannelIndex& operator[](std::size_t k) { return data()[k]; }
    const ChannelIndex& operator[](std::size_t k) const { return data()[k]; }

    void reserve(std::size_t count) {
        if (count > inline_capacity) heap_.reserve(count);
    }
    void clear() {
        heap_.clear();
        size_ = 0;
    }
    void push_back(const ChannelIndex& entry) {
        if (size_ < inline_capacity) {
            inline_[size_] = entry;
        } else {
            if (size_ == inline_capacity) heap_.assign(inline_.begin(), inline_.end());
            heap_.push_back(entry);
        }
        ++size_;
    }
    void assign(const ChannelIndex* first, const ChannelIndex* last) {
        clear();
        reserve(static_cast<std::size_t>(last - first));
        for (; first != last; ++first) push_back(*first);
    }

private:
    bool on_heap() const { return size_ > inline_capacity; }

    std::array<ChannelIndex, inline_capacity> inline_{};
    std::vector<ChannelIndex> heap_;
    std::uint32_t size_ = 0;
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
    ChannelIndices entries;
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
