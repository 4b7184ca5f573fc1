/*
 * Turns a Geometry's planar channels into an interleaved vertex buffer. produce builds elements
 * over the destination in the format from get_format, lets generate fill the channels it computes,
 * then copies each remaining source channel whose semantic the output has. NormalManagingGP adds a
 * normal channel averaged over runs of group-byte bit 0. TextureSpaceGP adds binormal, tangent and
 * normal channels from per-triangle UV frames, smoothed by TangentFrameWalk. acquire and release
 * count holders and free the geometry's local copy when none remain. finalize rejects topology
 * indices past the vertex count.
 */
#include "ostrelx/scene/geometry_producers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"

namespace ost {

namespace {

// Shorter sums than this have no direction.
constexpr float min_length = 0.0001f;

// memcpy reads each float from a byte pointer that may not be aligned for float.
Vector3 load_vector3(const std::byte* at) {
    Vector3 v;
    std::memcpy(&v.x, at, 4);
    std::memcpy(&v.y, at + 4, 4);
    std::memcpy(&v.z, at + 8, 4);
    return v;
}

void store_vector3(std::byte* at, const Vector3& v) {
    std::memcpy(at, &v.x, 4);
    std::memcpy(at + 4, &v.y, 4);
    std::memcpy(at + 8, &v.z, 4);
}

// The unit vector of v; zero for a sum too short, or too long or broken (infinite or
// NaN components), to give a direction, so no generated vector is ever NaN.
Vector3 unit_or_zero(const Vector3& v) {
    float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(length >= min_length) || !std::isfinite(length)) return {};
    return v / length;
}

Vector3 finite_or_zero(const Vector3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) ? v : Vector3{};
}

// The three-float channel of a semantic, or none when the stream has no such channel
// of that type.
const VertexStreamElement* float3_element(std::span<const VertexStreamElement> elements, std::uint32_t semantic) {
    for (const VertexStreamElement& element : elements)
        if (element.semantic == semantic) return element.type == channel_types::float3 ? &element : nullptr;
    return nullptr;
}

struct UV {
    float u = 0.0f;
    float v = 0.0f;
};

// Reads the three-float positions, or zeros when the geometry has none.
std::vector<Vector3> read_positions(std::span<const VertexStreamElement> source, std::uint32_t count) {
    std::vector<Vector3> positions(count);
    if (const VertexStreamElement* element = float3_element(source, semantics::position))
        for (std::uint32_t i = 0; i < std::min(count, element->count); ++i)
            positions[i] = load_vector3(element->element(i));
    return positions;
}

// Only the first channel with the semantic is read, and only if it holds two floats; otherwise
// every UV stays zero.
std::vector<UV> read_uvs(std::span<const VertexStreamElement> source, std::uint32_t semantic, std::uint32_t count) {
    std::vector<UV> uvs(count);
    for (const VertexStreamElement& element : source) {
        if (element.semantic != semantic) continue;
        if (element.type == channel_types::float2)
            for (std::uint32_t i = 0; i < std::min(count, element.count); ++i)
                std::memcpy(&uvs[i], element.element(i), 8);
        break;
    }
    return uvs;
}

// Calls f(i0, i1, i2) for each triangle whose corners all lie below `count`.
template <typename F>
void for_each_triangle(const Topology& topology, std::uint32_t count, F f) {
    const std::vector<std::uint16_t>& indices = topology.indices;
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        std::uint32_t i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
        if (i0 < count && i1 < count && i2 < count) f(i0, i1, i2);
    }
}

std::uint8_t group_byte(const Topology& topology, std::uint32_t vertex) {
    return vertex < topology.group_bytes.size() ? topology.group_bytes[vertex] : 0;
}

// Writes no more than the element can hold.
void write_vectors(const VertexStreamElement& to, std::span<const Vector3> values) {
    for (std::uint32_t i = 0; i < std::min<std::size_t>(to.count, values.size()); ++i)
        store_vector3(to.element(i), values[i]);
}

}  // namespace

// Each element covers one planar block, so its stride equals its own element size.
std::vector<VertexStreamElement> planar_elements(Geometry& geometry) {
    std::vector<VertexStreamElement> elements;
    for (std::size_t i = 0; i < geometry.channels.size(); ++i) {
        VertexStreamElement element;
        element.stride = element_size(geometry.channels[i].type);
        element.type = geometry.channels[i].type;
        element.semantic = geometry.channels[i].semantic;
        auto bytes = geometry.channel_data(i);
        element.base = reinterpret_cast<std::byte*>(bytes.data());
        // Without data (released, or never filled) no element can be read.
        element.count = bytes.empty() ? 0 : geometry.vertex_count;
        elements.push_back(element);
    }
    return elements;
}

// Every element shares the same base and stride and differs only in its offset. Example: channels
// of 12 and 8 bytes get offsets 0 and 12 with a stride of 20.
std::vector<VertexStreamElement> interleaved_elements(std::span<const VertexChannel> channels,
                                                      std::uint32_t vertex_count, std::span<std::byte> buffer) {
    std::uint32_t stride = 0;
    for (const VertexChannel& channel : channels) stride += element_size(channel.type);
    if (std::uint64_t{stride} * vertex_count > buffer.size())
        throw std::length_error("A buffer of " + std::to_string(buffer.size()) + " bytes cannot hold " +
                                std::to_string(vertex_count) + " vertices of " + std::to_string(stride) + " bytes");
    std::vector<VertexStreamElement> elements;
    std::uint32_t offset = 0;
    for (const VertexChannel& channel : channels) {
        elements.push_back({offset, stride, vertex_count, buffer.data(), channel.type, channel.semantic, 0});
        offset += element_size(channel.type);
    }
    return elements;
}

VertexStreamElement find_element(std::span<const VertexStreamElement> elements, std::uint32_t semantic) {
    for (const VertexStreamElement& element : elements)
        if (element.semantic == semantic) return element;
    return {};
}

// Copies only when both types have the same size within 4..16 bytes and both bases are set, and
// only up to the smaller count.
void copy_elements(const VertexStreamElement& from, const VertexStreamElement& to) {
    std::uint32_t size = element_size(from.type);
    if (size < 4 || size > 16 || element_size(to.type) != size || from.base == nullptr || to.base == nullptr) return;
    for (std::uint32_t i = 0; i < std::min(from.count, to.count); ++i) std::memcpy(to.element(i), from.element(i), size);
}

Geometry& MeshProducer::checked_geometry() const {
    if (geometry_ == nullptr) throw std::logic_error("[GeometryProducer] No geometry to produce vertices from");
    return *geometry_;
}

HwUploadableResource* MeshProducer::acquire() {
    Geometry& geometry = checked_geometry();
    // Each acquire must be matched by a release.
    ++geometry.use_count;
    return &geometry;
}

void MeshProducer::release() {
    Geometry& geometry = checked_geometry();
    if (geometry.use_count <= 0) throw std::logic_error("[GeometryProducer] Release without a hold on the geometry");
    // The local copy is dropped only when the last holder releases.
    if (--geometry.use_count == 0) geometry.release_local_copy();
}

void MeshProducer::save(Archive& archive, ReferenceMap& references) const {
    // Writes reference indices, not the objects; load patches them back.
    write_u32(archive, references.reference_index(geometry_, false));
    write_u32(archive, references.reference_index(topology_, false));
}

void MeshProducer::load(Archive& archive, ReferenceMap& references) {
    std::uint32_t geometry_id = read_u32(archive);
    std::uint32_t topology_id = read_u32(archive);
    patch_reference(references, geometry_id, &geometry_);
    patch_reference(references, topology_id, &topology_);
}

void MeshProducer::finalize() {
    if (geometry_ == nullptr || topology_ == nullptr) return;
    // The first index at or above the vertex count is reported with its value and position.
    std::int64_t at = topology_->first_index_at_or_above(geometry_->vertex_count);
    if (at < 0) return;
    auto label = [](const PersistentObject& object) {
        return object.name == Symbol() ? std::string("(unnamed)") : object.name.text();
    };
    throw ObjectListError("Topology " + label(*topology_) + " has index " +
                          std::to_string(topology_->indices[static_cast<std::size_t>(at)]) + " at position " +
                          std::to_string(at) + ", past the " + std::to_string(geometry_->vertex_count) +
                          " vertices of geometry " + label(*geometry_) + " that producer " + label(*this) +
                          " draws them from");
}

void MeshProducer::produce(std::span<std::byte> destination, std::uint32_t, std::uint32_t vertex_count) {
    Geometry& geometry = checked_geometry();
    std::vector<VertexChannel> format;
    std::uint32_t ignored = 0;
    get_format(format, ignored);
    std::vector<VertexStreamElement> output = interleaved_elements(format, vertex_count, destination);
    std::vector<VertexStreamElement> source = planar_elements(geometry);

    // Nothing is generated from a geometry whose data was released; output vertices past the
    // source count are left untouched.
    generate(source, output, std::min(vertex_count, geometry.data.empty() ? 0u : geometry.vertex_count));
    for (const VertexStreamElement& from : source) {
        // Generated channels are skipped so the copy does not overwrite computed values.
        if (is_generated(from.semantic)) continue;
        VertexStreamElement to = find_element(output, from.semantic);
        if (to.base != nullptr) copy_elements(from, to);
    }
}

// The normal goes right after the bone weights if there are any, else right after the last
// position channel, else at the front.
void NormalManagingGP::get_format(std::vector<VertexChannel>& channels, std::uint32_t& vertex_count) {
    const Geometry& geometry = checked_geometry();
    channels = geometry.channels;
    vertex_count = geometry.vertex_count;
    auto is = [](std::uint32_t semantic) { return [=](const VertexChannel& c) { return c.semantic == semantic; }; };
    auto at = channels.begin();
    if (auto weights = std::ranges::find_if(channels, is(semantics::bone_weights)); weights != channels.end())
        at = weights + 1;
    else if (auto last = std::find_if(channels.rbegin(), channels.rend(), is(semantics::position));
             last != channels.rend())
        at = last.base();
    channels.insert(at, VertexChannel{channel_types::float3, semantics::normal});
}

void NormalManagingGP::generate(std::span<const VertexStreamElement> source,
                                std::span<const VertexStreamElement> output, std::uint32_t count) const {
    const VertexStreamElement* out = float3_element(output, semantics::normal);
    if (out == nullptr) return;
    std::vector<Vector3> positions = read_positions(source, count);
    std::vector<Vector3> normals(count);
    if (topology_ != nullptr)
        for_each_triangle(*topology_, count, [&](std::uint32_t i0, std::uint32_t i1, std::uint32_t i2) {
            // Face cross products are left unnormalised, so larger triangles weigh more in each
            // vertex sum.
            Vector3 face = cross(positions[i1] - positions[i0], positions[i2] - positions[i0]);
            normals[i0] = normals[i0] + face;
            normals[i1] = normals[i1] + face;
            normals[i2] = normals[i2] + face;
        });

    // One normal for each run of vertices that share bit 0 of their group byte.
    for (std::uint32_t start = 0; start < count;) {
        std::uint8_t bit = topology_ == nullptr ? 0 : group_byte(*topology_, start) & 1;
        std::uint32_t end = start + 1;
        while (end < count && (topology_ == nullptr ? 0 : group_byte(*topology_, end) & 1) == bit) ++end;
        Vector3 sum;
        for (std::uint32_t v = start; v < end; ++v) sum = sum + normals[v];
        Vector3 normal = unit_or_zero(sum);
        std::fill(normals.begin() + start, normals.begin() + end, normal);
        start = end;
    }
    write_vectors(*out, normals);
}

void TextureSpaceGP::save(Archive& archive, ReferenceMap& references) const {
    MeshProducer::save(archive, references);
    // One flag byte follows the two references.
    std::uint8_t flag = use_second_uv_set ? 1 : 0;
    archive.checked_write(&flag, 1);
}

void TextureSpaceGP::load(Archive& archive, ReferenceMap& references) {
    MeshProducer::load(archive, references);
    std::uint8_t flag = 0;
    if (bytes_left(archive) < 1 || archive.checked_read(&flag, 1) != 1)
        throw std::range_error("TextureSpaceGP payload ends before its texture set flag in " + archive.name());
    use_second_uv_set = flag != 0;
}

// Binormal, tangent and normal are appended in that order after the geometry's own channels.
void TextureSpaceGP::get_format(std::vector<VertexChannel>& channels, std::uint32_t& vertex_count) {
    const Geometry& geometry = checked_geometry();
    channels = geometry.channels;
    vertex_count = geometry.vertex_count;
    channels.push_back({channel_types::float3, semantics::binormal});
    channels.push_back({channel_types::float3, semantics::tangent});
    channels.push_back({channel_types::float3, semantics::normal});
}

namespace {

// Sums over the runs and sub-runs of a tangent-space walk: a run shares bit 0 of the
// group byte (one smoothing group), a sub-run shares bits 0 and 1 (one tangent frame).
class TangentFrameWalk {
public:
    TangentFrameWalk(std::vector<Vector3>& tangents, std::vector<Vector3>& binormals, std::vector<Vector3>& normals)
        : tangents_(tangents), binormals_(binormals), normals_(normals) {}

    // The walk must see vertices in order, since runs and sub-runs are consecutive index ranges.
    void run(const Topology* topology, std::uint32_t count) {
        auto group = [&](std::uint32_t v) -> std::uint8_t {
            return topology == nullptr ? 0 : group_byte(*topology, v) & 3;
        };
        for (std::uint32_t v = 0; v < count; ++v) {
            // A change in bits 0 or 1 closes the sub-run; a run closes only when bit 0 also
            // differs from the run's first vertex.
            if (v > 0 && group(v) != group(sub_start_)) {
                close_sub_run(v);
                if ((group(v) & 1) != (group(run_start_) & 1)) close_run(v);
            }
            tangent_sum_ = tangent_sum_ + tangents_[v];
            binormal_sum_ = binormal_sum_ + binormals_[v];
        }
        // With no vertices there is nothing open to close, and sub_start_ would index an empty
        // vector.
        if (count == 0) return;
        close_sub_run(count);
        close_run(count);
    }

private:
    // The frame normal is binormal × tangent, turned to the side of the first vertex's summed face
    // normal, then added into the run's sum.
    void close_sub_run(std::uint32_t end) {
        Vector3 tangent = unit_or_zero(tangent_sum_);
        Vector3 binormal = unit_or_zero(binormal_sum_);
        Vector3 normal = unit_or_zero(cross(binormal, tangent));
        if (dot(normal, normals_[sub_start_]) < 0.0f) normal = -normal;
        normal_sum_ = normal_sum_ + normal;
        std::fill(tangents_.begin() + sub_start_, tangents_.begin() + end, tangent);
        std::fill(binormals_.begin() + sub_start_, binormals_.begin() + end, binormal);
        tangent_sum_ = binormal_sum_ = {};
        sub_start_ = end;
    }

    // Each vertex takes the run normal, flipped where it opposes that vertex's own face-normal
    // sum.
    void close_run(std::uint32_t end) {
        Vector3 normal = unit_or_zero(normal_sum_);
        for (std::uint32_t v = run_start_; v < end; ++v)
            normals_[v] = dot(normals_[v], normal) < 0.0f ? -normal : normal;
        normal_sum_ = {};
        run_start_ = end;
    }

    std::vector<Vector3>& tangents_;
    std::vector<Vector3>& binormals_;
    std::vector<Vector3>& normals_;
    Vector3 tangent_sum_, binormal_sum_, normal_sum_;
    std::uint32_t sub_start_ = 0;
    std::uint32_t run_start_ = 0;
};

// The tangent and binormal of one triangle: the directions in which u and v grow.
// Where the texture coordinates span no area, each falls back to the first edge along
// which its coordinate changes.
void triangle_frame(const Vector3& e1, const Vector3& e2, const UV& d1, const UV& d2, Vector3& tangent,
                    Vector3& binormal) {
    // d is the determinant of the two UV edges; solving e = T·du + B·dv gives the frame. Example:
    // d1 = (1,0) and d2 = (0,1) give d = 1, tangent = e1 and binormal = e2.
    float d = d1.u * d2.v - d2.u * d1.v;
    if (d != 0.0f) {
        tangent = (e1 * d2.v - e2 * d1.v) / d;
        binormal = (e2 * d1.u - e1 * d2.u) / d;
    } else {
        tangent = d1.u != 0.0f ? e1 / d1.u : d2.u != 0.0f ? e2 / d2.u : Vector3{};
        binormal = d1.v != 0.0f ? e1 / d1.v : d2.v != 0.0f ? e2 / d2.v : Vector3{};
    }
    // Division by tiny coordinate steps can overflow, so non-finite results become zero.
    tangent = finite_or_zero(tangent);
    binormal = finite_or_zero(binormal);
}

}  // namespace

void TextureSpaceGP::generate(std::span<const VertexStreamElement> source,
                              std::span<const VertexStreamElement> output, std::uint32_t count) const {
    const VertexStreamElement* normal_out = float3_element(output, semantics::normal);
    const VertexStreamElement* binormal_out = float3_element(output, semantics::binormal);
    const VertexStreamElement* tangent_out = float3_element(output, semantics::tangent);
    if (normal_out == nullptr || binormal_out == nullptr || tangent_out == nullptr) return;

    std::vector<Vector3> positions = read_positions(source, count);
    // The UV semantic is first_texture plus 1, or plus 2 for the second set.
    std::uint32_t uv_semantic = semantics::first_texture + (use_second_uv_set ? 2 : 1);
    std::vector<UV> uvs = read_uvs(source, uv_semantic, count);
    std::vector<Vector3> normals(count), tangents(count), binormals(count);
    if (topology_ != nullptr)
        for_each_triangle(*topology_, count, [&](std::uint32_t i0, std::uint32_t i1, std::uint32_t i2) {
            Vector3 e1 = positions[i1] - positions[i0];
            Vector3 e2 = positions[i2] - positions[i0];
            UV d1{uvs[i1].u - uvs[i0].u, uvs[i1].v - uvs[i0].v};
            UV d2{uvs[i2].u - uvs[i0].u, uvs[i2].v - uvs[i0].v};
            Vector3 face = cross(e1, e2);
            Vector3 tangent, binormal;
            triangle_frame(e1, e2, d1, d2, tangent, binormal);
            for (std::uint32_t i : {i0, i1, i2}) {
                normals[i] = normals[i] + face;
                tangents[i] = tangents[i] + tangent;
                binormals[i] = binormals[i] + binormal;
            }
        });
    // Smoothing happens in place on the three vectors before they are written out.
    TangentFrameWalk(tangents, binormals, normals).run(topology_, count);
    write_vectors(*normal_out, normals);
    write_vectors(*binormal_out, binormals);
    write_vectors(*tangent_out, tangents);
}

}  // namespace ost
