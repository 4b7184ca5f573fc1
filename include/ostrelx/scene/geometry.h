#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrelx/scene/geometry_producer.h"
#include "ostrelx/scene/persistent_object.h"

// Vertex data of one mesh, stored planar: one tightly packed array per channel, the
// arrays one after another in channel order.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t geometry = 0x7AB072D3;
}  // namespace type_ids

// Channel data types; the value indexes the element size table.
namespace channel_types {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t float1 = 1;
inline constexpr std::uint32_t float2 = 2;
inline constexpr std::uint32_t float3 = 3;
inline constexpr std::uint32_t float4 = 4;
inline constexpr std::uint32_t packed_colour = 5;
inline constexpr std::uint32_t ushort4 = 7;
// Types 0 to this one have a size; anything above is not a channel type.
inline constexpr std::uint32_t last = 8;
}  // namespace channel_types

// Channel semantics that the producers read or write.
namespace semantics {
inline constexpr std::uint32_t position = 1;
inline constexpr std::uint32_t normal = 2;
inline constexpr std::uint32_t colour = 5;
inline constexpr std::uint32_t first_texture = 6;  // + the mapping channel
inline constexpr std::uint32_t bone_indices = 15;
inline constexpr std::uint32_t bone_weights = 17;
inline constexpr std::uint32_t binormal = 20;
inline constexpr std::uint32_t tangent = 21;
}  // namespace semantics

// Bytes of one element of a channel type; 0 for a type outside the table.
std::uint32_t element_size(std::uint32_t type);
bool is_channel_type(std::uint32_t type);

// A resource the renderer can copy to the device; producers count their holds on it,
// and when the last is given back the local copy may go.
class HwUploadableResource {
public:
    HwUploadableResource() = default;
    HwUploadableResource(const HwUploadableResource&) = default;
    HwUploadableResource& operator=(const HwUploadableResource&) = default;
    virtual ~HwUploadableResource() = default;

    virtual void release_local_copy() = 0;

    std::int32_t use_count = 0;
};

class Geometry : public PersistentObject, public HwUploadableResource {
public:
    static constexpr std::uint32_t class_id = type_ids::geometry;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    // Reads vertex count, channel list, data and, when bytes are left, the name. The
    // channel list and the data must fit the bytes of the archive.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Drops the data (when allowed) but keeps the channel list.
    void release_local_copy() override;

    // Changes the vertex count and the channel list. Channels that are in both lists
    // keep their first min(old, new) vertices; everything else is left for the caller
    // to fill. Nothing changes when count and list stay the same.
    void set_format(std::uint32_t new_vertex_count, std::span<const VertexChannel> new_channels);

    // The array of channel i, vertex_count elements of its type's size.
    std::span<std::uint8_t> channel_data(std::size_t index);
    std::span<const std::uint8_t> channel_data(std::size_t index) const;
    // The index of the first channel with this semantic, or -1.
    int find_channel(std::uint32_t semantic) const;

    std::uint32_t vertex_count = 0;
    std::vector<VertexChannel> channels;
    std::vector<std::uint32_t> channel_offsets;
    std::uint32_t stride = 0;
    // vertex_count * stride bytes, or empty once the local copy is released.
    std::vector<std::uint8_t> data;
    bool discard_when_released = true;
};

}  // namespace ost
