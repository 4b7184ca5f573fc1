/*
 * Holds a mesh's 16-bit index list with its kind and count, saves and loads it low byte first, and
 * serves it through TopologyIP as an index producer. TopologyIP counts holders in the topology's
 * use_count: acquire raises it, and release lowers it and, on reaching zero, may drop the local
 * index copy. index_count is kept apart from the vector, so get_format still reports the count
 * after that copy is gone.
 */
#include "ostrelx/scene/topology.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/resource_notifier.h"

namespace ost {

Topology::Topology(std::uint32_t kind_, std::uint32_t count) : kind(kind_), indices(count), index_count(count) {}

void Topology::release_local_copy() {
    if (discard_when_released) indices = {};
}

std::int64_t Topology::first_index_at_or_above(std::uint32_t vertex_count) const {
    // Gives the position of the first index that is not a valid vertex for vertex_count vertices,
    // or -1 when every index is valid. For example, indices {0, 3, 5} with 4 vertices give 1.
    auto found = std::ranges::find_if(indices, [&](std::uint16_t index) { return index >= vertex_count; });
    return found == indices.end() ? -1 : found - indices.begin();
}

void Topology::save(Archive& archive, ReferenceMap& references) const {
    write_u32(archive, kind);
    write_u32(archive, static_cast<std::uint32_t>(indices.size()));
    for (std::uint16_t index : indices) {
        // Low byte first: index 0x0102 is written as 02 and then 01.
        std::uint8_t bytes[2] = {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
        archive.checked_write(bytes, 2);
    }
    write_u32(archive, static_cast<std::uint32_t>(group_bytes.size()));
    if (!group_bytes.empty())
        archive.checked_write(group_bytes.data(), static_cast<std::uint32_t>(group_bytes.size()));
    PersistentObject::save(archive, references);
}

void Topology::load(Archive& archive, ReferenceMap& references) {
    kind = read_u32(archive);
    index_count = read_u32(archive);
    // Checked against the bytes remaining before anything is allocated. For example, with 10 bytes
    // left, a count of 6 needs 12 bytes and throws.
    if (index_count > bytes_left(archive) / 2)
        throw std::range_error("Topology of " + std::to_string(index_count) + " indices runs past the end of " +
                               archive.name());
    std::vector<std::uint8_t> bytes(std::size_t{index_count} * 2);
    if (!bytes.empty()) archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    indices.assign(index_count, 0);
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);

    std::uint32_t group_count = read_u32(archive);
    // The same guard for the group bytes, at one byte each.
    if (group_count > bytes_left(archive))
        throw std::range_error("Topology of " + std::to_string(group_count) + " group bytes runs past the end of " +
                               archive.name());
    group_bytes.assign(group_count, 0);
    if (group_count != 0) archive.checked_read(group_bytes.data(), group_count);
    // The base part is read only when bytes remain after the groups.
    if (archive.position() < archive.size()) PersistentObject::load(archive, references);
}

IndexProducer::~IndexProducer() {
    if (ResourceNotifier* notifier = ResourceNotifier::instance()) notifier->notify_index_producer_destroyed(this);
}

Topology& TopologyIP::checked_topology() const {
    if (topology_ == nullptr) throw std::logic_error("[TopologyIP] No topology to serve indices from");
    return *topology_;
}

HwUploadableResource* TopologyIP::acquire() {
    Topology& topology = checked_topology();
    ++topology.use_count;
    return &topology;
}

void TopologyIP::release() {
    Topology& topology = checked_topology();
    // A release with no matching acquire throws, so the count never goes below zero.
    if (topology.use_count <= 0) throw std::logic_error("[TopologyIP] Release without a hold on the topology");
    if (--topology.use_count == 0) topology.release_local_copy();
}

void TopologyIP::get_format(std::uint32_t& kind, std::uint32_t& index_count) const {
    const Topology& topology = checked_topology();
    kind = topology.kind;
    index_count = topology.index_count;
}

void TopologyIP::copy_indices(std::span<std::uint16_t> destination, std::uint32_t first) const {
    const Topology& topology = checked_topology();
    // Written so that no sum can overflow. For example, with 10 indices, first 8 and 3 wanted
    // gives 3 > 2 and throws, while first 10 with an empty destination passes.
    if (first > topology.indices.size() || destination.size() > topology.indices.size() - first)
        throw std::out_of_range("[TopologyIP] Indices " + std::to_string(first) + " to " +
                                std::to_string(first + destination.size()) + " lie outside the " +
                                std::to_string(topology.indices.size()) + " indices held");
    std::copy_n(topology.indices.begin() + first, destination.size(), destination.begin());
}

void TopologyIP::save(Archive& archive, ReferenceMap& references) const {
    write_u32(archive, references.reference_index(topology_, false));
}

void TopologyIP::load(Archive& archive, ReferenceMap& references) {
    // topology_ is resolved through the reference map from the stored index, which is the index
    // that save writes.
    patch_reference(references, read_u32(archive), &topology_);
}

}  // namespace ost
