/*
 * Packs plain positions, optional texture coordinates, indices and group bytes into a Geometry and
 * a Topology, then reads one three-float channel back from a producer run over them. The
 * constructor fills the storage. produce then hands the producer pointers to that storage, asks
 * for its format, finds the channel with the wanted semantic and copies it out vertex by vertex.
 * The fixture has to be alive while a producer given its members is used.
 */
#pragma once

#include <cstring>
#include <vector>

#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/topology.h"

namespace ost::test {

// Two floats per point, which matches the 8 bytes per point copied into the texture channel.
struct UVPoint {
    float u = 0.0f;
    float v = 0.0f;
};

// A triangle mesh in the stored form: positions and, when given, first-set texture
// coordinates, the triangle list and one group byte per vertex.
struct MeshFixture {
    Geometry geometry;
    Topology topology;

    MeshFixture(const std::vector<Vector3>& positions, const std::vector<UVPoint>& uvs,
                const std::vector<std::uint16_t>& indices, const std::vector<std::uint8_t>& groups) {
        std::vector<VertexChannel> format{{channel_types::float3, semantics::position}};
        // The texture channel is added only when uvs are given, so channel 1 exists only then;
        // positions are always channel 0.
        if (!uvs.empty()) format.push_back({channel_types::float2, semantics::first_texture + 1});
        geometry.set_format(static_cast<std::uint32_t>(positions.size()), format);
        // Copies 12 bytes per vertex, which relies on Vector3 being three packed floats.
        std::memcpy(geometry.channel_data(0).data(), positions.data(), positions.size() * 12);
        // uvs.size() points are copied into a channel sized for positions.size() vertices, so uvs
        // must not outnumber positions.
        if (!uvs.empty()) std::memcpy(geometry.channel_data(1).data(), uvs.data(), uvs.size() * 8);
        topology.indices = indices;
        topology.index_count = static_cast<std::uint32_t>(indices.size());
        topology.group_bytes = groups;
    }

    // The produced vertices, split into their channels by semantic.
    template <class Producer>
    std::vector<Vector3> produce(Producer& producer, std::uint32_t semantic) {
        producer.set_geometry(&geometry);
        producer.set_topology(&topology);
        std::vector<VertexChannel> format;
        std::uint32_t count = 0;
        producer.get_format(format, count);
        std::uint32_t stride = 0, offset = 0;
        bool found = false;
        for (const VertexChannel& channel : format) {
            // The first channel with the semantic wins; a later one with the same semantic only
            // adds to the stride.
            if (channel.semantic == semantic && !found) {
                offset = stride;
                found = true;
            }
            // The stride is the sum of every channel's size, because the buffer holds each
            // vertex's channels side by side. If a 12-byte channel comes before the wanted one,
            // the offset is 12.
            stride += element_size(channel.type);
        }
        std::vector<std::byte> buffer(std::size_t{stride} * count);
        producer.produce(buffer, 0, count);
        std::vector<Vector3> values(count);
        // Copies 12 bytes per vertex. If no channel matched, the offset stays 0 and the first
        // channel's bytes come back.
        for (std::uint32_t i = 0; i < count; ++i) std::memcpy(&values[i], buffer.data() + i * stride + offset, 12);
        return values;
    }
};

}  // namespace ost::test
