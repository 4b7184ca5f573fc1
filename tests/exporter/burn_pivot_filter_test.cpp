/*
 * Checks the filter that bakes each node's pivot matrix into the scene. For a node with a mesh, it
 * moves the vertex positions by the pivot and resets the pivot to identity. For a leaf without a
 * mesh, it multiplies the pivot into the node transform instead. A node with children, no mesh and
 * a non-identity pivot makes it throw. The helpers build matrices with the translation in row 3,
 * add nodes to a scene, and run the filter through a chain with a report stream that must stay
 * empty.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ostrelx/exporter/burn_pivot_filter.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"

namespace {

// The offsets go in row 3, matching points written as rows and multiplied on the left of the
// matrix.
st::Matrix translation(double x, double y, double z) {
    st::Matrix m;
    m.at(3, 0) = x;
    m.at(3, 1) = y;
    m.at(3, 2) = z;
    return m;
}

// A quarter turn about z: x goes to y.
st::Matrix quarter_turn_z() {
    return st::Matrix({0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1});
}

// The node is returned so a test can inspect its pivot, transform or mesh after the filter has
// run.
st::Node* add_node(st::Scene& scene, const std::string& name, const st::Matrix& transform, const st::Matrix& pivot,
                   st::Node* parent = nullptr, st::Object* object = nullptr) {
    auto* node = new st::Node(name, transform, pivot, parent, object);
    scene.add_node(node);
    return node;
}

// A mesh with the given positions and one normal (1, 0, 0).
st::Mesh* make_mesh(std::initializer_list<st::Vector<3>> positions) {
    // The mesh starts with no material and zero flags; the caller's positions form the vertex
    // channel and a single normal is added beside it.
    auto* mesh = new st::Mesh(nullptr, 0, 0);
    auto vertices = std::make_unique<st::Vector3Channel>(st::ChannelType::vertex);
    vertices->values = positions;
    mesh->add_data_channel(std::move(vertices));
    auto normals = std::make_unique<st::Vector3Channel>(st::ChannelType::normal);
    normals->values = {st::Vector<3>{{1, 0, 0}}};
    mesh->add_data_channel(std::move(normals));
    return mesh;
}

// This assumes the node's object is a mesh with a vertex channel; the static_cast performs no
// check.
const std::vector<st::Vector<3>>& positions_of(const st::Node* node) {
    auto* mesh = static_cast<st::Mesh*>(node->object());
    return static_cast<st::Vector3Channel*>(mesh->find_channel(st::ChannelType::vertex))->values;
}

// A fresh chain is passed only because apply takes one, and the empty report shows the filter
// wrote nothing for these scenes.
void burn(st::Scene& scene) {
    std::ostringstream report;
    SceneFilterChain chain;
    BurnPivotFilter().apply(scene, report, chain);
    EXPECT_EQ(report.str(), "");
}

TEST(BurnPivotFilter, MovesMeshPositionsOnlyAndLeavesTheNodeAndOtherChannels) {
    st::Scene scene;
    const st::Matrix transform = translation(0, 5, 0);
    st::Matrix pivot = quarter_turn_z();
    pivot.at(3, 0) = 10;
    st::Node* node = add_node(scene, "crate", transform, pivot, nullptr, make_mesh({{{1, 2, 3}}, {{0.1, 0, 0}}}));
    // Giving the mesh node a child shows that children do not stop a mesh node from being burned.
    add_node(scene, "lid", st::Matrix(), st::Matrix(), node);

    burn(scene);

    // (1, 2, 3) turned a quarter about z is (-2, 1, 3), then moved by 10 in x.
    EXPECT_EQ(positions_of(node)[0], (st::Vector<3>{{8, 1, 3}}));
    // (0.1, 0, 0) turned becomes (0, 0.1, 0) and then (10, 0.1, 0) after the offset. y comes back
    // as 0.1 rounded to float, so burned positions pass through single precision.
    EXPECT_EQ(positions_of(node)[1], (st::Vector<3>{{10, static_cast<double>(0.1f), 0}}));
    // The node transform is left exactly as it was; only the mesh absorbs the pivot.
    EXPECT_EQ(node->transform(), transform);
    EXPECT_TRUE(node->pivot().is_identity());
    auto* mesh = static_cast<st::Mesh*>(node->object());
    // The normal stays (1, 0, 0) even though the pivot turns a quarter, so only the vertex channel
    // is moved.
    EXPECT_EQ(static_cast<st::Vector3Channel*>(mesh->find_channel(st::ChannelType::normal))->values[0],
              (st::Vector<3>{{1, 0, 0}}));
}

TEST(BurnPivotFilter, PivotsThatAreIdentityOnlyUpToRoundingStillBurnAndRoundToSinglePrecision) {
    st::Scene scene;
    st::Matrix nearly = st::Matrix();
    // An offset of 1e-12 makes the pivot differ from identity under exact comparison, so this node
    // is burned.
    nearly.at(3, 1) = 1e-12;
    st::Node* near = add_node(scene, "near", st::Matrix(), nearly, nullptr, make_mesh({{{0.1, 0.2, 0.3}}}));
    st::Node* exact = add_node(scene, "exact", st::Matrix(), st::Matrix(), nullptr, make_mesh({{{0.1, 0.2, 0.3}}}));

    burn(scene);

    EXPECT_EQ(positions_of(near)[0],
              (st::Vector<3>{{static_cast<double>(0.1f), static_cast<double>(0.2f), static_cast<double>(0.3f)}}));
    EXPECT_EQ(near->pivot(), st::Matrix());
    // The node whose pivot is exactly the identity is skipped, so its doubles keep full precision.
    EXPECT_EQ(positions_of(exact)[0], (st::Vector<3>{{0.1, 0.2, 0.3}}));
}

TEST(BurnPivotFilter, LeafWithoutMeshTakesThePivotIntoItsTransform) {
    st::Scene scene;
    st::Matrix transform = translation(1, 2, 3);
    transform.at(0, 0) = 2;  // stretched along x
    st::Matrix pivot = quarter_turn_z();
    pivot.at(3, 2) = 4;
    auto* light = new st::Light(st::LightType::omnidirectional, {}, 1, 0, 0, 0, 0, 0, 0, 1, 0,
                                st::SpotShape::circle, nullptr, 1);
    st::Node* lit = add_node(scene, "lamp", transform, pivot, nullptr, light);
    // A leaf with no object at all takes the pivot the same way the light does, so its identity
    // transform becomes translation(0, 0, 7).
    st::Node* dummy = add_node(scene, "marker", st::Matrix(), translation(0, 0, 7));

    burn(scene);

    // Pivot times transform: the turned x axis picks up the stretch on y's row, and the
    // pivot's offset lands on top of the transform's translation.
    EXPECT_EQ(lit->transform(), st::Matrix({0, 1, 0, 0}, {-2, 0, 0, 0}, {0, 0, 1, 0}, {1, 2, 7, 1}));
    EXPECT_EQ(lit->pivot(), st::Matrix());
    EXPECT_EQ(dummy->transform(), translation(0, 0, 7));
}

TEST(BurnPivotFilter, DummyWithChildrenAndAPivotStopsTheFilterWhereItStands) {
    st::Scene scene;
    st::Node* before = add_node(scene, "before", st::Matrix(), translation(1, 0, 0), nullptr, make_mesh({{{0, 0, 0}}}));
    st::Node* group = add_node(scene, "group", st::Matrix(), translation(0, 2, 0));
    add_node(scene, "child", st::Matrix(), st::Matrix(), group);
    st::Node* after = add_node(scene, "after", st::Matrix(), translation(3, 0, 0), nullptr, make_mesh({{{0, 0, 0}}}));

    // Nodes are visited in the order they were added: "before" is burned, "group" throws, and
    // "after" is never reached.
    try {
        burn(scene);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Node group has children, no mesh and a non-identity pivot transform");
    }
    // The vertex (0, 0, 0) of "before" was moved by its pivot to (1, 0, 0), and that change is
    // kept after the throw.
    EXPECT_EQ(positions_of(before)[0], (st::Vector<3>{{1, 0, 0}}));
    // The failing node keeps its pivot untouched.
    EXPECT_EQ(group->pivot(), translation(0, 2, 0));
    // "after" is still at the origin, which shows the filter stopped at the failing node.
    EXPECT_EQ(positions_of(after)[0], (st::Vector<3>{{0, 0, 0}}));
}

TEST(BurnPivotFilter, MeshWithoutPositionsOnlyLosesItsPivot) {
    st::Scene scene;
    // This mesh has no channels at all, so it has no positions to move.
    st::Node* node = add_node(scene, "empty", st::Matrix(), translation(1, 0, 0), nullptr, new st::Mesh(nullptr, 0, 0));
    burn(scene);
    EXPECT_EQ(node->pivot(), st::Matrix());
    // The pivot is dropped and not folded into the transform, because the node holds a mesh.
    EXPECT_EQ(node->transform(), st::Matrix());
}

}  // namespace
