// Normals and tangent frames for a mesh of about a million triangles: our geometry
// producers against assimp's smooth-normal and tangent-space steps, on the same
// meshes in one run.
//
//   producer_bench [repetitions]
//
// The mesh is a rolling height field in eight patches of 255 x 255 vertices (a patch
// fits the 16-bit indices of a topology), written as a Wavefront file into a temporary
// folder. Each side gets the mesh in the form its steps take: ours the indexed form
// (assimp's import with identical vertices joined), assimp's one vertex per triangle
// corner, as its smooth-normal step requires, on a fresh import each repetition (the
// steps change the scene). Every vertex is its own smoothing run, as assimp smooths per vertex. The
// median of each side is printed with the ratio ours / assimp (below 1: ours is faster).

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/topology.h"

namespace {

constexpr int patches = 8;
constexpr int side = 255;

void write_height_field(const std::filesystem::path& path) {
    std::ofstream out(path);
    int first = 1;
    for (int patch = 0; patch < patches; ++patch) {
        out << "o patch" << patch << "\n";
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                float px = static_cast<float>(x + patch * (side - 1));
                float py = static_cast<float>(y);
                out << "v " << px << ' ' << py << ' ' << 3.0f * std::sin(px * 0.1f) * std::cos(py * 0.13f) << "\n";
                out << "vt " << px / 64.0f << ' ' << py / 64.0f << "\n";
            }
        for (int y = 0; y + 1 < side; ++y)
            for (int x = 0; x + 1 < side; ++x) {
                int a = first + y * side + x, b = a + 1, c = a + side, d = c + 1;
                out << "f " << a << '/' << a << ' ' << b << '/' << b << ' ' << d << '/' << d << "\n";
                out << "f " << a << '/' << a << ' ' << d << '/' << d << ' ' << c << '/' << c << "\n";
            }
        first += side * side;
    }
}

// A scene read by its own importer, which owns it.
std::unique_ptr<Assimp::Importer> import(const std::filesystem::path& path, unsigned steps) {
    auto importer = std::make_unique<Assimp::Importer>();
    if (importer->ReadFile(path.string(), steps) == nullptr) {
        std::fprintf(stderr, "producer_bench: assimp cannot read %s: %s\n", path.c_str(), importer->GetErrorString());
        std::exit(1);
    }
    return importer;
}

struct Mesh {
    ost::Geometry geometry;
    ost::Topology topology;
};

std::vector<std::unique_ptr<Mesh>> meshes_of(const aiScene& scene, std::size_t& triangles) {
    std::vector<std::unique_ptr<Mesh>> meshes;
    triangles = 0;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        const aiMesh& source = *scene.mMeshes[m];
        auto mesh = std::make_unique<Mesh>();
        std::vector<ost::VertexChannel> format{{ost::channel_types::float3, ost::semantics::position},
                                               {ost::channel_types::float2, ost::semantics::first_texture + 1}};
        mesh->geometry.set_format(source.mNumVertices, format);
        auto positions = mesh->geometry.channel_data(0);
        auto uvs = mesh->geometry.channel_data(1);
        for (unsigned v = 0; v < source.mNumVertices; ++v) {
            std::memcpy(positions.data() + 12 * v, &source.mVertices[v], 12);
            std::memcpy(uvs.data() + 8 * v, &source.mTextureCoords[0][v], 8);
            mesh->topology.group_bytes.push_back(static_cast<std::uint8_t>(v & 3));
        }
        for (unsigned f = 0; f < source.mNumFaces; ++f)
            for (unsigned k = 0; k < 3; ++k)
                mesh->topology.indices.push_back(static_cast<std::uint16_t>(source.mFaces[f].mIndices[k]));
        mesh->topology.index_count = static_cast<std::uint32_t>(mesh->topology.indices.size());
        triangles += source.mNumFaces;
        meshes.push_back(std::move(mesh));
    }
    return meshes;
}

double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Producer>
void produce_all(std::vector<std::unique_ptr<Mesh>>& meshes, std::vector<std::byte>& buffer) {
    for (auto& mesh : meshes) {
        Producer producer;
        producer.set_geometry(&mesh->geometry);
        producer.set_topology(&mesh->topology);
        std::vector<ost::VertexChannel> format;
        std::uint32_t count = 0;
        producer.get_format(format, count);
        std::size_t stride = 0;
        for (const auto& channel : format) stride += ost::element_size(channel.type);
        buffer.resize(stride * count);
        producer.produce(buffer, 0, count);
    }
}

void post_process(Assimp::Importer& importer, unsigned steps) {
    if (importer.ApplyPostProcessing(steps) == nullptr) {
        std::fprintf(stderr, "producer_bench: assimp's steps failed: %s\n", importer.GetErrorString());
        std::exit(1);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("producer_bench." + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(folder);
    std::filesystem::path model = folder / "height_field.obj";
    write_height_field(model);

    std::size_t triangles = 0;
    std::vector<std::unique_ptr<Mesh>> meshes = meshes_of(*import(model, aiProcess_JoinIdenticalVertices)->GetScene(), triangles);
    std::vector<std::byte> buffer;
    std::vector<double> ours_normals, ours_frames, peer_normals, peer_frames;
    for (int r = 0; r < repetitions; ++r) {
        ours_normals.push_back(seconds([&] { produce_all<ost::NormalManagingGP>(meshes, buffer); }));
        ours_frames.push_back(seconds([&] { produce_all<ost::TextureSpaceGP>(meshes, buffer); }));
        auto for_normals = import(model, 0);
        peer_normals.push_back(seconds([&] { post_process(*for_normals, aiProcess_GenSmoothNormals); }));
        auto for_frames = import(model, 0);
        peer_frames.push_back(
            seconds([&] { post_process(*for_frames, aiProcess_GenSmoothNormals | aiProcess_CalcTangentSpace); }));
    }
    std::filesystem::remove_all(folder);

    // The table goes to standard error; standard output carries the rows of bench/run.sh
    // (name, unit, ours, peer, tab-separated).
    std::fprintf(stderr, "%zu triangles in %zu meshes, median of %d runs\n", triangles, meshes.size(), repetitions);
    std::fprintf(stderr, "%-16s %12s %12s %8s\n", "step", "ours ms", "assimp ms", "ratio");
    auto row = [](const char* name, double ours, double peer) {
        std::fprintf(stderr, "%-16s %12.1f %12.1f %8.2f\n", name, ours * 1e3, peer * 1e3, ours / peer);
        std::printf("%s (1M triangles)\tms\t%.1f\t%.1f\n", name, ours * 1e3, peer * 1e3);
    };
    row("normals", median(ours_normals), median(peer_normals));
    row("tangent frames", median(ours_frames), median(peer_frames));
    return 0;
}
