/*
 * Checks the exporter's scene model and its text output. Faces hold index triplets found by data
 * channel pointer, meshes copy faces in, and faces order by material and then boneset. Scene-level
 * tests cover stretching vertex bounds in x and y, controller lists kept by both scene and node,
 * skin bone indices and metric ownership. The remaining tests pin the dump format, controller
 * printing and the line-printing and null stream helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/scene_output.h"
#include "ostrelx/exporter/scene_tree.h"

namespace {

// A mesh node with a vertex channel holding the given positions.
st::Vector3Channel& add_mesh(st::Scene& scene, const std::string& name, std::initializer_list<st::Vector<3>> points) {
    // Default matrices and no parent; the node gets the mesh as its object before the channel is
    // added.
    auto* node = new st::Node(name, st::Matrix(), st::Matrix(), nullptr, nullptr);
    scene.add_node(node);
    auto* mesh = new st::Mesh(nullptr, 0, 0);
    node->set_object(mesh);
    auto channel = std::make_unique<st::Vector3Channel>(st::ChannelType::vertex);
    // The reference is taken before the unique_ptr moves into the mesh. Moving the pointer leaves
    // the channel where it is, so the returned reference stays valid while the mesh keeps the
    // channel.
    auto& values = *channel;
    values.values = points;
    mesh->add_data_channel(std::move(channel));
    return values;
}

// Both channels share a type, so only the pointer can tell them apart. Asking for the second one
// throws MessageException with the fixed text, and the failed lookup adds no triplet.
TEST(SceneTree, FaceTripletIsFoundByChannelNotByType) {
    st::Vector2Channel first(st::ChannelType::texture_vertex), second(st::ChannelType::texture_vertex);
    st::Face face(0, nullptr);
    face.triplets.push_back(st::IndexTriplet{&first, {1, 2, 3}});
    EXPECT_EQ(face.triplet(&first).index[2], 3u);
    try {
        face.triplet(&second);
        FAIL() << "no triplet for the second channel";
    } catch (const st::MessageException& e) {
        EXPECT_STREQ(e.what(), "Failure finding index triplet for datachannel ");
    }
    EXPECT_EQ(face.triplets.size(), 1u);
}

// A face keeps a few triplets inside itself and moves them all to the heap past that:
// order, removal and copies must not care which side of the limit it is on.
TEST(SceneTree, FaceTripletsKeepTheirOrderInsideAndBeyondTheFaceItself) {
    st::ScalarChannel channel(st::ChannelType::alpha);
    // Reads each triplet's first index, which the loop sets to the triplet's position, so the
    // result shows the order.
    const auto numbers = [](const st::TripletList& triplets) {
        std::vector<std::uint32_t> found;
        for (const st::IndexTriplet& t : triplets) found.push_back(t.index[0]);
        return found;
    };
    // Counts run from empty through a handful to well past that, so each check below is made on
    // both sides of the limit.
    for (std::uint32_t count : {0u, 1u, 6u, 7u, 13u}) {
        st::Face face(0, nullptr);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = 0; i < count; ++i) {
            face.triplets.push_back({&channel, {i, i, i}});
            expected.push_back(i);
        }
        ASSERT_EQ(numbers(face.triplets), expected) << count;
        const st::Face copy = face;
        // Assigned over a list that had spilled, then moved on, which leaves it empty.
        st::Face assigned(0, nullptr);
        // Nine entries leave this list spilled before the copy is assigned over it.
        for (int i = 0; i < 9; ++i) assigned.triplets.push_back({&channel, {99, 0, 0}});
        assigned = copy;
        EXPECT_EQ(numbers(assigned.triplets), expected) << count;
        const st::Face moved = std::move(assigned);
        EXPECT_EQ(numbers(moved.triplets), expected) << count;
        EXPECT_TRUE(assigned.triplets.empty()) << count;
        // remove_if returns how many it dropped, which here is the odd numbers below count,
        // count/2 of them: 3 for 7 (1, 3, 5) and 6 for 13. The copy taken earlier still keeps all
        // count entries.
        EXPECT_EQ(face.triplets.remove_if([](const st::IndexTriplet& t) { return t.index[0] % 2 == 1; }), count / 2);
        std::erase_if(expected, [](std::uint32_t i) { return i % 2 == 1; });
        EXPECT_EQ(numbers(face.triplets), expected) << count;
        EXPECT_EQ(copy.triplets.size(), count) << count;
        // Popping one at a time checks back() and the remaining order at every size down to empty.
        while (!face.triplets.empty()) {
            EXPECT_EQ(face.triplets.back().index[0], expected.back()) << count;
            face.triplets.pop_back();
            expected.pop_back();
            EXPECT_EQ(numbers(face.triplets), expected) << count;
        }
        // A list emptied this way must accept new entries again.
        face.triplets.push_back({&channel, {42, 0, 0}});
        EXPECT_EQ(numbers(face.triplets), std::vector<std::uint32_t>{42}) << count;
    }
}

// add_face stores its own face. Changing the local triplet index and smoothing group afterwards
// leaves the stored face at index 0 and smoothing group 4, the first constructor argument.
TEST(SceneTree, MeshKeepsItsOwnCopyOfAnAddedFace) {
    st::Mesh mesh(nullptr, 0, 0);
    st::Vector3Channel channel(st::ChannelType::vertex);
    st::Face face(4, nullptr);
    face.triplets.push_back(st::IndexTriplet{&channel, {0, 1, 2}});
    mesh.add_face(face);
    face.triplets.front().index[0] = 9;
    face.smoothing_group = 7;
    EXPECT_EQ(mesh.faces().front().triplets.front().index[0], 0u);
    EXPECT_EQ(mesh.faces().front().smoothing_group, 4u);
}

// early is constructed first and so has the lower id. A face with no material sorts before any
// face with one. With the same material, b, with no boneset set, sorts before boneset 1. The
// comparison is strict, so a face is not less than itself.
TEST(SceneTree, FacesOrderByMaterialCreationThenBoneset) {
    st::Material early("early", nullptr), late("late", nullptr);
    st::Face a(0, &late), b(0, &early), c(0, &early), none(0, nullptr);
    c.set_boneset(1);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(none < b);
    EXPECT_FALSE(a < a);
}

// With 0.5, the ends move 0.5 farther out from the mean along x and y. x at -1 and 1 (mean 0)
// becomes -1.5 and 1.5, and y at -2 becomes -2.5, while z stays at 5 and 6. An amount of 0 changes
// nothing.
TEST(SceneTree, ExpandXyBoundsStretchesAboutTheMean) {
    st::Scene scene;
    auto& values = add_mesh(scene, "box", {{{-1, -2, 5}}, {{1, 2, 6}}});
    scene.expand_xy_bounds(0.5);
    EXPECT_DOUBLE_EQ(values.values[0][0], -1.5);
    EXPECT_DOUBLE_EQ(values.values[1][0], 1.5);
    EXPECT_DOUBLE_EQ(values.values[0][1], -2.5);
    EXPECT_DOUBLE_EQ(values.values[1][2], 6);
    const auto before = values.values;
    scene.expand_xy_bounds(0.0);
    EXPECT_EQ(values.values, before);
}

// x is 3 for every vertex, so it has no extent and must stay exactly 3, while y still grows from 1
// to 1.5. The second scene has only a node with no object, so there is nothing to measure and the
// call must simply return.
TEST(SceneTree, ExpandXyBoundsLeavesAFlatAxisAlone) {
    st::Scene scene;
    auto& values = add_mesh(scene, "wall", {{{3, -1, 0}}, {{3, 1, 0}}});
    scene.expand_xy_bounds(0.5);
    EXPECT_EQ(values.values[0][0], 3.0);
    EXPECT_EQ(values.values[1][0], 3.0);
    EXPECT_DOUBLE_EQ(values.values[1][1], 1.5);
    st::Scene empty;
    auto* node = new st::Node("dummy", st::Matrix(), st::Matrix(), nullptr, nullptr);
    empty.add_node(node);
    empty.expand_xy_bounds(1.0);  // nothing to measure, nothing changes
}

// add_controller appends to both the scene's list and the controlled node's list.
// remove_controller on the node drops it there only, so the scene still lists two.
TEST(SceneTree, ControllersAreListedAtSceneAndNode) {
    st::Scene scene;
    auto* node = new st::Node("n", st::Matrix(), st::Matrix(), nullptr, nullptr);
    scene.add_node(node);
    auto* first = new st::SampleController<double>(st::ControllerType::fov, node);
    auto* second = new st::SampleController<st::Vector<3>>(st::ControllerType::position, node);
    scene.add_controller(first);
    scene.add_controller(second);
    EXPECT_EQ(node->controllers().back(), second);
    EXPECT_EQ(scene.controllers().back(), second);
    node->remove_controller(first);
    EXPECT_EQ(node->controllers().size(), 1u);
    EXPECT_EQ(scene.controllers().size(), 2u);
    EXPECT_STREQ(first->label(), "fov controller");
}

// Bone indices follow add_bone order, and each bone's matrix is stored at the same position. moved
// differs from the default so that the last stored matrix can be told apart.
TEST(SceneTree, SkinBonesTakeTheirPositionAsIndex) {
    st::Node a("A", st::Matrix(), st::Matrix(), nullptr, nullptr), b("B", st::Matrix(), st::Matrix(), nullptr, nullptr);
    st::Skin skin(nullptr, nullptr);
    st::Matrix moved;
    moved.at(3, 1) = 2;
    skin.add_bone(&a, st::Matrix());
    skin.add_bone(&b, moved);
    EXPECT_EQ(skin.bone_index.at(&a), 0u);
    EXPECT_EQ(skin.bone_index.at(&b), 1u);
    EXPECT_EQ(skin.bone_matrices.back(), moved);
}

TEST(SceneTree, MetricsAreOwnedByTheirObject) {
    // Counts live instances through the referenced int, so the test can see when the mesh destroys
    // its metric.
    struct Counted : st::FloatMetric {
        explicit Counted(int& alive) : st::FloatMetric(0.0), alive(alive) { ++alive; }
        ~Counted() override { --alive; }
        int& alive;
    };
    int alive = 0;
    {
        st::Mesh mesh(nullptr, 0, 0);
        // The map holds a unique_ptr, so leaving the scope that ends the mesh must bring the count
        // back to 0.
        mesh.metrics()["vertices"] = std::make_unique<Counted>(alive);
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}

// Even an empty scene prints all three counts, with a blank line after the node part.
TEST(SceneOutput, EmptySceneDump) {
    st::Scene scene;
    std::ostringstream out;
    scene.dump(out);
    EXPECT_EQ(out.str(),
              "There are 0 nodes in the scene\n\nThere are 0 controllers in the scene\n"
              "There are 0 materials in the scene\n");
}

// The dump lists each node with its parent's name, or - for a root, and says when a node has no
// object. For a mesh it then gives the channels with their elements and each face's triplets
// labelled by channel type.
TEST(SceneOutput, MeshDumpShowsChannelsFacesAndLaterDoublesAtTenDigits) {
    st::Scene scene;
    auto& values = add_mesh(scene, "box", {{{0.1, 0, 0}}});
    auto* mesh = static_cast<st::Mesh*>(scene.nodes().front()->object());
    st::Face face(0, nullptr);
    face.triplets.push_back(st::IndexTriplet{&values, {0, 0, 0}});
    mesh->add_face(face);
    auto* child = new st::Node("lid", st::Matrix(), st::Matrix(), scene.nodes().front(), nullptr);
    scene.add_node(child);
    std::ostringstream out;
    scene.dump(out);
    EXPECT_EQ(out.str(),
              "There are 2 nodes in the scene\n"
              "\nNode box, has parent -, contains an object of type mesh\n"
              "This mesh has 1 data channels and 1 faces:\n"
              "\nDataChannel of type vertex, contains 1 elements\n"
              "\t(0.1, 0, 0)\n"
              "\nThese are the faces:\n"
              "\nface #0\nNo material assigned\n\tvertex: 0, 0, 0\n"
              "\nNode lid, has parent box, contains no object\n"
              "\nThere are 0 controllers in the scene\n"
              "There are 0 materials in the scene\n");
    // The dump leaves the stream at ten significant digits: 0.123456789012 rounds to 0.1234567890
    // and prints without its trailing zero.
    out << 0.123456789012;
    EXPECT_TRUE(out.str().ends_with("0.123456789")) << out.str();
}

TEST(SceneOutput, ControllerPrints) {
    st::Node node("cam", st::Matrix(), st::Matrix(), nullptr, nullptr);
    st::SampleController<double> fov(st::ControllerType::fov, &node);
    fov.samples.push_back({0.0, 0.5});
    fov.samples.push_back({1.0, 0.75});
    std::ostringstream out;
    // A sampled controller prints its type, sample count, node name and cycling state, then one
    // line per sample.
    fov.print(out);
    EXPECT_EQ(out.str(),
              "\nfov controller, 2 samples, connected to cam, not cycling\n"
              "\tvalue at t=0 is 0.5\n\tvalue at t=1 is 0.75\n");
    // A constraint whose host nodes had no scene node prints dashes instead.
    st::LookAtController look(&node, nullptr, nullptr, 0, 0, 1, 0, 2);
    // With no up node, the look-at line says so in words rather than with a dash.
    st::IKChainTargetController ik(nullptr, nullptr, 0.5f);
    ik.bones.push_back(nullptr);
    std::ostringstream constraints;
    look.print(constraints);
    ik.print(constraints);
    EXPECT_EQ(constraints.str(),
              "\nlook-at controller, applies to cam, looks at -, not using any node as up\n"
              "\nik chain target controller, sits on -, has bones [ - ] and a swivel angle 0.5\n");
}

TEST(SceneOutput, MessageStreams) {
    std::stringstream empty;
    // stream_is_empty reports on content written so far.
    EXPECT_TRUE(st::stream_is_empty(empty));
    std::stringstream one;
    one << "x";
    EXPECT_FALSE(st::stream_is_empty(one));

    const std::string long_line(5000, 'w');
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a\nb\n", "a|b||"},
        {"a\nb", "a|b|"},
        {"", "|"},
        {long_line + "\nz\n", long_line + "|z||"},
    };
    // print_lines writes each line followed by the separator, and a final newline leaves an empty
    // last line that also gets one. So "a\nb\n" gives a|b||, "a\nb" gives a|b|, and even empty
    // input gives one |. The 5000-character line must come through as a single line.
    for (const auto& c : cases) {
        std::stringstream in(c.text);
        std::ostringstream out;
        st::print_lines(in, out, "|");
        EXPECT_EQ(out.str(), c.expected) << c.text.substr(0, 10);
    }
}

TEST(SceneOutput, NullStreamSwallowsEverything) {
    st::CharNullStream null;
    // The null stream takes text, numbers and endl and still reports good.
    null << "text" << 42 << std::endl;
    EXPECT_TRUE(null.good());
}

}  // namespace
