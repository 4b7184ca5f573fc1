#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producer.h"
#include "ostrelx/scene/topology.h"

// The producers that turn a Geometry and a Topology into the interleaved vertices a
// renderer draws, adding normals (NormalManagingGP) or a whole tangent frame
// (TextureSpaceGP) computed from the triangles.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t normal_managing_gp = 0x2C1F096F;
inline constexpr std::uint32_t texture_space_gp = 0x5ED2532F;
}  // namespace type_ids

// One channel inside a vertex buffer: element i lies at base + offset + i * stride.
struct VertexStreamElement {
    std::uint32_t offset = 0;
    std::uint32_t stride = 0;
    std::uint32_t count = 0;
    std::byte* base = nullptr;
    std::uint32_t type = 0;
    std::uint32_t semantic = 0;
    std::uint8_t flag = 0;

    std::byte* element(std::uint32_t i) const { return base + offset + std::size_t{i} * stride; }
};

// The arrays of a Geometry, one element description per channel.
std::vector<VertexStreamElement> planar_elements(Geometry& geometry);
// Interleaved vertices of `channels` in `buffer`, which holds `vertex_count` of them.
std::vector<VertexStreamElement> interleaved_elements(std::span<const VertexChannel> channels,
                                                      std::uint32_t vertex_count, std::span<std::byte> buffer);
// The first element with this semantic, or an element of type and semantic 0.
VertexStreamElement find_element(std::span<const VertexStreamElement> elements, std::uint32_t semantic);
// Copies the elements both hold, when their types have the same size of 4 to 16 bytes.
void copy_elements(const VertexStreamElement& from, const VertexStreamElement& to);

// A producer reading one Geometry and one Topology that it refers to, not owns.
class MeshProducer : public UVScaleOffsetBase {
public:
    HwUploadableResource* acquire() override;
    void release() override;
    Geometry* geometry() override { return geometry_; }
    const Geometry* geometry() const override { return geometry_; }
    void set_geometry(Geometry* geometry) override { geometry_ = geometry; }
    Topology* topology() override { return topology_; }
    const Topology* topology() const override { return topology_; }
    void set_topology(Topology* topology) override { topology_ = topology; }

    // The references of geometry and topology; producers write no name.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Refuses a loaded topology with an index past the geometry's vertices.
    void finalize() override;

    // Writes the vertices in the format of get_format. The destination must hold
    // `vertex_count` of them; vertices past the geometry's own count get no source
    // data, and triangles with a corner past either count are left out.
    void produce(std::span<std::byte> destination, std::uint32_t unused, std::uint32_t vertex_count) override;

protected:
    // Writes the generated channels, reading positions and triangles.
    virtual void generate(std::span<const VertexStreamElement> source, std::span<const VertexStreamElement> output,
                          std::uint32_t vertex_count) const = 0;
    virtual bool is_generated(std::uint32_t semantic) const = 0;
    Geometry& checked_geometry() const;

    Geometry* geometry_ = nullptr;
    Topology* topology_ = nullptr;
};

class NormalManagingGP : public MeshProducer {
public:
    static constexpr std::uint32_t class_id = type_ids::normal_managing_gp;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || MeshProducer::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // The geometry's channels with a three-float normal after the bone weights, else
    // after the last position, else first.
    void get_format(std::vector<VertexChannel>& channels, std::uint32_t& vertex_count) override;

private:
    void generate(std::span<const VertexStreamElement> source, std::span<const VertexStreamElement> output,
                  std::uint32_t vertex_count) const override;
    bool is_generated(std::uint32_t semantic) const override { return semantic == semantics::normal; }
};

class TextureSpaceGP : public MeshProducer {
public:
    static constexpr std::uint32_t class_id = type_ids::texture_space_gp;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || MeshProducer::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // The geometry's channels followed by binormal, tangent and normal.
    void get_format(std::vector<VertexChannel>& channels, std::uint32_t& vertex_count) override;

    // Texture coordinates of mapping channel 2 instead of 1.
    bool use_second_uv_set = false;

private:
    void generate(std::span<const VertexStreamElement> source, std::span<const VertexStreamElement> output,
                  std::uint32_t vertex_count) const override;
    bool is_generated(std::uint32_t semantic) const override {
        return semantic == semantics::normal || semantic == semantics::binormal || semantic == semantics::tangent;
    }
};

}  // namespace ost
