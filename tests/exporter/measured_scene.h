#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertices.h"

// Small scenes for the measuring filters: mesh nodes with the channels a test names,
// and faces indexing them.
namespace measured_scene {

inline st::Mesh& add_mesh(st::Scene& scene, const std::string& name) {
    auto* mesh = new st::Mesh(nullptr, 0, 0);
    scene.add_node(new st::Node(name, st::Matrix(), st::Matrix(), nullptr, mesh));
    return *mesh;
}

template <typename Channel>
Channel& add_channel(st::Mesh& mesh, st::ChannelType type, std::int32_t number = 0) {
    auto channel = std::make_unique<Channel>(type);
    channel->number = number;
    Channel& added = *channel;
    mesh.add_data_channel(std::move(channel));
    return added;
}

inline st::Vector3Channel& add_positions(st::Mesh& mesh, std::initializer_list<st::Vector<3>> positions) {
    auto& channel = add_channel<st::Vector3Channel>(mesh, st::ChannelType::vertex);
    channel.values = positions;
    return channel;
}

inline st::Vector2Channel& add_uvs(st::Mesh& mesh, std::int32_t number, std::vector<st::Vector<2>> uvs) {
    auto& channel = add_channel<st::Vector2Channel>(mesh, st::ChannelType::texture_vertex, number);
    channel.values = std::move(uvs);
    return channel;
}

// A unique-vertex channel of `count` vertices, as the unique-vertex filter leaves it.
inline void add_unique_vertices(st::Mesh& mesh, std::size_t count) {
    add_channel<st::UniqueVertexChannel>(mesh, st::ChannelType::unique_vertex).values.resize(count);
}

struct Corners {
    st::DataChannel* channel;
    std::uint32_t a, b, c;
};

// A face of `material` whose corners index each listed channel at a, b and c.
inline void add_face(st::Mesh& mesh, st::Material* material, std::initializer_list<Corners> corners) {
    st::Face face(0, material);
    for (const Corners& c : corners) face.triplets.push_back({c.channel, {c.a, c.b, c.c}});
    mesh.add_face(face);
}

inline void add_face(st::Mesh& mesh, std::initializer_list<Corners> corners) { add_face(mesh, nullptr, corners); }

inline const st::Metric& metric(st::Mesh& mesh, const std::string& name) { return *mesh.metrics().at(name); }

}  // namespace measured_scene
