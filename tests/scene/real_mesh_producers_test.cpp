// The producers on a real model: the meshes of a Wavefront file from Debian's assimp
// test models, read through libassimp, against a plain double-precision computation
// of the same normals and tangent frames.

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "mesh_fixture.h"

namespace ost {
namespace {

// The test is skipped, not failed, when this file is absent.
const char* const model_path = "/usr/share/assimp/models/OBJ/spider.obj";

using D3 = std::array<double, 3>;

D3 sub(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D3 add(const D3& a, const D3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
D3 mul(const D3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
D3 cross3(const D3& a, const D3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot3(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len3(const D3& a) { return std::sqrt(dot3(a, a)); }
// Vectors shorter than 1e-4 become zero instead of being divided by a tiny length.
D3 unit3(const D3& a) { return len3(a) < 1e-4 ? D3{} : mul(a, 1.0 / len3(a)); }

// Per-vertex sums of face normals, tangents and binormals.
struct ReferenceFrames {
    std::vector<D3> normals, tangents, binormals;
};

// For each vertex, sums over the faces that use it the unnormalised face normal e1 x e2, so larger
// faces weigh more, and the face's tangent and binormal, found by solving the two edges against
// their texture coordinate differences. Example: du1 = 1, dv1 = 0, du2 = 0, dv2 = 1 gives d = 1,
// tangent e1 and binormal e2.
ReferenceFrames reference(const aiMesh& mesh) {
    ReferenceFrames sums{std::vector<D3>(mesh.mNumVertices), std::vector<D3>(mesh.mNumVertices),
                         std::vector<D3>(mesh.mNumVertices)};
    auto p = [&](unsigned i) { return D3{mesh.mVertices[i].x, mesh.mVertices[i].y, mesh.mVertices[i].z}; };
    auto uv = [&](unsigned i) { return std::array<double, 2>{mesh.mTextureCoords[0][i].x, mesh.mTextureCoords[0][i].y}; };
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        // Relies on aiProcess_Triangulate: every face has exactly three indices.
        const unsigned* c = mesh.mFaces[f].mIndices;
        D3 e1 = sub(p(c[1]), p(c[0])), e2 = sub(p(c[2]), p(c[0]));
        double du1 = uv(c[1])[0] - uv(c[0])[0], dv1 = uv(c[1])[1] - uv(c[0])[1];
        double du2 = uv(c[2])[0] - uv(c[0])[0], dv2 = uv(c[2])[1] - uv(c[0])[1];
        double d = du1 * dv2 - du2 * dv1;
        D3 tangent{}, binormal{};
        if (d != 0) {
            tangent = mul(sub(mul(e1, dv2), mul(e2, dv1)), 1 / d);
            binormal = mul(sub(mul(e2, du1), mul(e1, du2)), 1 / d);
        } else {
            // No texture area: each follows the first edge along which its coordinate changes.
            tangent = du1 != 0 ? mul(e1, 1 / du1) : du2 != 0 ? mul(e2, 1 / du2) : D3{};
            binormal = dv1 != 0 ? mul(e1, 1 / dv1) : dv2 != 0 ? mul(e2, 1 / dv2) : D3{};
        }
        for (int k = 0; k < 3; ++k) {
            sums.normals[c[k]] = add(sums.normals[c[k]], cross3(e1, e2));
            sums.tangents[c[k]] = add(sums.tangents[c[k]], tangent);
            sums.binormals[c[k]] = add(sums.binormals[c[k]], binormal);
        }
    }
    return sums;
}

// The same direction, or both without one. Sums near the cut-off length are left out:
// single and double precision may fall on different sides of it.
void expect_same_direction(const Vector3& produced, const D3& sum, const std::string& what, int& compared) {
    double length = len3(sum);
    // Directions of sums under 1e-3 are not compared and not counted.
    if (length < 1e-3) return;
    D3 expected = mul(sum, 1 / length);
    double agreement = produced.x * expected[0] + produced.y * expected[1] + produced.z * expected[2];
    // For a unit-length produced vector, a dot product above 0.9999 allows about 0.8 degrees
    // between the two directions.
    EXPECT_GT(agreement, 0.9999) << what;
    ++compared;
}

TEST(RealMeshProducerTest, NormalsAndTangentFramesMatchAPlainComputation) {
    if (!std::filesystem::exists(model_path)) GTEST_SKIP() << model_path << " is missing (scripts/setup.sh installs it)";
    std::unique_ptr<const aiScene, decltype(&aiReleaseImport)> scene(
        aiImportFile(model_path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices), &aiReleaseImport);
    ASSERT_NE(scene, nullptr) << aiGetErrorString();

    int compared = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh& mesh = *scene->mMeshes[m];
        // Indices are narrowed to 16 bits below, so larger meshes are left out, as are meshes
        // without the texture coordinates the tangent frames need.
        if (!mesh.HasTextureCoords(0) || mesh.mNumVertices > 65535) continue;
        std::vector<Vector3> positions;
        std::vector<test::UVPoint> uvs;
        std::vector<std::uint8_t> groups;
        for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
            positions.push_back({mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z});
            uvs.push_back({mesh.mTextureCoords[0][v].x, mesh.mTextureCoords[0][v].y});
            groups.push_back(static_cast<std::uint8_t>(v & 3));  // every vertex its own run
        }
        std::vector<std::uint16_t> indices;
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            for (unsigned k = 0; k < 3; ++k) indices.push_back(static_cast<std::uint16_t>(mesh.mFaces[f].mIndices[k]));
        test::MeshFixture fixture(positions, uvs, indices, groups);
        ReferenceFrames sums = reference(mesh);

        NormalManagingGP normals_only;
        TextureSpaceGP frames;
        // Both producers run on the same fixture; the frame producer's own normal is checked
        // separately against binormal x tangent.
        auto normals = fixture.produce(normals_only, semantics::normal);
        auto frame_normals = fixture.produce(frames, semantics::normal);
        auto tangents = fixture.produce(frames, semantics::tangent);
        auto binormals = fixture.produce(frames, semantics::binormal);
        for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
            std::string at = std::string(mesh.mName.C_Str()) + " vertex " + std::to_string(v);
            for (const Vector3* produced : {&normals[v], &frame_normals[v], &tangents[v], &binormals[v]})
                EXPECT_TRUE(std::isfinite(produced->x) && std::isfinite(produced->y) && std::isfinite(produced->z))
                    << at;
            expect_same_direction(normals[v], sums.normals[v], at + " normal", compared);
            expect_same_direction(tangents[v], sums.tangents[v], at + " tangent", compared);
            expect_same_direction(binormals[v], sums.binormals[v], at + " binormal", compared);
            // The frame's normal is binormal x tangent, turned to the face normals' side.
            D3 frame = unit3(cross3(unit3(sums.binormals[v]), unit3(sums.tangents[v])));
            if (dot3(frame, sums.normals[v]) < 0) frame = mul(frame, -1);
            // The frame normal is compared only when all three sums are long enough to give
            // reliable directions.
            if (len3(sums.tangents[v]) > 1e-3 && len3(sums.binormals[v]) > 1e-3 && len3(sums.normals[v]) > 1e-3)
                expect_same_direction(frame_normals[v], frame, at + " frame normal", compared);
        }
    }
    // Guards against a run that compared almost nothing, for instance when most meshes were
    // skipped.
    EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace ost
