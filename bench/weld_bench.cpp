// The weld filter against meshoptimizer and assimp on one set of a million positions,
// in one run:
//
//   weld_bench [repetitions]
//
// The positions lie in [-10, 10] on each axis, every coordinate a single-precision
// value (assimp holds floats, so both sides see the same numbers). 700,000 are
// distinct; the other 300,000, spread at random among them, each repeat an earlier
// one: half as exact copies, half moved by up to 3e-6 on each axis, well within the
// filter's position tolerance of 1e-5 (a few of those moves round away to nothing).
//
// Exact welding: WeldFilter::weld_channel with tolerance 0 against
// meshopt_generateVertexRemap over the same values; both must find the same number
// of distinct positions. Welding within the tolerance: the weld filter's whole pass
// over a mesh of these positions (weld and faces renumbered) against assimp's
// aiProcess_JoinIdenticalVertices over the same positions, which joins only positions
// equal to within a few units in the last place; the mesh is imported from memory
// without steps, and only Importer::ApplyPostProcessing is timed. The unique counts
// are rows of their own. Being within the tolerance is not transitive, so the weld's
// ordered search leaves some moved copies in groups of their own where other
// positions lie within the tolerance along the first axis: the more densely the
// positions lie, the more of them (in [-1, 1], some 15,000 of the 150,000).
//
// Standard output carries the rows of bench/run.sh (name, unit, ours, peer,
// tab-separated); standard error the table with the ratios. Times are the processor
// time of the running thread, the median of the repetitions after one warm-up run.
// The heap keeps the memory it is given back, for every side alike.

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/version.h>
#include <malloc.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/weld_filter.h"
#include "processor_time.h"

namespace {

constexpr std::size_t position_count = 1000000;
constexpr std::size_t repeat_count = 300000;
constexpr float largest_move = 3e-6f;

std::vector<st::Vector<3>> near_duplicate_positions() {
    std::mt19937 random(20261214);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f), move(-largest_move, largest_move);
    std::vector<bool> repeats(position_count, false);
    std::fill(repeats.begin() + 1, repeats.begin() + 1 + repeat_count, true);
    std::shuffle(repeats.begin() + 1, repeats.end(), random);

    std::vector<st::Vector<3>> positions;
    std::vector<std::size_t> distinct;
    positions.reserve(position_count);
    bool exact = true;
    for (const bool repeat : repeats) {
        if (!repeat) {
            distinct.push_back(positions.size());
            positions.push_back({{coordinate(random), coordinate(random), coordinate(random)}});
            continue;
        }
        st::Vector<3> copy = positions[distinct[std::uniform_int_distribution<std::size_t>(0, distinct.size() - 1)(random)]];
        if (!exact)
            for (double& c : copy.v) c = static_cast<float>(static_cast<float>(c) + move(random));
        exact = !exact;
        positions.push_back(copy);
    }
    return positions;
}

struct MeshScene {
    std::unique_ptr<st::Scene> scene = std::make_unique<st::Scene>();
    st::Vector3Channel* positions = nullptr;
};

// A mesh of the positions: each triangle takes the next three, the last one wraps.
MeshScene scene_of(const std::vector<st::Vector<3>>& positions) {
    MeshScene made;
    st::Scene* scene = made.scene.get();
    auto* mesh = new st::Mesh(nullptr, 0, 0);
    scene->add_node(new st::Node("bench", st::Matrix(), st::Matrix(), nullptr, mesh));
    auto channel = std::make_unique<st::Vector3Channel>(st::ChannelType::vertex);
    channel->values = positions;
    const auto count = static_cast<std::uint32_t>(positions.size());
    for (std::uint32_t first = 0; first < count; first += 3) {
        st::Face face(0, nullptr);
        face.triplets.push_back({channel.get(), {first, (first + 1) % count, (first + 2) % count}});
        mesh->add_face(face);
    }
    made.positions = channel.get();
    mesh->add_data_channel(std::move(channel));
    return made;
}

// The positions as a binary PLY file of quads, four consecutive positions each, so
// that every position is one vertex of assimp's mesh.
std::string ply_of(const std::vector<st::Vector<3>>& positions) {
    std::ostringstream out;
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << positions.size()
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << positions.size() / 4
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const st::Vector<3>& p : positions) {
        const float xyz[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        out.write(reinterpret_cast<const char*>(xyz), sizeof xyz);
    }
    for (std::int32_t first = 0; first + 3 < static_cast<std::int32_t>(positions.size()); first += 4) {
        const unsigned char corners = 4;
        const std::int32_t quad[4] = {first, first + 1, first + 2, first + 3};
        out.write(reinterpret_cast<const char*>(&corners), 1);
        out.write(reinterpret_cast<const char*>(quad), sizeof quad);
    }
    return out.str();
}

std::unique_ptr<Assimp::Importer> import_without_steps(const std::string& ply, std::size_t vertices) {
    auto importer = std::make_unique<Assimp::Importer>();
    const aiScene* scene = importer->ReadFileFromMemory(ply.data(), ply.size(), 0, "ply");
    if (!scene || scene->mNumMeshes != 1 || scene->mMeshes[0]->mNumVertices != vertices) {
        std::fprintf(stderr, "weld_bench: assimp does not read the positions as one mesh of %zu vertices: %s\n",
                     vertices, importer->GetErrorString());
        std::exit(1);
    }
    return importer;
}

using bench::median;
using bench::seconds;

struct Row {
    std::string name;
    std::string unit;
    double ours;
    double peer;
};

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);

    const std::vector<st::Vector<3>> positions = near_duplicate_positions();
    const std::string ply = ply_of(positions);
    std::vector<unsigned int> peer_remap(positions.size());

    std::vector<double> exact_ours, exact_peer, tolerant_ours, tolerant_peer;
    std::size_t exact_count = 0, exact_peer_count = 0, tolerant_count = 0, tolerant_peer_count = 0;
    for (int r = 0; r <= repetitions; ++r) {
        st::Vector3Channel channel(st::ChannelType::vertex);
        channel.values = positions;
        std::vector<std::uint32_t> remap;
        exact_ours.push_back(seconds([&] { WeldFilter::weld_channel(channel, remap, 0.0); }));
        exact_count = channel.values.size();
        exact_peer.push_back(seconds([&] {
            exact_peer_count = meshopt_generateVertexRemap(peer_remap.data(), nullptr, positions.size(), positions.data(),
                                                           positions.size(), sizeof(st::Vector<3>));
        }));

        const MeshScene mesh = scene_of(positions);
        WeldFilter filter;
        SceneFilterChain chain;
        std::ostringstream report;
        tolerant_ours.push_back(seconds([&] { filter.apply(*mesh.scene, report, chain); }));
        tolerant_count = mesh.positions->size();
        const auto importer = import_without_steps(ply, positions.size());
        tolerant_peer.push_back(seconds([&] { importer->ApplyPostProcessing(aiProcess_JoinIdenticalVertices); }));
        tolerant_peer_count = importer->GetScene()->mMeshes[0]->mNumVertices;

        if (r == 0) {  // the warm-up
            exact_ours.clear();
            exact_peer.clear();
            tolerant_ours.clear();
            tolerant_peer.clear();
        }
    }

    const Row rows[] = {
        {"weld 1M positions, tol 0 (meshopt)", "ms", median(exact_ours) * 1e3, median(exact_peer) * 1e3},
        {"weld 1M positions, tol 0, unique (meshopt)", "count", static_cast<double>(exact_count),
         static_cast<double>(exact_peer_count)},
        {"weld filter 1M, tol 1e-5 (assimp)", "ms", median(tolerant_ours) * 1e3, median(tolerant_peer) * 1e3},
        {"weld filter 1M, tol 1e-5, unique (assimp)", "count", static_cast<double>(tolerant_count),
         static_cast<double>(tolerant_peer_count)},
    };
    std::fprintf(stderr,
                 "1,000,000 positions, 30%% repeated (half exact, half moved by up to 3e-6); processor time, median of "
                 "%d runs; peers: meshoptimizer %d, assimp %u.%u.%u\n",
                 repetitions, MESHOPTIMIZER_VERSION, aiGetVersionMajor(), aiGetVersionMinor(), aiGetVersionPatch());
    std::fprintf(stderr, "%-44s %6s %12s %12s %8s\n", "step (peer)", "unit", "ours", "peer", "ratio");
    for (const Row& row : rows) {
        std::fprintf(stderr, "%-44s %6s %12.1f %12.1f %8.2f\n", row.name.c_str(), row.unit.c_str(), row.ours, row.peer,
                     row.ours / row.peer);
        std::printf("%s\t%s\t%.1f\t%.1f\n", row.name.c_str(), row.unit.c_str(), row.ours, row.peer);
    }
    return 0;
}
