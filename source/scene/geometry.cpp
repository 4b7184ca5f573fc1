/*
 * Keeps vertex data in planar form: one byte block in which each channel holds vertex_count
 * elements of its type's size, starting at its offset in channel_offsets. stride is the sum of the
 * element sizes. set_format rebuilds the block for a new vertex count or channel list and keeps
 * the data of channels present in both. save and load write and read the vertex count, the channel
 * descriptors, the raw bytes and then the base object's data.
 */
#include "ostrelx/scene/geometry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"

namespace ost {

namespace {

// Indexed by channel type; element_size guards the index with is_channel_type.
constexpr std::array<std::uint32_t, channel_types::last + 1> element_sizes{0, 4, 8, 12, 16, 4, 4, 8, 12};

}  // namespace

bool is_channel_type(std::uint32_t type) { return type <= channel_types::last; }

std::uint32_t element_size(std::uint32_t type) { return is_channel_type(type) ? element_sizes[type] : 0; }

void Geometry::release_local_copy() {
    // Only geometry marked discard_when_released drops its bytes. The channel list survives, but
    // vertex_count and stride reset to zero.
    if (!discard_when_released || data.empty()) return;
    data = {};
    vertex_count = 0;
    stride = 0;
}

void Geometry::set_format(std::uint32_t new_vertex_count, std::span<const VertexChannel> new_channels) {
    // An unchanged count and channel list returns early, keeping the data.
    if (new_vertex_count == vertex_count && std::ranges::equal(new_channels, channels)) return;
    for (const VertexChannel& channel : new_channels)
        if (!is_channel_type(channel.type))
            throw std::invalid_argument("Vertex channel type " + std::to_string(channel.type) + " has no size");

    std::vector<std::uint32_t> new_offsets;
    // Sums are kept in 64 bits so a total past 32-bit offsets is caught below and not wrapped.
    // Example: channels of 12 and 8 bytes over 10 vertices get offsets 0 and 120, a block of 200
    // bytes and a stride of 20.
    std::uint64_t running_offset = 0;
    std::uint64_t new_stride = 0;
    for (const VertexChannel& channel : new_channels) {
        new_offsets.push_back(static_cast<std::uint32_t>(running_offset));
        running_offset += std::uint64_t{element_size(channel.type)} * new_vertex_count;
        new_stride += element_size(channel.type);
    }
    if (running_offset > UINT32_MAX)
        throw std::length_error("Vertex data of " + std::to_string(running_offset) + " bytes is too large");

    std::vector<std::uint8_t> new_data(static_cast<std::size_t>(running_offset));
    // Only the smaller vertex count is copied; when growing, the new vertices stay zero-filled.
    std::uint32_t kept = std::min(vertex_count, new_vertex_count);
    for (std::size_t j = 0; j < channels.size(); ++j)
        for (std::size_t i = 0; i < new_channels.size(); ++i) {
            // A channel is kept only if type and semantic both match, so the byte count is the
            // same in the old and new layout.
            if (!(channels[j] == new_channels[i]) || data.empty()) continue;
            std::size_t bytes = std::size_t{kept} * element_size(new_channels[i].type);
            if (bytes != 0) std::memcpy(new_data.data() + new_offsets[i], data.data() + channel_offsets[j], bytes);
        }

    data = std::move(new_data);
    vertex_count = new_vertex_count;
    stride = static_cast<std::uint32_t>(new_stride);
    channels.assign(new_channels.begin(), new_channels.end());
    channel_offsets = std::move(new_offsets);
}

std::span<std::uint8_t> Geometry::channel_data(std::size_t index) {
    if (data.empty()) return {};
    // at() checks the index against channel_offsets; a released geometry yields an empty span.
    return {data.data() + channel_offsets.at(index), std::size_t{vertex_count} * element_size(channels[index].type)};
}

std::span<const std::uint8_t> Geometry::channel_data(std::size_t index) const {
    // Reuses the non-const overload, which reads but does not change the object.
    return const_cast<Geometry*>(this)->channel_data(index);
}

int Geometry::find_channel(std::uint32_t semantic) const {
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i].semantic == semantic) return static_cast<int>(i);
    // Returns the first channel with the semantic, or -1 when there is none.
    return -1;
}

void Geometry::save(Archive& archive, ReferenceMap& references) const {
    write_u32(archive, vertex_count);
    write_u32(archive, static_cast<std::uint32_t>(channels.size()));
    for (const VertexChannel& channel : channels) {
        write_u32(archive, channel.type);
        write_u32(archive, channel.semantic);
    }
    // Empty data writes no bytes, and load then reads none because its byte count is zero too.
    if (!data.empty()) archive.checked_write(data.data(), static_cast<std::uint32_t>(data.size()));
    PersistentObject::save(archive, references);
}

void Geometry::load(Archive& archive, ReferenceMap& references) {
    data = {};
    channels.clear();
    channel_offsets.clear();
    stride = 0;
    vertex_count = read_u32(archive);
    std::uint32_t channel_count = read_u32(archive);
    // Each channel descriptor takes 8 bytes, so a count larger than the remaining bytes allow is
    // rejected before any loop runs.
    if (channel_count > bytes_left(archive) / 8)
        throw std::range_error("Geometry of " + std::to_string(channel_count) + " channels runs past the end of " +
                               archive.name());
    std::uint64_t running_offset = 0;
    std::uint64_t total_stride = 0;
    for (std::uint32_t i = 0; i < channel_count; ++i) {
        VertexChannel channel;
        channel.type = read_u32(archive);
        channel.semantic = read_u32(archive);
        if (!is_channel_type(channel.type))
            throw std::range_error("Geometry channel " + std::to_string(i) + " has the unknown type " +
                                   std::to_string(channel.type));
        channels.push_back(channel);
        channel_offsets.push_back(static_cast<std::uint32_t>(running_offset));
        running_offset += std::uint64_t{element_size(channel.type)} * vertex_count;
        total_stride += element_size(channel.type);
    }
    // The data size is checked against the remaining bytes before any allocation, so a corrupt
    // vertex count cannot force a huge resize.
    if (running_offset > bytes_left(archive))
        throw std::range_error("Geometry data of " + std::to_string(running_offset) + " bytes (" +
                               std::to_string(vertex_count) + " vertices) runs past the end of " + archive.name());
    stride = static_cast<std::uint32_t>(total_stride);
    data.resize(static_cast<std::size_t>(running_offset));
    if (!data.empty()) archive.checked_read(data.data(), static_cast<std::uint32_t>(data.size()));
    // The base object's data is read only if bytes remain, so an archive ending after the vertex
    // data still loads.
    if (archive.position() < archive.size()) PersistentObject::load(archive, references);
}

}  // namespace ost
