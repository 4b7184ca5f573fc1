#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrelx/scene/persistent_object.h"

// The base of the producers that turn stored vertex data into the vertex stream a
// renderer draws. The producers themselves (normals, tangent frames) build on
// UVScaleOffsetBase.
namespace ost {

class Geometry;
class Topology;
class HwUploadableResource;

namespace type_ids {
inline constexpr std::uint32_t geometry_producer = 0x5B504537;
inline constexpr std::uint32_t uv_scale_offset_base = 0x11376E37;
}  // namespace type_ids

// One channel of a vertex format: its data type and its semantic.
struct VertexChannel {
    std::uint32_t type = 0;
    std::uint32_t semantic = 0;

    friend bool operator==(const VertexChannel&, const VertexChannel&) = default;
};

class GeometryProducer : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::geometry_producer;

    // Takes the next instance id of the process.
    GeometryProducer();
    GeometryProducer(const GeometryProducer&) = delete;
    GeometryProducer& operator=(const GeometryProducer&) = delete;
    // Tells the process-wide resource notifier, when there is one.
    ~GeometryProducer() override;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    // Takes a hold on the vertex resource and returns it; the base holds nothing.
    virtual HwUploadableResource* acquire() { return nullptr; }
    virtual bool query_flag() const { return false; }
    // The channels of the produced vertices and their count.
    virtual void get_format(std::vector<VertexChannel>& channels, std::uint32_t& vertex_count) = 0;
    // Writes `vertex_count` vertices in the produced format into `destination`.
    virtual void produce(std::span<std::byte> destination, std::uint32_t unused, std::uint32_t vertex_count) = 0;
    // Gives a hold taken by acquire back.
    virtual void release() {}
    virtual Geometry* geometry() { return nullptr; }
    virtual const Geometry* geometry() const { return nullptr; }
    // Raises ErrorWithCStack for a producer that takes no geometry.
    virtual void set_geometry(Geometry* geometry);
    virtual Topology* topology() { return nullptr; }
    virtual const Topology* topology() const { return nullptr; }
    // Raises ErrorWithCStack for a producer that takes no topology.
    virtual void set_topology(Topology* topology);

    std::uint32_t device_resource_word = 0;
    std::uint32_t version_word = 0;
    const std::uint32_t instance_id;
};

// The next instance id a GeometryProducer takes (the count made so far).
std::uint32_t next_geometry_producer_instance_id();

// A remap of texture coordinates; owns its values.
struct UVRemapEntry {
    std::vector<float> values;
};

// Producers that remap texture coordinates. Never made on its own: its type id in a
// list is GeometryProducer's.
class UVScaleOffsetBase : public GeometryProducer {
public:
    static constexpr std::uint32_t own_id = type_ids::uv_scale_offset_base;

    bool is_kind_of(std::uint32_t id) const override { return id == own_id || GeometryProducer::is_kind_of(id); }

    std::vector<UVRemapEntry> remap_entries;
    std::uint32_t remap_word = 0;
};

}  // namespace ost
