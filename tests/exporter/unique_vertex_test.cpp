/*
 * Tests the unique-vertex conversion of meshes. The conversion merges face corners into one
 * UniqueVertexChannel, renumbers positions, builds tangent frames and bonesets, and orders faces
 * by bone locality. The UniqueVertexFilter tests check that it reads its boneset size from XML.
 * MeshFixture builds small meshes with one position, one normal and one texture channel, always in
 * that order. random_mesh builds meshes from a seed, so two calls with the same arguments give
 * identical meshes. Two plain reference forms check st::make_mesh_unique and
 * st::order_faces_by_bone_locality against meshes taken step by step through stable sort, bone
 * ordering, renumbering and bonesets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/exporter/bonesets.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertex_filter.h"
#include "ostrelx/exporter/unique_vertices.h"
#include "ostrelx/utility/xml.h"

namespace {

using Triple = std::array<std::uint32_t, 3>;

st::Vector<3> v3(double x, double y, double z) { return {{x, y, z}}; }
st::Vector<2> v2(double u, double v) { return {{u, v}}; }

// A mesh under construction with the channels the extraction makes: positions,
// normals and one texture channel, which is a tangent source when numbered 1 or 2.
struct MeshFixture {
    // The mesh is built with a null first argument and zero counts. Channels are added as
    // positions, normals, texture, so a unique vertex's entries[0] is its position and entries[1]
    // its normal.
    explicit MeshFixture(std::int32_t uv_number = 1) : mesh(std::make_unique<st::Mesh>(nullptr, 0, 0)) {
        positions = add<st::Vector3Channel>(st::ChannelType::vertex, 0);
        normals = add<st::Vector3Channel>(st::ChannelType::normal, 0);
        uvs = add<st::Vector2Channel>(st::ChannelType::texture_vertex, uv_number);
    }

    template <typename Channel>
    Channel* add(st::ChannelType type, std::int32_t number) {
        // The mesh takes ownership. The returned raw pointer stays valid only as long as the mesh
        // does.
        auto channel = std::make_unique<Channel>(type);
        channel->number = number;
        Channel* raw = channel.get();
        mesh->add_data_channel(std::move(channel));
        return raw;
    }

    st::Material* material(const std::string& name) {
        // Materials belong to the fixture, not the mesh. Faces only point at them.
        materials.push_back(std::make_unique<st::Material>(name, nullptr));
        return materials.back().get();
    }

    void face(Triple p, Triple n, Triple t, st::Material* material = nullptr, std::uint32_t smoothing_group = 0) {
        // Every face built here has the same three channels. The unique-vertex comparison needs
        // this, as CornersOfDifferentChannelsCannotBeCompared shows.
        st::Face face(smoothing_group, material);
        face.triplets.push_back({positions, {p[0], p[1], p[2]}});
        face.triplets.push_back({normals, {n[0], n[1], n[2]}});
        face.triplets.push_back({uvs, {t[0], t[1], t[2]}});
        mesh->add_face(face);
    }

    // A skin whose bones are `bone_count` new nodes, with `influences` slots per position.
    st::Skin& skin(std::size_t bone_count, std::uint32_t influences) {
        // Positions must be filled before this call: the weight table is sized from the current
        // position count times influences. With no positions the table is empty.
        auto skin = std::make_unique<st::Skin>(mesh.get(), nullptr);
        for (std::size_t b = 0; b < bone_count; ++b) {
            bones.push_back(std::make_unique<st::Node>("bone" + std::to_string(b), st::Matrix(), st::Matrix(), nullptr, nullptr));
            skin->add_bone(bones.back().get(), st::Matrix());
        }
        skin->influences = influences;
        skin->weights.resize(positions->values.size() * influences);
        mesh->set_skin(std::move(skin));
        return *mesh->skin();
    }
    // Gives position `p` bone `b` in slot `j`.
    void weight(std::size_t p, std::size_t j, std::size_t b) {
        st::Skin& s = *mesh->skin();
        // Slot layout is position-major. With influences 2, position 3 slot 1 is weights[7]. The
        // weight is always 1.0.
        s.weights[p * s.influences + j] = {bones[b].get(), 1.0};
    }

    st::UniqueVertexChannel& unique_channel() {
        // Relies on the conversion having appended its channel last. The reference dynamic_cast
        // throws std::bad_cast otherwise.
        return dynamic_cast<st::UniqueVertexChannel&>(*mesh->data_channels().back());
    }
    std::vector<Triple> unique_triplets() {
        std::vector<Triple> out;
        for (const st::Face& face : mesh->faces()) {
            // Reads the unique-channel triplet of every face in the mesh's current face order,
            // which the conversion may have changed.
            const auto& t = face.triplet(&unique_channel()).index;
            out.push_back({t[0], t[1], t[2]});
        }
        return out;
    }

    // Materials and bones are declared before mesh, so they are destroyed after it. The mesh never
    // outlives what its faces and skin point at.
    std::vector<std::unique_ptr<st::Material>> materials;
    std::vector<std::unique_ptr<st::Node>> bones;
    std::unique_ptr<st::Mesh> mesh;
    // Non-owning pointers into the mesh's own channels.
    st::Vector3Channel* positions;
    st::Vector3Channel* normals;
    st::Vector2Channel* uvs;
};

// Two triangles of the unit square, sharing positions 0 and 2 and every other index.
void unit_square(MeshFixture& f) {
    // Four corners, a single normal shared by every face, and one texture coordinate per corner.
    f.positions->values = {v3(0, 0, 0), v3(1, 0, 0), v3(1, 1, 0), v3(0, 1, 0)};
    f.normals->values = {v3(0, 0, 1)};
    f.uvs->values = {v2(0, 0), v2(1, 0), v2(1, 1), v2(0, 1)};
}

// Returns the message of the first std::exception thrown, or an empty string when the work
// finishes. Exceptions of other types pass through.
std::string message_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(UniqueVertices, SharedCornersMergeAndTheChannelIsSorted) {
    MeshFixture f(3);  // channel 3 is no tangent source
    unit_square(f);
    f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2}, nullptr, 5);
    f.face({0, 2, 3}, {0, 0, 0}, {0, 2, 3}, nullptr, 6);
    // 48 is the boneset size. The name is used only in error messages.
    st::make_mesh_unique(*f.mesh, 48, "square");

    const auto& values = f.unique_channel().values;
    // Six corners, but positions 0 and 2 repeat with equal normal and texture indices, leaving
    // four vertices. The differing smoothing groups 5 and 6 do not keep them apart.
    ASSERT_EQ(values.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(values[i].entries[0].index, i);
        EXPECT_EQ(values[i].entries.size(), 3u);
        EXPECT_TRUE(values[i].bone_indices.empty());
        EXPECT_EQ(values[i].boneset, 0u);
        EXPECT_FALSE(values[i].has_tangent_space);
    }
    // The stored vertex is the first corner's: position 2 was first met in the first face.
    EXPECT_EQ(values[2].smoothing_group, 5u);
    // The faces now refer to the sorted channel, whose index i is position i.
    EXPECT_EQ(f.unique_triplets(), (std::vector<Triple>{{0, 1, 2}, {0, 2, 3}}));
    // The three original channels plus the new unique channel.
    EXPECT_EQ(f.mesh->data_channels().size(), 4u);
}

TEST(UniqueVertices, MaterialsAndNormalsKeepCornersApart) {
    MeshFixture f(3);
    unit_square(f);
    f.normals->values = {v3(0, 0, 1), v3(0, 0, 1)};
    st::Material* wood = f.material("wood");
    st::Material* stone = f.material("stone");
    f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2}, stone);
    f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2}, wood);
    f.face({0, 1, 2}, {1, 1, 1}, {0, 1, 2}, wood);
    st::make_mesh_unique(*f.mesh, 48, "m");

    // Three per face: one material apart from the other, one normal index apart.
    const auto& values = f.unique_channel().values;
    // No corner merges: face 2 differs from face 1 in material, and face 3 from face 2 in normal
    // index, so 3 faces × 3 corners = 9.
    ASSERT_EQ(values.size(), 9u);
    // Sorted by position, then normal, then material in creation order.
    EXPECT_EQ(values[0].material, wood);
    EXPECT_EQ(values[0].entries[1].index, 0u);
    EXPECT_EQ(values[1].material, stone);
    EXPECT_EQ(values[2].entries[1].index, 1u);
    // The faces were ordered by material, wood (created first) before stone.
    EXPECT_EQ(f.mesh->faces().back().material, stone);
}

TEST(UniqueVertices, TangentFrameOfATriangle) {
    // Texture axes along the position axes give the axes themselves.
    const st::Vector<3> p[3] = {v3(0, 0, 0), v3(2, 0, 0), v3(0, 3, 0)};
    const st::Vector<2> t[3] = {v2(0, 0), v2(1, 0), v2(0, 1)};
    // The edge p1−p0 is (2,0,0) over du = 1, and p2−p0 is (0,3,0) over dv = 1. The unit results
    // show the frame is normalized.
    const auto frame = st::face_tangent_frame(p, t);
    EXPECT_EQ(frame.tangent, v3(1, 0, 0));
    EXPECT_EQ(frame.binormal, v3(0, 1, 0));

    // All three share one u: no binormal to be had, the tangent follows the edge in v.
    const st::Vector<2> flat[3] = {v2(0.5, 0), v2(0.5, 1), v2(0.5, 2)};
    const auto degenerate = st::face_tangent_frame(p, flat);
    EXPECT_TRUE(std::isnan(degenerate.binormal[0]));
    EXPECT_EQ(degenerate.tangent, v3(1, 0, 0));
}

TEST(UniqueVertices, DisagreeingTangentFramesKeepSharedIndicesApart) {
    for (const bool mirrored : {false, true}) {
        MeshFixture f;
        unit_square(f);
        // The second triangle's texture runs the other way in u when mirrored.
        f.uvs->values = {v2(0, 0), v2(1, 0), v2(1, 1), v2(0, 1), v2(2, 1)};
        // Texture channel 1 is a tangent source, so every corner gets a frame.
        f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2});
        f.face({0, 2, 3}, {0, 0, 0}, {0, 2, mirrored ? 4u : 3u});
        st::make_mesh_unique(*f.mesh, 48, "seam");
        const auto& values = f.unique_channel().values;
        // Positions 0 and 2 are shared; a mirrored frame splits both.
        EXPECT_EQ(values.size(), mirrored ? 6u : 4u) << mirrored;
        for (const auto& vertex : values) EXPECT_TRUE(vertex.has_tangent_space);
        if (mirrored) {
            // At one position the corner met first comes first.
            EXPECT_EQ(values[0].entries[0].index, values[1].entries[0].index);
            EXPECT_GT(values[0].tangent[0], 0.0);
            EXPECT_LT(values[1].tangent[0], 0.0);
        }
    }
}

TEST(UniqueVertices, AFrameWithoutBinormalJoinsNoOtherCorner) {
    MeshFixture f;
    unit_square(f);
    f.uvs->values = {v2(0.5, 0), v2(0.5, 1), v2(0.5, 2)};
    f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2});
    f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2});
    st::make_mesh_unique(*f.mesh, 48, "flat");
    // Both faces are identical, yet nothing merges: corners with a NaN binormal join no other
    // corner, so 2 × 3 = 6.
    EXPECT_EQ(f.unique_channel().values.size(), 6u);
}

// Calls renumber_positions on its own, without the rest of the conversion.
TEST(UniqueVertices, PositionsAreRenumberedInOrderOfUseAndTheWeightsFollow) {
    MeshFixture f(3);
    f.positions->values = {v3(0, 0, 0), v3(1, 0, 0), v3(2, 0, 0), v3(3, 0, 0), v3(4, 0, 0)};
    f.normals->values = {v3(0, 0, 1)};
    f.uvs->values = {v2(0, 0)};
    f.face({3, 1, 3}, {0, 0, 0}, {0, 0, 0});
    f.skin(5, 1);
    for (std::size_t p = 0; p < 5; ++p) f.weight(p, 0, p);
    // First use gives 3→0 and 1→1. The unused positions 0, 2 and 4 follow in their old order as 2,
    // 3 and 4, so the x values read 3, 1, 0, 2, 4.
    st::renumber_positions(*f.mesh);

    std::vector<double> xs;
    for (const auto& p : f.positions->values) xs.push_back(p[0]);
    EXPECT_EQ(xs, (std::vector<double>{3, 1, 0, 2, 4}));
    const auto& t = f.mesh->faces().front().triplet(f.positions).index;
    // The face's positions {3, 1, 3} are rewritten through the same map.
    EXPECT_EQ((Triple{t[0], t[1], t[2]}), (Triple{0, 1, 0}));
    // Position p was weighted to bone p before renumbering. Each weight must move with its
    // position, so the bone name matches the position's x.
    for (std::size_t p = 0; p < 5; ++p)
        EXPECT_EQ(f.mesh->skin()->weights[p].bone->name(), "bone" + std::to_string(static_cast<int>(xs[p])));
}

// A vertex of more channels than its entries keep inside it: the entries stay in
// order through the move to the heap, a copy, a move and a clear.
TEST(UniqueVertices, EntriesBeyondTheInlineRoomKeepTheirOrder) {
    // The channel only gives the entries an address. Its values are never read.
    st::Vector3Channel positions(st::ChannelType::vertex);
    // Two past the inline capacity, so the entries must move off the inline storage during the
    // loop.
    const std::size_t count = st::ChannelIndices::inline_capacity + 2;
    const auto indices_of = [](const st::ChannelIndices& entries) {
        std::vector<std::uint32_t> indices;
        for (const st::ChannelIndex& entry : entries) indices.push_back(entry.index);
        return indices;
    };
    std::vector<std::uint32_t> expected;
    st::UniqueVertex vertex;
    for (std::uint32_t k = 0; k < count; ++k) {
        vertex.entries.push_back({&positions, 10 + k});
        expected.push_back(10 + k);
        // Checked after every push, so the step across the inline limit is covered too.
        ASSERT_EQ(indices_of(vertex.entries), expected);
    }
    const st::UniqueVertex copy = vertex;
    EXPECT_EQ(indices_of(copy.entries), expected);
    st::UniqueVertex moved = std::move(vertex);
    EXPECT_EQ(indices_of(moved.entries), expected);
    // The test expects a moved-from vertex to have no entries left.
    EXPECT_TRUE(vertex.entries.empty());
    moved.entries.clear();
    // Assigning after a clear must not mix in the old heap contents.
    moved.entries = {{&positions, 3}};
    EXPECT_EQ(indices_of(moved.entries), (std::vector<std::uint32_t>{3}));
    // The copy keeps its own entries after the original is moved and cleared.
    EXPECT_EQ(indices_of(copy.entries), expected);
}

TEST(UniqueVertices, CornersOfDifferentChannelsCannotBeCompared) {
    st::Vector3Channel a(st::ChannelType::vertex), b(st::ChannelType::vertex);
    st::Vector2Channel uv(st::ChannelType::texture_vertex), other(st::ChannelType::texture_vertex);
    st::UniqueVertex x, y;
    x.entries = {{&a, 0}, {&b, 0}, {&uv, 0}};
    y.entries = {{&a, 0}, {&b, 0}};
    // x has three entries and y two. The count is checked before any channel.
    EXPECT_EQ(message_of([&] { (void)(x < y); }), "The number of channels differed when comparing two unique vertices");
    y.entries = {{&a, 0}, {&b, 0}, {&other, 0}};
    // The counts now agree, but entry 2 points at different texture channels.
    EXPECT_EQ(message_of([&] { (void)(x < y); }), "Different channel for index 2 when comparing two unique vertices");

    // In a mesh, a face with a channel the others lack fails the same way.
    MeshFixture f(3);
    unit_square(f);
    f.face({0, 1, 2}, {0, 0, 0}, {0, 1, 2});
    f.face({0, 2, 3}, {0, 0, 0}, {0, 2, 3});
    // Only the second face gains a fourth triplet, so its corners cannot be compared with the
    // first face's.
    f.mesh->faces().back().triplets.push_back({f.uvs, {0, 0, 0}});
    EXPECT_EQ(message_of([&] { st::make_mesh_unique(*f.mesh, 48, "m"); }),
              "The number of channels differed when comparing two unique vertices");
}

TEST(UniqueVertices, AMeshTheConversionCannotReadIsRefusedByName) {
    MeshFixture past_end(3);
    unit_square(past_end);
    // Position index 7 is past the four positions. The message names the mesh, the index and the
    // channel size.
    past_end.face({0, 1, 7}, {0, 0, 0}, {0, 0, 0});
    EXPECT_EQ(message_of([&] { st::make_mesh_unique(*past_end.mesh, 48, "box"); }),
              "Mesh box: a face refers to element 7 of its vertex channel, which holds 4");

    MeshFixture short_skin(3);
    unit_square(short_skin);
    short_skin.face({0, 1, 2}, {0, 0, 0}, {0, 0, 0});
    // skin(2, 2) over four positions makes 8 weights. One fewer leaves position 3 short a slot.
    short_skin.skin(2, 2).weights.pop_back();
    EXPECT_EQ(message_of([&] { st::make_mesh_unique(*short_skin.mesh, 48, "box"); }),
              "Mesh box: its skin weights do not cover every vertex");

    // A mesh with no channels at all is refused before anything else is checked.
    st::Mesh empty(nullptr, 0, 0);
    EXPECT_EQ(message_of([&] { st::make_mesh_unique(empty, 48, "box"); }), "Mesh box: it has no vertex channel");
}

// --- Bonesets ---------------------------------------------------------------

TEST(Bonesets, SkinOperations) {
    MeshFixture f;
    st::Skin& skin = f.skin(3, 1);
    // The bone list {2, 0, 2} is stored sorted and without duplicates, as {0, 2}.
    skin.add_boneset({2, 0, 2});
    EXPECT_EQ(skin.bonesets.back(), (std::vector<std::int32_t>{0, 2}));
    // Bone 2 is at index 1 of boneset 0.
    EXPECT_EQ(skin.index_in_boneset(0, 2), 1u);
    EXPECT_EQ(message_of([&] { skin.index_in_boneset(0, 1); }), "Bone index not found in boneset");
    // Only boneset 0 exists, so both 1 and −1 are out of range.
    EXPECT_EQ(message_of([&] { skin.index_in_boneset(1, 0); }), "Invalid boneset referenced");
    EXPECT_EQ(message_of([&] { skin.index_in_boneset(-1, 0); }), "Invalid boneset referenced");
    // A null bone maps to index 0, the same index as bone0.
    EXPECT_EQ(skin.bone_index_of(nullptr), 0u);
    EXPECT_EQ(skin.bone_index_of(f.bones[2].get()), 2u);
    st::Node stranger("stranger", st::Matrix(), st::Matrix(), nullptr, nullptr);
    EXPECT_EQ(message_of([&] { skin.bone_index_of(&stranger); }), "Invalid bone stranger referenced");
}

// Four faces over positions 0..5, position p weighted to bone p; faces 0-1 of
// material A use bones {0,1,2} and {1,2,3}, faces 2-3 of material B {3,4,5} and {0,4,5}.
struct BonesetCase {
    // Text of the setting, exactly as written into the XML.
    const char* setting;  // the "boneset_size" value
    // Expected bonesets of the skin, in order.
    std::vector<std::vector<std::int32_t>> bonesets;
    // Expected boneset of each face, in final face order.
    std::vector<std::uint32_t> face_bonesets;
};

TEST(Bonesets, SplitByMaterialAndBySize) {
    // Sizes 6 and −1 fit the whole skin, and each material's boneset then lists all six bones, not
    // only the ones its faces use. Size 4 gives one set per material. Size 3 gives each face its
    // own set. At size 2 an empty first boneset is left and the faces number from 1. "abc" reads
    // as 0 and behaves the same.
    const std::vector<BonesetCase> cases = {
        {"6", {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}}, {0, 0, 1, 1}},  // the skin fits
        {"-1", {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}}, {0, 0, 1, 1}},  // no limit
        {"4", {{0, 1, 2, 3}, {0, 3, 4, 5}}, {0, 0, 1, 1}},
        {"3", {{0, 1, 2}, {1, 2, 3}, {3, 4, 5}, {0, 4, 5}}, {0, 1, 2, 3}},
        {"2", {{}, {0, 1, 2}, {1, 2, 3}, {3, 4, 5}, {0, 4, 5}}, {1, 2, 3, 4}},  // the first face alone needs more
        {"abc", {{}, {0, 1, 2}, {1, 2, 3}, {3, 4, 5}, {0, 4, 5}}, {1, 2, 3, 4}},  // reads as 0
    };
    for (const auto& c : cases) {
        MeshFixture f(3);
        f.positions->values.assign(6, v3(0, 0, 0));
        f.normals->values = {v3(0, 0, 1)};
        f.uvs->values = {v2(0, 0)};
        st::Material* a = f.material("a");
        st::Material* b = f.material("b");
        f.face({0, 1, 2}, {0, 0, 0}, {0, 0, 0}, a);
        f.face({1, 2, 3}, {0, 0, 0}, {0, 0, 0}, a);
        f.face({3, 4, 5}, {0, 0, 0}, {0, 0, 0}, b);
        f.face({0, 4, 5}, {0, 0, 0}, {0, 0, 0}, b);
        f.skin(6, 1);
        for (std::size_t p = 0; p < 6; ++p) f.weight(p, 0, p);

        ost::XMLDocument document;
        ASSERT_TRUE(document.parse_from_string(std::string("<config><boneset_size value=\"") + c.setting + "\"/></config>"));
        UniqueVertexFilter filter;
        filter.configure(document.root());
        // The cast turns −1 into 4294967295, which is how "no limit" reaches the conversion.
        st::make_mesh_unique(*f.mesh, static_cast<std::uint32_t>(filter.boneset_size), "skinned");

        EXPECT_EQ(f.mesh->skin()->bonesets, c.bonesets) << c.setting;
        std::vector<std::uint32_t> face_bonesets;
        for (const st::Face& face : f.mesh->faces()) face_bonesets.push_back(face.boneset());
        EXPECT_EQ(face_bonesets, c.face_bonesets) << c.setting;
        // Every corner's bone is found again through its face's boneset.
        const st::Skin& skin = *f.mesh->skin();
        // Round trip: the face's boneset at the corner's first bone index must give back the
        // global index of that position's bone.
        for (const auto& vertex : f.unique_channel().values)
            EXPECT_EQ(skin.bonesets[vertex.boneset][static_cast<std::size_t>(vertex.bone_indices.at(0))],
                      static_cast<std::int32_t>(skin.bone_index_of(skin.weights[vertex.entries[0].index].bone)))
                << c.setting;
    }
}

TEST(Bonesets, ASkinnedMeshWithoutFacesGetsOneBoneset) {
    // A size of 1 cannot hold the two-bone skin, so only an empty boneset results.
    for (const std::uint32_t size : {2u, 1u}) {
        MeshFixture f;
        f.positions->values.assign(2, v3(0, 0, 0));
        f.skin(2, 1);
        // With no faces there are no corners, but a boneset is still built.
        st::make_mesh_unique(*f.mesh, size, "empty");
        const auto expected = size >= 2 ? std::vector<std::vector<std::int32_t>>{{0, 1}}
                                        : std::vector<std::vector<std::int32_t>>{{}};
        EXPECT_EQ(f.mesh->skin()->bonesets, expected);
        EXPECT_TRUE(f.unique_channel().values.empty());
    }
}

TEST(Bonesets, FacesNameTheirOwnBonesetWhenTheSkinAlreadyHadSome) {
    MeshFixture f(3);
    f.positions->values.assign(3, v3(0, 0, 0));
    f.normals->values = {v3(0, 0, 1)};
    f.uvs->values = {v2(0, 0)};
    f.face({0, 1, 2}, {0, 0, 0}, {0, 0, 0});
    st::Skin& skin = f.skin(3, 1);
    for (std::size_t p = 0; p < 3; ++p) f.weight(p, 0, 2 - p);
    // The existing boneset is kept, and the conversion appends its own at index 1.
    skin.bonesets = {{1}};  // left by an earlier run
    st::make_mesh_unique(*f.mesh, 48, "again");
    ASSERT_EQ(skin.bonesets.size(), 2u);
    EXPECT_EQ(f.mesh->faces().front().boneset(), 1u);
    const auto& values = f.unique_channel().values;
    // Position 0 is weighted to bone 2, and its bone index within the face's boneset is 2.
    EXPECT_EQ(values[0].bone_indices, (std::vector<std::int32_t>{2}));
}

// --- Reference forms, written as plainly as the conversion is described ---------

// Faces tagged with their original place in their smoothing group.
std::vector<std::uint32_t> face_tags(const auto& faces) {
    // random_mesh stores each face's creation index as its smoothing group, so the tags show where
    // each face came from.
    std::vector<std::uint32_t> tags;
    for (const st::Face& face : faces) tags.push_back(face.smoothing_group);
    return tags;
}

// Greedy order. From the faces of the front face's material, it repeatedly takes the face with the
// most bone slots already taken, counting repeated bones each time. The taken set empties when the
// material changes. This expects a skin, at least one face, and faces of one material next to each
// other.
std::list<st::Face> reference_bone_locality(const st::Mesh& mesh) {
    const st::Skin& skin = *mesh.skin();
    const st::DataChannel* positions = mesh.find_channel(st::ChannelType::vertex);
    const std::uint32_t n = skin.influences;
    std::list<st::Face> remaining(mesh.faces().begin(), mesh.faces().end()), out;
    std::set<const st::Node*> taken;
    const st::Material* previous = remaining.front().material;
    while (!remaining.empty()) {
        const st::Material* material = remaining.front().material;
        if (material != previous) taken.clear();
        previous = material;
        int best_count = -1;
        auto best = remaining.end();
        std::set<const st::Node*> best_bones;
        // The scan stops at the first face of another material, so only the current material's run
        // is considered.
        for (auto it = remaining.begin(); it != remaining.end() && it->material == material; ++it) {
            int count = 0;
            std::set<const st::Node*> bones;
            for (std::uint32_t p : it->triplet(positions).index)
                for (std::uint32_t j = 0; j < n; ++j) {
                    const st::Node* bone = skin.weights[p * n + j].bone;
                    count += taken.count(bone) ? 1 : 0;
                    bones.insert(bone);
                }
            // A strict comparison keeps the earliest face among equal counts.
            if (count > best_count) {
                best_count = count;
                best = it;
                best_bones = bones;
            }
            // All 3 × influences slots are taken, so no later face can score higher.
            if (count == static_cast<int>(3 * n)) break;
        }
        out.push_back(*best);
        // Null bones enter the set as well and count as taken from then on.
        taken.insert(best_bones.begin(), best_bones.end());
        remaining.erase(best);
    }
    return out;
}

// Builds the unique vertices with one ordered map over every corner.
std::vector<st::UniqueVertex> reference_unique_vertices(const st::Mesh& mesh, std::vector<Triple>& triplets) {
    const st::Skin* skin = mesh.skin();
    std::map<st::UniqueVertex, std::uint32_t> found;
    std::vector<st::UniqueVertex> values;
    std::vector<Triple> first_indices;
    std::uint64_t sequence = 0;
    for (const st::Face& face : mesh.faces()) {
        Triple corners{};
        for (int c = 0; c < 3; ++c) {
            st::UniqueVertex v;
            v.material = face.material;
            v.smoothing_group = face.smoothing_group;
            // Every corner gets a new sequence number, counted across all faces.
            v.sequence = sequence++;
            const st::ChannelIndex* position = nullptr;
            for (const auto& t : face.triplets)
                if (t.channel->type() != st::ChannelType::unique_vertex && t.channel->type() != st::ChannelType::binormal &&
                    t.channel->type() != st::ChannelType::tangent && t.channel->type() != st::ChannelType::illumination) {
                    v.entries.push_back({t.channel, t.index[c]});
                }
            position = v.entry_of_type(st::ChannelType::vertex);
            if (skin) {
                v.boneset = face.boneset();
                for (std::uint32_t j = 0; j < skin->influences; ++j)
                    v.bone_indices.push_back(static_cast<std::int32_t>(skin->index_in_boneset(
                        face.boneset(),
                        static_cast<std::int32_t>(skin->bone_index_of(
                            skin->weights[position->index * skin->influences + j].bone)))));
            }
            // When an equal vertex is already present, the corner reuses that vertex's first-met
            // index, so the stored vertex is always the first one met.
            const auto [it, added] = found.try_emplace(v, static_cast<std::uint32_t>(values.size()));
            if (added) values.push_back(v);
            corners[static_cast<std::size_t>(c)] = it->second;
        }
        first_indices.push_back(corners);
    }
    std::vector<std::uint32_t> final_index(values.size());
    std::vector<st::UniqueVertex> sorted;
    // The map iterates in its key order, which defines the sorted channel.
    for (const auto& [vertex, index] : found) {
        final_index[index] = static_cast<std::uint32_t>(sorted.size());
        sorted.push_back(values[index]);
    }
    for (auto& t : first_indices)
        for (auto& i : t) i = final_index[i];
    triplets = first_indices;
    return sorted;
}

// A random mesh: positions, normals and texture coordinates indexed at random out of
// small pools (so corners repeat), four materials and no material, and when skinned
// a skin of `bone_count` bones with null fillers. Faces carry their place as tag.
// On texture channel 1, a tangent source, each face takes the texture corners of its
// three distinct positions, which lie on a parabola in the plane and whose texture
// coordinates are their x and y: every face's frame is the same, so corners that
// share their indices join as they would without frames.
std::unique_ptr<MeshFixture> random_mesh(std::uint32_t seed, std::size_t face_count, std::size_t bone_count,
                                         std::uint32_t influences, std::int32_t uv_number = 3) {
    // Only this generator supplies values. Two calls with the same seed make the same draws in the
    // same order, so they build identical meshes.
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t size) { return static_cast<std::uint32_t>(random() % size); };
    auto f = std::make_unique<MeshFixture>(uv_number);
    const bool framed = uv_number == 1;
    // The framed pool starts at 3, so every face can have three distinct positions.
    const std::size_t pool = (framed ? 3 : 2) + face_count / 2;
    f->positions->values.assign(pool, v3(0, 0, 0));
    f->normals->values.assign(3, v3(0, 0, 1));
    // Without frames only the indices matter, so the four texture values are all zero.
    f->uvs->values.assign(4, v2(0, 0));
    // Three distinct points on y = x² are never collinear, so no framed face is degenerate.
    if (framed) {
        f->uvs->values.clear();
        for (std::size_t i = 0; i < pool; ++i) {
            const auto x = static_cast<double>(i);
            f->positions->values[i] = v3(x, x * x, 0);
            f->uvs->values.push_back(v2(x, x * x));
        }
    }
    // The null material is one of five equally likely choices.
    std::vector<st::Material*> materials = {nullptr};
    for (const char* name : {"m0", "m1", "m2", "m3"}) materials.push_back(f->material(name));
    for (std::size_t i = 0; i < face_count; ++i) {
        Triple p{pick(pool), pick(pool), pick(pool)};
        if (framed) {
            // The offset runs from 1 to pool − 1. With pool 5 and p[0] = 3, p[1] is one of 4, 0, 1
            // or 2, never 3.
            p[1] = static_cast<std::uint32_t>((p[0] + 1 + pick(pool - 1)) % pool);
            while (p[2] == p[0] || p[2] == p[1]) p[2] = pick(pool);
        }
        const Triple n{pick(3), pick(3), pick(3)};
        // Framed faces use their position indices as texture indices, which ties each texture
        // corner to its position's x and y.
        const Triple t = framed ? p : Triple{pick(4), pick(4), pick(4)};
        f->face(p, n, t, materials[pick(materials.size())], static_cast<std::uint32_t>(i));
    }
    if (bone_count) {
        st::Skin& skin = f->skin(bone_count, influences);
        for (auto& weight : skin.weights)
            weight.bone = random() % 5 == 0 ? nullptr : f->bones[pick(bone_count)].get();
    }
    return f;
}

TEST(Bonesets, BoneLocalityOrderMatchesThePlainScan) {
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        // Seed 1 gives 2 faces, 2 bones and 2 influences. The counts wrap at 37, 9 and 4.
        const std::size_t faces = 1 + seed % 37;
        const std::size_t bones = 1 + seed % 9;
        const std::uint32_t influences = 1 + seed % 4;
        auto ours = random_mesh(seed, faces, bones, influences);
        // Both orders start from the same stable-sorted faces. The reference only scans runs of
        // one material from the front.
        std::stable_sort(ours->mesh->faces().begin(), ours->mesh->faces().end());
        const auto expected = face_tags(reference_bone_locality(*ours->mesh));
        st::order_faces_by_bone_locality(*ours->mesh);
        ASSERT_EQ(face_tags(ours->mesh->faces()), expected) << "seed " << seed;
    }
}

TEST(UniqueVertices, BuildMatchesOneOrderedMapOverEveryCorner) {
    // Texture channel 3 gives no frames; channel 1 gives frames that all agree.
    for (const std::int32_t uv_number : {3, 1}) {
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE("texture channel " + std::to_string(uv_number));
            // Every third seed is unskinned. The others have 2 to 8 bones.
            const std::size_t bones = seed % 3 == 0 ? 0 : 2 + seed % 7;
            auto ours = random_mesh(seed, 1 + seed % 50, bones, 1 + seed % 4, uv_number);
            // Built from the same seed as ours, so both start from identical meshes.
            auto theirs = random_mesh(seed, 1 + seed % 50, bones, 1 + seed % 4, uv_number);
            // Boneset sizes run from 3 to 6, small enough to force splits.
            const std::uint32_t boneset_size = 3 + seed % 4;

            st::make_mesh_unique(*ours->mesh, boneset_size, "ours");
            std::stable_sort(theirs->mesh->faces().begin(), theirs->mesh->faces().end());
            // theirs goes through the conversion's steps by hand, in the same order, and ends with
            // the reference map build.
            if (bones) st::order_faces_by_bone_locality(*theirs->mesh);
            st::renumber_positions(*theirs->mesh);
            if (bones) st::build_bonesets(*theirs->mesh, boneset_size);
            std::vector<Triple> expected_triplets;
            const auto expected = reference_unique_vertices(*theirs->mesh, expected_triplets);

            const auto& values = ours->unique_channel().values;
            ASSERT_EQ(values.size(), expected.size()) << "seed " << seed;
            for (std::size_t i = 0; i < values.size(); ++i) {
                ASSERT_EQ(values[i].entries.size(), expected[i].entries.size());
                for (std::size_t k = 0; k < values[i].entries.size(); ++k)
                    EXPECT_EQ(values[i].entries[k].index, expected[i].entries[k].index) << "seed " << seed << " at " << i;
                EXPECT_EQ(values[i].bone_indices, expected[i].bone_indices) << "seed " << seed << " at " << i;
                EXPECT_EQ(values[i].smoothing_group, expected[i].smoothing_group) << "seed " << seed << " at " << i;
                // The two fixtures own separate materials, so they are compared by name.
                EXPECT_EQ(values[i].material ? values[i].material->name : "", expected[i].material ? expected[i].material->name : "");
                // Only texture channel 1 is a tangent source.
                EXPECT_EQ(values[i].has_tangent_space != 0, uv_number == 1);
            }
            EXPECT_EQ(ours->unique_triplets(), expected_triplets) << "seed " << seed;
            if (bones) {
                EXPECT_EQ(ours->mesh->skin()->bonesets, theirs->mesh->skin()->bonesets) << "seed " << seed;
            }
        }
    }
}

// --- The filter -------------------------------------------------------------

TEST(UniqueVertexFilter, SettingAndTexts) {
    struct Case {
        const char* config;
        std::int32_t boneset_size;
    };
    // A leading space still reads as −1. When the setting appears twice the later one wins, and
    // "7x" reads as 7. A setting with no value leaves the default of 48.
    for (const Case& c : {Case{"<c><boneset_size value=\"54\"/></c>", 54}, Case{"<c><boneset_size value=\" -1\"/></c>", -1},
                          Case{"<c><boneset_size value=\"12\"/><boneset_size value=\"7x\"/></c>", 7},
                          Case{"<c><boneset_size/><other value=\"3\"/></c>", 48}}) {
        ost::XMLDocument document;
        ASSERT_TRUE(document.parse_from_string(c.config));
        UniqueVertexFilter filter;
        filter.configure(document.root());
        EXPECT_EQ(filter.boneset_size, c.boneset_size) << c.config;
    }
    UniqueVertexFilter filter;
    EXPECT_EQ(filter.name(), "UniqueVertexFilter");
    // The description includes the current boneset size.
    EXPECT_EQ(filter.description(),
              "Constructs a datachannel and index triplets for mesh containing unique vertices, using boneset size 48");
}

TEST(UniqueVertexFilter, ConvertsEveryMeshAndPrintsItsChannel) {
    st::Scene scene;
    // A node holding a camera, which the filter must leave alone.
    auto* lamp = new st::Node("lamp", st::Matrix(), st::Matrix(), nullptr, nullptr);
    lamp->set_object(new st::Camera(1, 100, 1, nullptr, 0, 1));
    scene.add_node(lamp);
    auto* node = new st::Node("box", st::Matrix(), st::Matrix(), nullptr, nullptr);
    MeshFixture f(3);
    unit_square(f);
    auto* material = new st::Material("crate", nullptr);
    scene.add_material(material);
    f.face({0, 1, 2}, {0, 0, 0}, {3, 2, 1}, material, 2);
    // The node takes the mesh. The fixture keeps only raw pointers into it, plus the materials it
    // owns.
    node->set_object(f.mesh.release());
    scene.add_node(node);

    std::ostringstream report;
    UniqueVertexFilter filter;
    SceneFilterChain chain;
    filter.apply(scene, report, chain);
    // No report output means no mesh was refused.
    EXPECT_TRUE(report.str().empty());

    std::ostringstream printed;
    // The static_cast relies on this node's object being the mesh set above.
    static_cast<st::Mesh*>(node->object())->data_channels().back()->print(printed);
    // Each vertex is printed as (position, normal, texture). The texture indices 3, 2, 1 come
    // straight from the face.
    EXPECT_EQ(printed.str(),
              "\nDataChannel of type unique vertex, contains 3 elements\n"
              "\tunique vertex (0, 0, 3), smoothing group 2, material crate\n"
              "\tunique vertex (1, 0, 2), smoothing group 2, material crate\n"
              "\tunique vertex (2, 0, 1), smoothing group 2, material crate\n");
}

}  // namespace
