/*
 * Tests how host scene text becomes scene-tree meshes. They cover the order of data channels,
 * per-face index triplets, per-face normals, a default colour for alpha, vertex snapping, faces
 * that are left out and reported, and how skin weights are picked and normalised. Further tests
 * cover failing skins, a bone left out of the export, the debug dump of a sample scene, and real
 * third-party models. Each test builds an `ExportFixture` from scene text, adjusts its settings,
 * calls `run()` and then inspects meshes, nodes and the error and warning text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "export_fixture.h"
#include "model_scene.h"

namespace {

// Each name is the channel's label followed by its number, for example "texture vertex 2", listed
// in the mesh's channel order.
std::vector<std::string> channel_names(const st::Mesh& mesh) {
    std::vector<std::string> names;
    for (const auto& channel : mesh.data_channels())
        names.push_back(std::string(channel->label()) + " " + std::to_string(channel->number));
    return names;
}

// Finds the mesh's channel of `type` and returns the face's triplet for that channel.
const st::IndexTriplet& triplet_of(const st::Face& face, const st::Mesh& mesh, st::ChannelType type) {
    return face.triplet(mesh.find_channel(type));
}

// Two triangles share four vertices. Map channel 2 is declared before map channel 1, and only the
// second face names the "paint" material. Both faces are in smoothing group 3.
constexpr const char* two_triangles = R"(meshwright-scene 1
material paint
node box
material paint
object mesh
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
map 2 0 0 0
map 2 1 1 0
map 1 0.5 0.5 0
f 0 1 2 map 1 0 0 0 map 2 0 1 1 s 3
f 0 2 3 map 1 0 0 0 map 2 1 0 1 s 3 m paint
)";

TEST(MeshExtraction, ChannelsFacesAndTripletsOfAPlainMesh) {
    ExportFixture exported(two_triangles);
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    const st::Mesh& mesh = *exported.mesh("box");
    EXPECT_EQ(channel_names(mesh),
              (std::vector<std::string>{"vertex 0", "normal 0", "binormal 0", "tangent 0", "texture vertex 2",
                                        "texture vertex 1"}));
    EXPECT_EQ(mesh.material()->name, "paint");
    ASSERT_EQ(mesh.faces().size(), 2u);
    const st::Face& second = mesh.faces().back();
    EXPECT_EQ(second.material, mesh.material());
    EXPECT_EQ(mesh.faces().front().material, nullptr);
    EXPECT_EQ(second.smoothing_group, 3u);
    // Every face gets three normals of its own.
    EXPECT_EQ(mesh.find_channel(st::ChannelType::normal)->size(), 6u);
    const auto& normals = triplet_of(second, mesh, st::ChannelType::normal);
    EXPECT_EQ((std::vector<std::uint32_t>{normals.index[0], normals.index[1], normals.index[2]}),
              (std::vector<std::uint32_t>{3, 4, 5}));
    // The second face's "map 2 1 0 1" gives index 1 in its first corner.
    const auto& uv = second.triplet(mesh.find_texture_channel(2));
    EXPECT_EQ(uv.index[0], 1u);
    // "f 0 2 3" puts vertex 3 in the third corner.
    EXPECT_EQ(triplet_of(second, mesh, st::ChannelType::vertex).index[2], 3u);
    // Triplets in channel order: vertex, normal, binormal, tangent, then the maps.
    EXPECT_EQ(second.triplets.back().channel, mesh.find_texture_channel(1));
    EXPECT_EQ(exported.errors(), "");
}

// An alpha channel without colour gains a colour channel holding one white value. Every corner
// points to that value, so its three indices add up to 0.
TEST(MeshExtraction, AlphaWithoutColourGetsOneWhiteColour) {
    ExportFixture exported(R"(meshwright-scene 1
node tint
object mesh
v 0 0 0
v 1 0 0
v 0 1 0
alpha 0.5
alpha 1
f 0 1 2 alpha 1 0 1
)");
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    const st::Mesh& mesh = *exported.mesh("tint");
    EXPECT_EQ(channel_names(mesh),
              (std::vector<std::string>{"vertex 0", "normal 0", "binormal 0", "tangent 0", "alpha -2", "color 0"}));
    const auto* color = static_cast<const st::Vector3Channel*>(mesh.find_channel(st::ChannelType::color));
    EXPECT_EQ(color->values, (std::vector<st::Vector<3>>{{{1, 1, 1}}}));
    const auto& triplet = triplet_of(mesh.faces().front(), mesh, st::ChannelType::color);
    EXPECT_EQ(triplet.index[0] + triplet.index[1] + triplet.index[2], 0u);
    // "alpha 1 0 1" gives the first corner alpha index 1.
    EXPECT_EQ(triplet_of(mesh.faces().front(), mesh, st::ChannelType::alpha).index[0], 1u);
}

// With a unit of 0.5, 0.25 snaps to 0.5, -0.25 to -0.5 and 0.24 to 0. Halfway values move away
// from zero.
TEST(MeshExtraction, SnappedVertices) {
    ExportFixture exported("meshwright-scene 1\nnode n\nobject mesh\nv 0.25 -0.25 0.24\n");
    exported.settings().snap_to_unit = true;
    exported.settings().snap_to_unit_unit = 0.5;
    exported.run();
    const auto* vertices =
        static_cast<const st::Vector3Channel*>(exported.mesh("n")->find_channel(st::ChannelType::vertex));
    EXPECT_EQ(vertices->values.front(), (st::Vector<3>{{0.5, -0.5, 0}}));
}

// Face 1 names vertex 7 of 3, and face 2 names map element 4 of 1. Both are dropped, each with its
// own error. Face 0 and face 3, which has no map, remain. Faces are counted from 0 in the
// messages.
TEST(MeshExtraction, FacesReachingBeyondTheirChannelsAreReportedAndLeftOut) {
    ExportFixture exported(R"(meshwright-scene 1
node broken
object mesh
v 0 0 0
v 1 0 0
v 0 1 0
map 1 0 0 0
f 0 1 2 map 1 0 0 0
f 0 1 7 map 1 0 0 0
f 0 1 2 map 1 0 0 4
f 0 1 2
)");
    exported.run();
    EXPECT_EQ(exported.mesh("broken")->faces().size(), 2u);
    EXPECT_EQ(exported.errors(),
              "Face 1 of mesh broken references vertex element 7 beyond the 3 the channel holds; the face is left out\n"
              "Face 2 of mesh broken references texture vertex element 4 beyond the 1 the channel holds; the face is "
              "left out\n");
}

// Vertex 0 has five weights adding up to 1.0. Vertex 1 has two equal weights of 0.25. The skin's
// binding is a translation by 5 in x, and b2's binding is a translation by 1.
constexpr const char* skinned_strip = R"(meshwright-scene 1
node root
node mesh parent root
modifier skin
object mesh
v 0 0 0
v 1 0 0
skin
skin_tm 1 0 0 0 1 0 0 0 1 5 0 0
bone_tm b2 1 0 0 0 1 0 0 0 1 1 0 0
weight 0 b4 0.04
weight 0 b1 0.5
weight 0 b5 0.3
weight 0 b2 0.06
weight 0 b3 0.1
weight 1 b2 0.25
weight 1 b1 0.25
node b1 parent root
node b2 parent root
node b3 parent root
node b4 parent root
node b5 parent root
)";

// At most four weights are kept per vertex. Vertex 0 drops b4 (0.04), and the remaining 0.96 is
// divided out. Each vertex takes `influences` slots, so its slots start at vertex × 4.
TEST(MeshExtraction, SkinKeepsTheFourHeaviestWeightsNormalised) {
    ExportFixture exported(skinned_strip);
    exported.run();
    const st::Skin& skin = *exported.mesh("mesh")->skin();
    EXPECT_EQ(skin.influences, 4u);
    EXPECT_EQ(skin.root, exported.node("root"));
    // Bones in the host's handle order: the order the nodes were made.
    std::vector<std::string> bones;
    for (const st::Node* bone : skin.bones) bones.push_back(bone->name());
    EXPECT_EQ(bones, (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
    // The binding of b2 is the skin's binding times the inverse of the bone's.
    EXPECT_EQ(std::next(skin.bone_matrices.begin())->row(3), (st::Vector<4>{{4, 0, 0, 1}}));
    ASSERT_EQ(skin.weights.size(), 8u);
    const char* names[] = {"b1", "b5", "b3", "b2"};
    const double weights[] = {0.5, 0.3, 0.1, 0.06};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(skin.weights[i].bone->name(), names[i]);
        EXPECT_NEAR(skin.weights[i].weight, weights[i] / 0.96, 1e-7);
    }
    // Equal weights: the bone later in the vertex's order comes first; fillers close.
    EXPECT_EQ(skin.weights[4].bone->name(), "b1");
    EXPECT_DOUBLE_EQ(skin.weights[4].weight, 0.5);
    EXPECT_EQ(skin.weights[6].bone, nullptr);
    EXPECT_EQ(skin.weights[7].weight, 0.0);
}

// A physique skin, an unknown skin type, and a weight for vertex 5 on a one-vertex mesh each leave
// the mesh without a skin and give its own error.
TEST(MeshExtraction, SkinsThatCannotBeBuilt) {
    const struct {
        const char* skin_lines;
        const char* error;
        const char* warning;
    } cases[] = {
        {"skin 0\n", "Mesh mesh uses physique skin modifier which is not yet supported, skipped skin export\n", ""},
        {"skin 3\n", "Unknown skin type for mesh mesh\n", ""},
        {"skin\nweight 5 bone 1\n",
         "Skin for mesh mesh has a number of skinned vertices differing from vertex channel size - check modifier "
         "stack\n",
         ""},
    };
    for (const auto& c : cases) {
        ExportFixture exported(std::string("meshwright-scene 1\nnode bone\nnode mesh\nobject mesh\nv 0 0 0\n") +
                               c.skin_lines);
        exported.run();
        EXPECT_EQ(exported.mesh("mesh")->skin(), nullptr) << c.skin_lines;
        EXPECT_EQ(exported.errors(), c.error);
    }
    // A skin with no weights is still built, with no influences and no weights, but it is
    // reported.
    ExportFixture unweighted("meshwright-scene 1\nnode mesh\nobject mesh\nv 0 0 0\nskin\n");
    unweighted.run();
    EXPECT_EQ(unweighted.errors(), "There are no vertex weights for mesh mesh, skin will not function\n");
    EXPECT_EQ(unweighted.mesh("mesh")->skin()->influences, 0u);
    EXPECT_TRUE(unweighted.mesh("mesh")->skin()->weights.empty());
}

// With hidden nodes excluded, a skin weight that names a hidden bone ends the export with a
// `runtime_error`.
TEST(MeshExtraction, ABoneLeftOutOfTheExportEndsItWithTheLookupFailure) {
    ExportFixture exported(R"(meshwright-scene 1
node mesh
object mesh
v 0 0 0
skin
weight 0 hidden_bone 1
node hidden_bone
flags hidden
)");
    exported.settings().export_hidden = false;
    try {
        exported.run();
        FAIL() << "the export should end";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Failure finding node hidden_bone - there must be a lateral relationship (such as a skin or "
                     "constraint) between a node qualified for export and one which is not");
    }
    // The host scene is released and the object given back on the way out.
    EXPECT_EQ(exported.host_scene().releases(), 1);
    // Even after that failure, the host scene is released once and the mesh node holds no open
    // object.
    EXPECT_EQ(exported.host_scene().nodes()[0]->open_objects(), 0);
}

}  // namespace

namespace {

// Turns on the debug dump for the sample arm scene and looks for known fragments of its
// transforms, channels, faces, materials and skin report.
TEST(MeshExtraction, TheSampleArmInTheDebugDump) {
    ExportFixture exported(
        fixture::read_scene_file(std::filesystem::path(OSTREL_SOURCE_DIR) / "samples/scenes/skinned_arm.scene"));
    exported.settings().debug_output = true;
    exported.settings().debug_output_filename = (exported.folder() / "debug.txt").string();
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    EXPECT_EQ(exported.errors(), "");
    const std::string log = exported.folder().read_file("debug.txt");
    for (const char* line : {"Transform for arm_mesh:\n(1, 0, 0, 0)\n(0, 1, 0, 0)\n(0, 0, 1, 0)\n(0, 0.5, 0, 1)\n",
                             "\nNode arm_mesh, has parent root, contains an object of type mesh\n"
                             "This mesh has 5 data channels and 4 faces:\n",
                             "\nDataChannel of type texture vertex, contains 6 elements\n\t(0, 0)\n\t(0.5, 0)\n",
                             "\nface #2\nMaterial: sleeve\n\tvertex: 1, 2, 5\n\tnormal: 6, 7, 8\n",
                             "\ttexture vertex: 1, 2, 5\n", "Material with name skin\n",
                             "There are 2 bones affecting vertex 4, 2 according to MAX\n",
                             "Exported skin for mesh arm_mesh\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    const st::Skin& skin = *exported.mesh("arm_mesh")->skin();
    EXPECT_EQ(skin.influences, 2u);
    // With 2 influences, slot 8 is vertex 4's first weight. Slot 1 is vertex 0's second slot, and
    // it has no bone.
    EXPECT_EQ(skin.weights[8].bone->name(), "lower_bone");
    EXPECT_DOUBLE_EQ(skin.weights[8].weight, 0.5);
    EXPECT_EQ(skin.weights[0].bone->name(), "upper_bone");
    EXPECT_EQ(skin.weights[1].bone, nullptr);
}

// Real models that nobody here wrote reach the scene tree whole.
TEST(MeshExtraction, RealModelsFromAssimpTestModels) {
    const std::filesystem::path models(ASSIMP_MODELS);
    // The test is skipped rather than failed when the model collection is not installed.
    if (!std::filesystem::exists(models)) GTEST_SKIP() << "assimp-testmodels is not installed";
    const struct {
        const char* file;
        std::size_t materials_at_least;
        bool skinned;
    } cases[] = {
        {"OBJ/box.obj", 1, false},
        {"MS3D/twospheres_withmats.ms3d", 2, false},
        {"SMD/WusonSMD.smd", 1, true},
    };
    for (const auto& c : cases) {
        test_support::TempDir copy;
        std::filesystem::copy_file(models / c.file, copy / std::filesystem::path(c.file).filename());
        ExportFixture exported(model::read_scene_file(copy / std::filesystem::path(c.file).filename()));
        exported.run();
        EXPECT_EQ(exported.errors(), "") << c.file;
        EXPECT_GE(exported.driver().scene().materials().size(), c.materials_at_least) << c.file;
        std::size_t faces = 0;
        bool skinned = false;
        // Faces are counted over every mesh node. A model counts as skinned only if some mesh has
        // a skin with at least one bone.
        for (const st::Node* node : exported.driver().scene().nodes())
            if (const auto* mesh = dynamic_cast<const st::Mesh*>(node->object())) {
                faces += mesh->faces().size();
                skinned = skinned || (mesh->skin() && !mesh->skin()->bones.empty());
            }
        EXPECT_GT(faces, 0u) << c.file;
        EXPECT_EQ(skinned, c.skinned) << c.file;
    }
}

}  // namespace
