#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/persistent_object.h"

// The index list of one mesh, and the index producers that hand it to the renderer.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t topology = 0x4C507A13;
inline constexpr std::uint32_t index_producer = 0x7C0D26DD;
inline constexpr std::uint32_t topology_ip = 0x03B634BD;
}  // namespace type_ids

// A triangle list of 16-bit vertex indices, with one group byte per vertex: bit 0 flips
// where a smoothing-group run starts, bit 1 where a tangent-frame run starts.
class Topology : public PersistentObject, public HwUploadableResource {
public:
    static constexpr std::uint32_t class_id = type_ids::topology;

    Topology() = default;
    // `index_count` zero indices.
    Topology(std::uint32_t kind, std::uint32_t index_count);

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // Reads kind, indices, group bytes and, when bytes are left, the name. Every
    // count must fit the bytes of the archive.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Drops the indices (when allowed); kind, index count and group bytes stay.
    void release_local_copy() override;

    // The position of the first index that is not below `vertex_count`, or -1.
    std::int64_t first_index_at_or_above(std::uint32_t vertex_count) const;

    std::uint32_t kind = 3;
    std::vector<std::uint16_t> indices;
    std::uint32_t index_count = 0;
    std::vector<std::uint8_t> group_bytes;
    bool discard_when_released = true;
};

// Where a model's render atoms get their indices.
class IndexProducer : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::index_producer;

    IndexProducer() = default;
    IndexProducer(const IndexProducer&) = delete;
    IndexProducer& operator=(const IndexProducer&) = delete;
    // Tells the process-wide resource notifier, when there is one.
    ~IndexProducer() override;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    virtual bool is_dynamic() const { return false; }
    // Takes a hold on the index resource; null when there is none.
    virtual HwUploadableResource* acquire() { return nullptr; }
    virtual void get_format(std::uint32_t& kind, std::uint32_t& index_count) const = 0;
    // Copies `destination.size()` indices from index `first` on.
    virtual void copy_indices(std::span<std::uint16_t> destination, std::uint32_t first) const = 0;
    virtual void release() {}
    virtual Topology* topology() const { return nullptr; }

    std::uint32_t device_word = 0;
    std::uint32_t version = 0;
};

// Serves the indices of a Topology it refers to but does not own.
class TopologyIP : public IndexProducer {
public:
    static constexpr std::uint32_t class_id = type_ids::topology_ip;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || IndexProducer::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // The topology's reference id only: the producer's name is not part of its payload.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Raises std::logic_error without a topology.
    HwUploadableResource* acquire() override;
    // Gives a hold back; the last one lets the topology drop its indices. Raises
    // std::logic_error when no hold is taken.
    void release() override;
    void get_format(std::uint32_t& kind, std::uint32_t& index_count) const override;
    // Raises std::out_of_range for a range outside the indices the topology holds.
    void copy_indices(std::span<std::uint16_t> destination, std::uint32_t first) const override;
    Topology* topology() const override { return topology_; }
    void set_topology(Topology* topology) { topology_ = topology; }

private:
    Topology& checked_topology() const;

    Topology* topology_ = nullptr;
};

}  // namespace ost
