// The exporter's mesh steps against meshoptimizer on the same meshes, in one run:
//
//   meshopt_bench [repetitions]
//
// Meshes of 100,000 and 1,000,000 triangles come in two kinds: a grid (a rolling
// height field) and a real model (assimp's Wuson.ply read through libassimp, repeated
// side by side until it has enough triangles). Both are held as the exporter's mesh
// extraction gives them: positions, normals and texture coordinates in pools of their
// own, each triangle corner indexing the three.
//
// Unique vertices: the exporter's unique-vertex build (tangent frames, corner keys,
// the sorted channel) against meshopt_generateVertexRemap over one record per corner
// holding the same indices and the material. A further row times the whole per-mesh
// conversion of the unique-vertex filter (faces ordered, positions renumbered, then
// the build). The unique counts are printed as rows of their own: they agree where no
// tangent frames fold over at a shared corner.
//
// Vertex-cache order: the model file's triangle order for a FIFO cache of 16 against
// meshopt_optimizeVertexCacheFifo with the same cache, over one vertex per position;
// the ACMR rows give each output's average cache miss ratio under
// meshopt_analyzeVertexCache (FIFO of 16). Ours is a fixed greedy walk, meshoptimizer's
// a better one: its ratio is the lower.
//
// Standard output carries the rows of bench/run.sh (name, unit, ours, peer,
// tab-separated); standard error the table. Times are the processor time of the
// running thread, the median of the repetitions after one warm-up run. The heap keeps
// the memory it is given back, for both sides alike, as an export of many meshes runs:
// on a virtual machine the first touch of fresh pages can cost more than the work done
// on them, and would measure the kernel rather than the step.

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <malloc.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertices.h"
#include "ostrelx/exporter/vertex_cache_order.h"
#include "processor_time.h"

namespace {

const char* const real_model = "/usr/share/assimp/models/PLY/Wuson.ply";

// A triangle mesh in the extraction's form: per corner, indices into three pools.
struct CornerMesh {
    std::string kind;
    std::vector<st::Vector<3>> positions;
    std::vector<st::Vector<3>> normals;
    std::vector<st::Vector<2>> uvs;
    // (position, normal, texture) per corner, three corners per triangle.
    std::vector<std::array<std::uint32_t, 3>> corners;

    std::size_t triangles() const { return corners.size() / 3; }
    // " (<kind> <size>)", the suffix of the mesh's row names.
    std::string label() const {
        const std::string size = triangles() >= 1000000 ? "1M" : std::to_string(triangles() / 1000) + "k";
        return " (" + kind + " " + size + ")";
    }
};

// A height field of smooth normals, cut to `triangles` triangles.
CornerMesh grid_mesh(std::size_t triangles) {
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(triangles / 2.0)));
    CornerMesh mesh{"grid", {}, {}, {}, {}};
    const std::size_t row = side + 1;
    for (std::size_t y = 0; y < row; ++y)
        for (std::size_t x = 0; x < row; ++x) {
            const double px = static_cast<double>(x), py = static_cast<double>(y);
            const double h = 3.0 * std::sin(px * 0.1) * std::cos(py * 0.13);
            mesh.positions.push_back({{px, py, h}});
            const double dx = 0.3 * std::cos(px * 0.1) * std::cos(py * 0.13), dy = -0.39 * std::sin(px * 0.1) * std::sin(py * 0.13);
            const double length = std::sqrt(dx * dx + dy * dy + 1.0);
            mesh.normals.push_back({{-dx / length, -dy / length, 1.0 / length}});
            mesh.uvs.push_back({{px / 64.0, py / 64.0}});
        }
    const auto corner = [&](std::size_t x, std::size_t y) {
        const auto i = static_cast<std::uint32_t>(y * row + x);
        mesh.corners.push_back({i, i, i});
    };
    for (std::size_t y = 0; y < side && mesh.triangles() < triangles; ++y)
        for (std::size_t x = 0; x < side && mesh.triangles() < triangles; ++x) {
            corner(x, y), corner(x + 1, y), corner(x + 1, y + 1);
            if (mesh.triangles() < triangles) corner(x, y), corner(x + 1, y + 1), corner(x, y + 1);
        }
    return mesh;
}

// Gives each distinct value one index, as the host's channels hold each value once.
template <typename Value>
class Pool {
public:
    explicit Pool(std::vector<Value>& values) : values_(values) {}
    std::uint32_t index_of(const Value& value) {
        const auto [it, added] = index_.try_emplace(value.v, static_cast<std::uint32_t>(values_.size()));
        if (added) values_.push_back(value);
        return it->second;
    }

private:
    std::vector<Value>& values_;
    std::map<decltype(Value::v), std::uint32_t> index_;
};

// The real model, copies of it side by side (each its own positions, sharing normals
// and texture coordinates), cut to `triangles` triangles.
CornerMesh real_mesh(std::size_t triangles) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(real_model, aiProcess_Triangulate);
    if (!scene || scene->mNumMeshes == 0) {
        std::fprintf(stderr, "meshopt_bench: assimp cannot read %s: %s\n", real_model, importer.GetErrorString());
        std::exit(1);
    }
    CornerMesh model{"real", {}, {}, {}, {}};
    Pool<st::Vector<3>> positions(model.positions), normals(model.normals);
    Pool<st::Vector<2>> uvs(model.uvs);
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh& source = *scene->mMeshes[m];
        for (unsigned f = 0; f < source.mNumFaces; ++f) {
            if (source.mFaces[f].mNumIndices != 3) continue;
            for (unsigned k = 0; k < 3; ++k) {
                const unsigned v = source.mFaces[f].mIndices[k];
                const aiVector3D& p = source.mVertices[v];
                const aiVector3D n = source.HasNormals() ? source.mNormals[v] : aiVector3D(0, 0, 1);
                const aiVector3D t = source.HasTextureCoords(0) ? source.mTextureCoords[0][v] : aiVector3D(0, 0, 0);
                model.corners.push_back({positions.index_of({{p.x, p.y, p.z}}), normals.index_of({{n.x, n.y, n.z}}),
                                         uvs.index_of({{t.x, t.y}})});
            }
        }
    }
    CornerMesh mesh{"real", {}, model.normals, model.uvs, {}};
    for (std::size_t copy = 0; mesh.triangles() < triangles; ++copy) {
        const auto first = static_cast<std::uint32_t>(mesh.positions.size());
        for (const auto& p : model.positions) mesh.positions.push_back({{p[0] + 10.0 * static_cast<double>(copy), p[1], p[2]}});
        for (std::size_t c = 0; c < model.corners.size() && mesh.triangles() < triangles; c += 3)
            for (std::size_t k = 0; k < 3; ++k) {
                auto corner = model.corners[c + k];
                corner[0] += first;
                mesh.corners.push_back(corner);
            }
    }
    return mesh;
}

// The exporter's mesh of the corners: one face per triangle with a triplet each for
// positions, normals and texture channel 1, all of one material.
std::unique_ptr<st::Mesh> scene_mesh(const CornerMesh& source, st::Material* material) {
    auto mesh = std::make_unique<st::Mesh>(material, 0, 0);
    auto positions = std::make_unique<st::Vector3Channel>(st::ChannelType::vertex);
    auto normals = std::make_unique<st::Vector3Channel>(st::ChannelType::normal);
    auto uvs = std::make_unique<st::Vector2Channel>(st::ChannelType::texture_vertex);
    uvs->number = 1;
    positions->values = source.positions;
    normals->values = source.normals;
    uvs->values = source.uvs;
    for (std::size_t c = 0; c < source.corners.size(); c += 3) {
        st::Face face(1, material);
        for (auto* channel : {static_cast<st::DataChannel*>(positions.get()), static_cast<st::DataChannel*>(normals.get()),
                              static_cast<st::DataChannel*>(uvs.get())}) {
            st::IndexTriplet triplet;
            triplet.channel = channel;
            const std::size_t which = channel == positions.get() ? 0 : channel == normals.get() ? 1 : 2;
            for (std::size_t k = 0; k < 3; ++k) triplet.index[k] = source.corners[c + k][which];
            face.triplets.push_back(triplet);
        }
        mesh->add_face(face);
    }
    mesh->add_data_channel(std::move(positions));
    mesh->add_data_channel(std::move(normals));
    mesh->add_data_channel(std::move(uvs));
    return mesh;
}

using bench::median;
using bench::seconds;

struct Row {
    std::string name;
    std::string unit;
    double ours;
    double peer;
};

// The unique-vertex rows of one mesh: the build, the whole conversion, the counts.
std::vector<Row> unique_vertex_rows(const CornerMesh& source, int repetitions) {
    st::Material material("bench", nullptr);
    struct CornerRecord {
        std::uint32_t position, normal, uv, material;
    };
    std::vector<CornerRecord> records;
    for (const auto& corner : source.corners) records.push_back({corner[0], corner[1], corner[2], material.id()});
    std::vector<unsigned int> remap(records.size());

    std::vector<double> build, conversion, peer;
    std::size_t our_count = 0, peer_count = 0;
    for (int r = 0; r <= repetitions; ++r) {
        // The build runs on a mesh whose faces and positions are already in order, as
        // the conversion leaves them.
        auto mesh = scene_mesh(source, &material);
        std::stable_sort(mesh->faces().begin(), mesh->faces().end());
        st::renumber_positions(*mesh);
        build.push_back(seconds([&] { our_count = st::build_unique_vertices(*mesh).values.size(); }));
        mesh = scene_mesh(source, &material);
        conversion.push_back(seconds([&] { st::make_mesh_unique(*mesh, 54, "bench"); }));
        peer.push_back(seconds([&] {
            peer_count = meshopt_generateVertexRemap(remap.data(), nullptr, records.size(), records.data(), records.size(),
                                                     sizeof(CornerRecord));
        }));
        if (r == 0) {  // the warm-up
            build.clear();
            conversion.clear();
            peer.clear();
        }
    }
    const std::string label = source.label();
    return {{"unique-vertex build" + label, "ms", median(build) * 1e3, median(peer) * 1e3},
            {"unique-vertex filter, whole mesh" + label, "ms", median(conversion) * 1e3, median(peer) * 1e3},
            {"unique vertices" + label, "count", static_cast<double>(our_count), static_cast<double>(peer_count)}};
}

// The vertex-cache rows of one mesh: the time of each order and each output's ACMR.
std::vector<Row> vertex_cache_rows(const CornerMesh& source, int repetitions) {
    constexpr std::size_t cache_size = 16;
    // One vertex per position: the real model's corners all differ in their normals or
    // texture coordinates, which would leave no vertex shared for a cache to keep.
    std::vector<std::uint32_t> indices;
    for (const auto& corner : source.corners) indices.push_back(corner[0]);
    const std::size_t vertices = source.positions.size();
    std::vector<std::uint32_t> ours, peer(indices.size());
    std::vector<double> our_times, peer_times;
    for (int r = 0; r <= repetitions; ++r) {
        ours = indices;
        our_times.push_back(seconds([&] { reorder_triangles_for_vertex_cache(std::span<std::uint32_t>(ours), cache_size); }));
        peer_times.push_back(seconds([&] {
            meshopt_optimizeVertexCacheFifo(peer.data(), indices.data(), indices.size(), vertices, cache_size);
        }));
        if (r == 0) {  // the warm-up
            our_times.clear();
            peer_times.clear();
        }
    }
    const auto acmr = [&](const std::vector<std::uint32_t>& order) {
        return static_cast<double>(
            meshopt_analyzeVertexCache(order.data(), order.size(), vertices, cache_size, 0, 0).acmr);
    };
    const std::string label = source.label();
    return {{"vertex-cache order" + label, "ms", median(our_times) * 1e3, median(peer_times) * 1e3},
            {"vertex-cache ACMR" + label, "ratio", acmr(ours), acmr(peer)}};
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
    std::vector<Row> rows;
    for (const std::size_t triangles : {std::size_t{100000}, std::size_t{1000000}})
        for (const auto& make : {grid_mesh, real_mesh}) {
            const CornerMesh mesh = make(triangles);
            for (auto& row : unique_vertex_rows(mesh, repetitions)) rows.push_back(std::move(row));
            for (auto& row : vertex_cache_rows(mesh, repetitions)) rows.push_back(std::move(row));
        }

    std::fprintf(stderr, "processor time, median of %d runs; peer: meshoptimizer %d\n", repetitions, MESHOPTIMIZER_VERSION);
    std::fprintf(stderr, "%-52s %6s %12s %12s %8s\n", "step", "unit", "ours", "meshopt", "ratio");
    for (const Row& row : rows) {
        // Ratios such as the ACMR need their decimals.
        const int decimals = row.unit == "ratio" ? 3 : 1;
        std::fprintf(stderr, "%-52s %6s %12.*f %12.*f %8.2f\n", row.name.c_str(), row.unit.c_str(), decimals, row.ours,
                     decimals, row.peer, row.ours / row.peer);
        std::printf("%s\t%s\t%.*f\t%.*f\n", row.name.c_str(), row.unit.c_str(), decimals, row.ours, decimals, row.peer);
    }
    return 0;
}
