/*
 * Tests BillboardFilter, which turns each node named with the "billboard_group:" prefix into one
 * merged mesh: its mesh children are joined in name order, their positions moved into the group's
 * space and their indices offset, and channels are added for each member's centre and each face
 * corner's offset, together with bounds. Member nodes leave the scene, and every child, skin,
 * light, camera and controller that referred to them is mended or dropped. Fixture owns a scene
 * and runs the filter expecting an empty report; make_mesh and make_channel build small fan meshes
 * with one triplet per channel on each face. Groups that cannot be merged must throw before
 * anything changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/exporter/billboard_filter.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertex_filter.h"
#include "ostrelx/scene/model.h"
#include "serializer_fixture.h"

namespace {

using st::ChannelType;
using Types = std::vector<ChannelType>;
using Positions = std::vector<st::Vector<3>>;

// The default channel set, in this order, is also the order of every face's triplets.
const Types vertex_texture_normal = {ChannelType::vertex, ChannelType::texture_vertex, ChannelType::normal};

st::Matrix translation(double x, double y, double z) {
    // The move goes in row 3, as for row vectors multiplied on the left; translation(3, 0, 0)
    // shifts b's point (1, 0, 0) to (4, 0, 0) in the first test.
    st::Matrix m;
    m.at(3, 0) = x;
    m.at(3, 1) = y;
    m.at(3, 2) = z;
    return m;
}

// A quarter turn about z (x goes to y) followed by a move.
st::Matrix quarter_turn_z_then(double x, double y, double z) {
    // Row 0 sends the x axis to y and row 1 sends y to -x, so (x, y) becomes (-y, x); row 3 is the
    // move.
    return st::Matrix({0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1});
}

// Four corners going round from (-half, -half); make_mesh turns them into faces (0 1 2) and (0 2
// 3).
Positions square(double half) { return {{{-half, -half, 0}}, {{half, -half, 0}}, {{half, half, 0}}, {{-half, half, 0}}}; }

// One channel of the type, indexed by the faces as the positions are, except the
// normal channel: one flat normal that every corner uses, so that its size differs.
std::unique_ptr<st::DataChannel> make_channel(ChannelType type, const Positions& positions) {
    // Texture coordinates are (0.1 * i, 0.5) under channel number 1; alpha and illumination are
    // scalars of 1, any other type gets unit x vectors, one per position.
    const std::size_t count = positions.size();
    switch (type) {
        case ChannelType::vertex: {
            auto channel = std::make_unique<st::Vector3Channel>(type);
            channel->values = positions;
            return channel;
        }
        case ChannelType::normal: {
            auto channel = std::make_unique<st::Vector3Channel>(type);
            channel->values = {st::Vector<3>{{0, 0, 1}}};
            return channel;
        }
        case ChannelType::texture_vertex: {
            auto channel = std::make_unique<st::Vector2Channel>(type);
            channel->number = 1;
            for (std::size_t i = 0; i < count; ++i) channel->values.push_back({{0.1 * double(i), 0.5}});
            return channel;
        }
        case ChannelType::alpha:
        case ChannelType::illumination: {
            auto channel = std::make_unique<st::ScalarChannel>(type);
            channel->values.assign(count, 1.0);
            return channel;
        }
        default: {
            auto channel = std::make_unique<st::Vector3Channel>(type);
            channel->values.assign(count, st::Vector<3>{{1, 0, 0}});
            return channel;
        }
    }
}

// A fan of faces (0, i, i + 1) over the positions, with a triplet for every channel.
st::Mesh* make_mesh(st::Material* material, const Positions& positions, const Types& types = vertex_texture_normal) {
    // Faces are made for i = 1 while i + 1 < size: a square gives two, three positions give one,
    // fewer give none. Normal triplets all point at the single normal, index 0.
    auto* mesh = new st::Mesh(material, 1, 1);
    for (ChannelType type : types) mesh->add_data_channel(make_channel(type, positions));
    for (std::uint32_t i = 1; i + 1 < positions.size(); ++i) {
        st::Face face(0, material);
        for (const auto& channel : mesh->data_channels()) {
            if (channel->type() == ChannelType::normal)
                face.triplets.push_back({channel.get(), {0, 0, 0}});
            else
                face.triplets.push_back({channel.get(), {0, i, i + 1}});
        }
        mesh->add_face(face);
    }
    return mesh;
}

// dynamic_cast to a reference throws std::bad_cast when the node's object is not a mesh.
st::Mesh& mesh_of(const st::Node* node) { return dynamic_cast<st::Mesh&>(*node->object()); }

template <typename Channel>
const Channel& channel_at(const st::Mesh& mesh, std::size_t index) {
    // at() throws std::out_of_range for an index past the channel list.
    return dynamic_cast<const Channel&>(*mesh.data_channels().at(index));
}

struct Fixture {
    st::Scene scene;
    // scene is declared before material, so it already exists when add_material runs in this
    // initializer.
    st::Material* material = add_material("leaves");

    st::Material* add_material(const std::string& name) {
        auto* m = new st::Material(name, nullptr);
        scene.add_material(m);
        return m;
    }
    st::Node* add(const std::string& name, st::Node* parent, st::Object* object = nullptr,
                  const st::Matrix& transform = st::Matrix()) {
        auto* node = new st::Node(name, transform, st::Matrix(), parent, object);
        scene.add_node(node);
        return node;
    }
    // A fresh chain each run; an exception from apply reaches the caller, which the failing tests
    // rely on.
    void run() {
        std::ostringstream report;
        SceneFilterChain chain;
        BillboardFilter().apply(scene, report, chain);
        EXPECT_EQ(report.str(), "");
    }
    std::vector<std::string> node_names() const {
        std::vector<std::string> names;
        for (const st::Node* node : scene.nodes()) names.push_back(node->name());
        return names;
    }
};

std::vector<ChannelType> types_of(const st::Face& face) {
    std::vector<ChannelType> types;
    for (const st::IndexTriplet& t : face.triplets) types.push_back(t.channel->type());
    return types;
}

TEST(BillboardFilter, MergesMembersInNameOrderWithOffsetIndicesAndAddsCentreAndCornerChannels) {
    Fixture f;
    st::Node* group = f.add("billboard_group:trees", nullptr);
    // Listed b before a: the merge goes by name.
    f.add("b", group, make_mesh(f.material, {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}), translation(3, 0, 0));
    f.add("a", group, make_mesh(f.material, square(0.5)));

    f.run();

    // Only the group node remains; a and b are gone from the scene's list.
    EXPECT_EQ(f.node_names(), std::vector<std::string>{"billboard_group:trees"});
    EXPECT_TRUE(group->children().empty());
    const st::Mesh& mesh = mesh_of(group);
    EXPECT_EQ(mesh.material(), f.material);
    EXPECT_EQ(mesh.node_flag_1(), 0);
    EXPECT_EQ(mesh.node_flag_2(), 0);
    EXPECT_EQ(mesh.skin(), nullptr);
    EXPECT_TRUE(mesh.has_bounds);

    // a: 4 positions, 4 coordinates, 1 normal, 2 faces; b: 3, 3, 1, 1 face.
    const Types expected_types = {ChannelType::vertex, ChannelType::texture_vertex, ChannelType::normal,
                                  ChannelType::vertex, ChannelType::texture_vertex};
    const std::vector<std::int32_t> expected_numbers = {0, 1, 0, 0, 8};
    // Members go a then b: positions 4 + 3 = 7, coordinates 4 + 3 = 7, normals 1 + 1 = 2, one
    // centre per member = 2, and one corner per face corner, 2 faces times 3 plus 1 times 3 = 9.
    const std::vector<std::uint32_t> expected_sizes = {7, 7, 2, 2, 9};
    ASSERT_EQ(mesh.data_channels().size(), 5u);
    for (std::size_t c = 0; c < 5; ++c) {
        EXPECT_EQ(mesh.data_channels()[c]->type(), expected_types[c]) << c;
        EXPECT_EQ(mesh.data_channels()[c]->number, expected_numbers[c]) << c;
        EXPECT_EQ(mesh.data_channels()[c]->size(), expected_sizes[c]) << c;
    }

    ASSERT_EQ(mesh.faces().size(), 3u);
    const st::Face& b_face = mesh.faces().back();
    EXPECT_EQ(types_of(b_face), expected_types);
    auto indices = [&](const st::Face& face, std::size_t channel) {
        const st::IndexTriplet& t = face.triplet(mesh.data_channels()[channel].get());
        return std::vector<std::uint32_t>(std::begin(t.index), std::end(t.index));
    };
    EXPECT_EQ(indices(mesh.faces().front(), 0), (std::vector<std::uint32_t>{0, 1, 2}));
    // b's indices are shifted by what a contributed: 4 positions and coordinates, 1 normal, member
    // index 1 in the centre channel and 6 corners already used.
    EXPECT_EQ(indices(b_face, 0), (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_EQ(indices(b_face, 1), (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_EQ(indices(b_face, 2), (std::vector<std::uint32_t>{1, 1, 1}));
    EXPECT_EQ(indices(b_face, 3), (std::vector<std::uint32_t>{1, 1, 1}));
    EXPECT_EQ(indices(b_face, 4), (std::vector<std::uint32_t>{6, 7, 8}));

    const auto& positions = channel_at<st::Vector3Channel>(mesh, 0).values;
    EXPECT_EQ(positions[0], (st::Vector<3>{{-0.5, -0.5, 0}}));
    // b's position (1, 0, 0) after its move by 3 along x.
    EXPECT_EQ(positions[5], (st::Vector<3>{{4, 0, 0}}));
    EXPECT_EQ(channel_at<st::Vector3Channel>(mesh, 3).values,
              (std::vector<st::Vector<3>>{{{0, 0, 0}}, {{3, 0, 0}}}));
}

TEST(BillboardFilter, MovedMemberGivesItsOriginAsCentreAndItsOwnPlaneAsCorners) {
    Fixture f;
    st::Node* group = f.add("billboard_group:", nullptr);
    f.add("quad", group, make_mesh(f.material, square(0.5)), quarter_turn_z_then(10, 0, 5));

    f.run();

    const st::Mesh& mesh = mesh_of(group);
    // The centre is the member's origin in the group, its translation (10, 0, 5).
    EXPECT_EQ(channel_at<st::Vector3Channel>(mesh, 3).values, (std::vector<st::Vector<3>>{{{10, 0, 5}}}));
    // Corners are the x and y of each face corner in the member's own plane, before the turn and
    // move.
    EXPECT_EQ(channel_at<st::Vector2Channel>(mesh, 4).values,
              (std::vector<st::Vector<2>>{{{-0.5, -0.5}}, {{0.5, -0.5}}, {{0.5, 0.5}},  // face 0 1 2
                                          {{-0.5, -0.5}}, {{0.5, 0.5}}, {{-0.5, 0.5}}}));  // face 0 2 3
    // Row vectors: (x, y) turns to (-y, x), then moves.
    EXPECT_EQ(channel_at<st::Vector3Channel>(mesh, 0).values,
              (std::vector<st::Vector<3>>{{{10.5, -0.5, 5}}, {{10.5, 0.5, 5}}, {{9.5, 0.5, 5}}, {{9.5, -0.5, 5}}}));
    // r is sqrt(0.5), the corner distance of the half-width square, rounded through float as the
    // filter's result is.
    const double r = static_cast<float>(std::sqrt(0.5));
    EXPECT_NEAR(r, 0.7071, 1e-4);
    // The box is the centre widened by r along every axis, z included, although the quad itself is
    // flat.
    EXPECT_EQ(mesh.bounds_min, (st::Vector<3>{{10 - r, -r, 5 - r}}));
    EXPECT_EQ(mesh.bounds_max, (st::Vector<3>{{10 + r, r, 5 + r}}));
}

// The largest corner distance grows member by member, in name order.
TEST(BillboardFilter, BoxIsWidenedByTheLargestCornerDistanceSoFar) {
    // fan(r) puts three corners at distance r from the member's origin.
    auto fan = [](double r) { return Positions{{{r, 0, 0}}, {{0, r, 0}}, {{-r, 0, 0}}}; };
    struct Case {
        double first_r, second_r;
        st::Vector<3> min, max;
    };
    // First case: "first" at the origin with r = 1 gives [-1, 1]; "second" at x = 10 with the
    // largest distance now 2 gives x in [8, 12] and y, z in [-2, 2]; the union keeps x min at -1.
    // Second case: r = 2 first gives [-2, 2], and the later r = 1 still widens by 2.
    const Case cases[] = {
        {1, 2, {{-1, -2, -2}}, {{12, 2, 2}}},
        {2, 1, {{-2, -2, -2}}, {{12, 2, 2}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        st::Node* group = f.add("billboard_group:g", nullptr);
        f.add("second", group, make_mesh(f.material, fan(c.second_r)), translation(10, 0, 0));
        f.add("first", group, make_mesh(f.material, fan(c.first_r)));
        f.run();
        EXPECT_EQ(mesh_of(group).bounds_min, c.min) << c.first_r;
        EXPECT_EQ(mesh_of(group).bounds_max, c.max) << c.first_r;
    }
}

TEST(BillboardFilter, OnlyMeshChildrenOfNodesNamedWithThePrefixAreMerged) {
    // The prefix must open the name and match its case; the bare prefix counts as a group.
    const std::pair<const char*, bool> names[] = {
        {"billboard_group:", true},
        {"billboard_group:pines", true},
        {"my billboard_group:pines", false},
        {"Billboard_group:pines", false},
    };
    for (const auto& [name, merged] : names) {
        Fixture f;
        st::Node* parent = f.add(name, nullptr);
        f.add("quad", parent, make_mesh(f.material, square(1)));
        f.run();
        // An unmerged parent keeps no object and its quad child stays in the scene.
        EXPECT_EQ(parent->object() != nullptr, merged) << name;
        EXPECT_EQ(f.scene.nodes().size(), merged ? 1u : 2u) << name;
    }
}

TEST(BillboardFilter, ChannelsWithoutABillboardMeaningAreDropped) {
    Fixture f;
    st::Node* group = f.add("billboard_group:g", nullptr);
    const Types types = {ChannelType::vertex, ChannelType::binormal, ChannelType::tangent, ChannelType::alpha,
                         ChannelType::illumination};
    f.add("a", group, make_mesh(f.material, square(1), types));
    f.add("b", group, make_mesh(f.material, square(1), types));

    f.run();

    // Binormal, tangent and illumination are dropped; alpha stays beside the positions, and the
    // centre and corner channels are added as usual, though the members had no texture channel.
    const Types kept = {ChannelType::vertex, ChannelType::alpha, ChannelType::vertex, ChannelType::texture_vertex};
    const st::Mesh& mesh = mesh_of(group);
    Types channel_types;
    for (const auto& channel : mesh.data_channels()) channel_types.push_back(channel->type());
    EXPECT_EQ(channel_types, kept);
    for (const st::Face& face : mesh.faces()) EXPECT_EQ(types_of(face), kept);
    // The kept alpha channel has number 0.
    EXPECT_EQ(channel_at<st::ScalarChannel>(mesh, 1).number, 0);
}

TEST(BillboardFilter, ChildrenThatAreNotMembersStayButLeaveTheGroupsList) {
    Fixture f;
    st::Node* group = f.add("billboard_group:g", nullptr);
    st::Node* lamp = f.add("lamp", group,
                           new st::Light(st::LightType::omnidirectional, {{1, 1, 1}}, 1, 0, 0, 0, 0, 0, 0, 1, 0,
                                         st::SpotShape::circle, nullptr, 1));
    st::Node* twin = f.add("a", group, make_mesh(f.material, square(1)));
    f.add("a", group, make_mesh(f.material, square(2)));

    f.run();

    // The lamp is not a mesh, so it stays in the scene with group as its parent, yet the group's
    // children list is emptied; of the two "a" nodes only the later one is removed.
    EXPECT_EQ(f.node_names(), (std::vector<std::string>{"billboard_group:g", "lamp", "a"}));
    EXPECT_EQ(f.scene.nodes().back(), twin);
    EXPECT_EQ(lamp->parent(), group);
    EXPECT_EQ(twin->parent(), group);
    EXPECT_TRUE(group->children().empty());
    // Only the later "a" was merged; its twin is untouched.
    EXPECT_EQ(mesh_of(group).data_channels()[0]->size(), 4u);
    EXPECT_EQ(channel_at<st::Vector3Channel>(mesh_of(twin), 0).values, square(1));
    EXPECT_EQ(types_of(mesh_of(twin).faces().front()), vertex_texture_normal);
}

// True when every triplet points at one of the mesh's own channels; a half-finished merge that
// moved or replaced channels would leave faces pointing elsewhere.
bool indexes_only_own_channels(const st::Mesh& mesh) {
    for (const st::Face& face : mesh.faces())
        for (const st::IndexTriplet& t : face.triplets) {
            bool own = false;
            for (const auto& channel : mesh.data_channels()) own = own || t.channel == channel.get();
            if (!own) return false;
        }
    return true;
}

TEST(BillboardFilter, GroupsThatCannotMergeFailBeforeTheyChange) {
    // Deletes the node's mesh and gives it a new square mesh with the given channel types.
    auto remake = [](st::Node* node, st::Material* material, const Types& types) {
        delete node->object();
        node->set_object(make_mesh(material, square(1), types));
    };
    using Spoil = std::function<void(Fixture&, st::Node* group, st::Node* a, st::Node* b)>;
    struct Case {
        const char* what;
        Spoil spoil;
        std::string message;
    };
    const std::string members = "Members of billboard group billboard_group:g";
    // Each case spoils a fresh group in one way and expects the exact message, compared whole.
    const Case cases[] = {
        {"group with an object",
         [](Fixture& f, st::Node* group, st::Node*, st::Node*) { group->set_object(make_mesh(f.material, square(1))); },
         "Billboard group billboard_group:g contains an object"},
        {"material, checked before the channels",
         [&](Fixture& f, st::Node*, st::Node*, st::Node* b) { remake(b, f.add_material("bark"), {ChannelType::vertex}); },
         members + " uses different materials, unable to merge"},
        {"channel count",
         [&](Fixture& f, st::Node*, st::Node*, st::Node* b) {
             // Two channels against a's three.
             remake(b, f.material, {ChannelType::vertex, ChannelType::normal});
         },
         members + " has differing numbers of datachannels, unable to merge"},
        {"channel types",
         [&](Fixture& f, st::Node*, st::Node*, st::Node* b) {
             // Three channels like a's, but texture and normal swap places, so order matters.
             remake(b, f.material, {ChannelType::vertex, ChannelType::normal, ChannelType::texture_vertex});
         },
         members + " has differing datachannels, unable to merge"},
        {"no vertex channel",
         [&](Fixture& f, st::Node*, st::Node* a, st::Node* b) {
             // Neither member has a vertex channel.
             remake(a, f.material, {ChannelType::texture_vertex});
             remake(b, f.material, {ChannelType::texture_vertex});
         },
         members + " has malformed datachannels, unable to merge"},
        {"index past the end of a channel",
         [](Fixture&, st::Node*, st::Node*, st::Node* b) { mesh_of(b).faces().back().triplets.back().index[2] = 1; },
         members + " has malformed datachannels, unable to merge"},
        {"normals that are not vectors",
         [](Fixture&, st::Node*, st::Node*, st::Node* b) {
             st::Mesh& mesh = mesh_of(b);
             auto scalars = std::make_unique<st::ScalarChannel>(ChannelType::normal);
             scalars->values = {0.0};
             // The faces are relinked to the scalar channel before the move assignment destroys
             // the old normal channel they point at.
             for (st::Face& face : mesh.faces()) face.triplet(mesh.data_channels()[2].get()).channel = scalars.get();
             mesh.data_channels()[2] = std::move(scalars);
         },
         members + " has malformed datachannels, unable to merge"},
        {"face without a triplet",
         [](Fixture&, st::Node*, st::Node*, st::Node* b) { mesh_of(b).faces().back().triplets.pop_back(); },
         "Failure finding index triplet for datachannel "},
    };
    for (const Case& c : cases) {
        Fixture f;
        st::Node* group = f.add("billboard_group:g", nullptr);
        st::Node* a = f.add("a", group, make_mesh(f.material, square(1)));
        st::Node* b = f.add("b", group, make_mesh(f.material, square(1)));
        c.spoil(f, group, a, b);
        const st::Object* group_object = group->object();
        const auto* a_positions = dynamic_cast<const st::Vector3Channel*>(mesh_of(a).data_channels()[0].get());
        // a's positions are copied before the run; when channel 0 is not a three-component
        // channel, as in the no-vertex case, the check is skipped.
        const Positions a_values = a_positions ? a_positions->values : Positions{};

        try {
            f.run();
            // Reached only if run returned, so a merge that should have failed is reported.
            ADD_FAILURE() << c.what << ": merged";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }

        EXPECT_EQ(f.node_names(), (std::vector<std::string>{"billboard_group:g", "a", "b"})) << c.what;
        EXPECT_EQ(group->object(), group_object) << c.what;
        // The group keeps both members as children, so nothing was detached before the check
        // failed.
        EXPECT_EQ(group->children().size(), 2u) << c.what;
        EXPECT_TRUE(indexes_only_own_channels(mesh_of(a))) << c.what;
        EXPECT_TRUE(indexes_only_own_channels(mesh_of(b))) << c.what;
        if (a_positions) {
            EXPECT_EQ(a_positions->values, a_values) << c.what;
        }
    }
}

// Groups go in the order their nodes were made, whatever the node list says; a
// failing group leaves the groups before it merged.
TEST(BillboardFilter, GroupsMergeInCreationOrderAndEarlierOnesStayMergedOnFailure) {
    Fixture f;
    // good is made before bad, but bad is listed first in the scene.
    auto* good = new st::Node("billboard_group:good", st::Matrix(), st::Matrix(), nullptr, nullptr);
    auto* bad = new st::Node("billboard_group:bad", st::Matrix(), st::Matrix(), nullptr, nullptr);
    // bad's members x and y use different materials, so bad cannot merge.
    f.scene.add_node(bad);
    f.add("x", bad, make_mesh(f.material, square(1)));
    f.add("y", bad, make_mesh(f.add_material("bark"), square(1)));
    f.scene.add_node(good);
    f.add("z", good, make_mesh(f.material, square(1)));

    EXPECT_THROW(
        {
            try {
                // The message is checked and the exception thrown again, so EXPECT_THROW still
                // sees it.
                f.run();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Members of billboard group billboard_group:bad uses different materials, unable to merge");
                throw;
            }
        },
        std::runtime_error);
    // good merged although bad threw, so good was handled before it.
    EXPECT_NE(good->object(), nullptr);
    // z is gone with good's merge, while bad and its members are unchanged.
    EXPECT_EQ(f.node_names(), (std::vector<std::string>{"billboard_group:bad", "x", "y", "billboard_group:good"}));
}

// Everything that pointed at a deleted member is mended; the dump afterwards follows
// every node pointer left in the scene, which the address sanitizer watches.
TEST(BillboardFilter, DeletedMembersLeaveNothingPointingAtThem) {
    Fixture f;
    st::Node* group = f.add("billboard_group:g", nullptr);
    st::Node* a = f.add("a", group, make_mesh(f.material, square(1)), quarter_turn_z_then(5, 0, 0));
    st::Node* b = f.add("b", group, make_mesh(f.material, square(1)));
    // bone is not in the group, so references to it must survive the merge.
    st::Node* bone = f.add("bone", nullptr);
    st::Node* lamp = f.add("lamp", a,
                           new st::Light(st::LightType::spot, {{1, 1, 1}}, 1, 0, 0, 0, 0, 0, 0, 1, 0,
                                         st::SpotShape::circle, b, 1),
                           translation(1, 0, 0));
    // skinned hangs under a and uses a as both skin root and bone, so all three references need
    // mending.
    st::Node* skinned = f.add("skinned", a, make_mesh(f.material, square(1)));
    auto skin = std::make_unique<st::Skin>(&mesh_of(skinned), a);
    skin->add_bone(a, st::Matrix());
    skin->add_bone(bone, st::Matrix());
    skin->influences = 1;
    skin->weights.assign(4, st::BoneWeight{a, 1.0});
    st::Skin* skin_of_skinned = skin.get();
    mesh_of(skinned).set_skin(std::move(skin));
    st::Node* eye = f.add("eye", nullptr, new st::Camera(1, 100, 1, a, 10, 4.0 / 3));

    f.scene.add_controller(new st::SampleController<st::Vector<3>>(st::ControllerType::position, a));
    f.scene.add_controller(new st::IKChainController(b));
    auto* look_at = new st::LookAtController(eye, a, b, 0, 0, 1, 0, 2);
    f.scene.add_controller(look_at);
    auto* chain = new st::IKChainTargetController(bone, a, 0.5f);
    chain->bones = {b, bone, a};
    f.scene.add_controller(chain);

    // a and b are removed; everything below checks that no reference to either is left.
    f.run();

    EXPECT_EQ(f.node_names(), (std::vector<std::string>{"billboard_group:g", "bone", "lamp", "skinned", "eye"}));
    // The position samples on a and the chain controller made with b are gone; the look-at and
    // chain-target controllers stay, with their references to members cleared.
    EXPECT_EQ((std::vector<st::Controller*>(f.scene.controllers().begin(), f.scene.controllers().end())),
              (std::vector<st::Controller*>{look_at, chain}));
    EXPECT_EQ(look_at->target, nullptr);
    EXPECT_EQ(look_at->up_node, nullptr);
    EXPECT_EQ(chain->plane_target, nullptr);
    // Of the bones {b, bone, a}, only bone is left.
    EXPECT_EQ(chain->bones, std::vector<st::Node*>{bone});
    EXPECT_EQ(dynamic_cast<st::Light&>(*lamp->object()).target, nullptr);
    EXPECT_EQ(dynamic_cast<st::Camera&>(*eye->object()).target, nullptr);

    // The children hang on the group and keep their place in the world.
    EXPECT_EQ(lamp->parent(), group);
    EXPECT_EQ(skinned->parent(), group);
    EXPECT_EQ((std::vector<st::Node*>(group->children().begin(), group->children().end())),
              (std::vector<st::Node*>{lamp, skinned}));
    // lamp's local move (1, 0, 0) is turned by a's quarter turn to (0, 1, 0) and moved by (5, 0,
    // 0), giving (5, 1, 0) with the turn kept; skinned, with no transform of its own, takes a's.
    EXPECT_EQ(lamp->transform(), quarter_turn_z_then(5, 1, 0));
    EXPECT_EQ(skinned->transform(), quarter_turn_z_then(5, 0, 0));

    // The skin's root, its bone entry and every weight that named a now name the group, and bone
    // keeps index 1.
    EXPECT_EQ(skin_of_skinned->root, group);
    EXPECT_EQ((std::vector<st::Node*>(skin_of_skinned->bones.begin(), skin_of_skinned->bones.end())),
              (std::vector<st::Node*>{group, bone}));
    EXPECT_EQ(skin_of_skinned->bone_index_of(group), 0u);
    EXPECT_EQ(skin_of_skinned->bone_index_of(bone), 1u);
    for (const st::BoneWeight& weight : skin_of_skinned->weights) EXPECT_EQ(weight.bone, group);

    std::ostringstream dump;
    f.scene.dump(dump);
    // The dump names the group as lamp's parent.
    EXPECT_NE(dump.str().find("Node lamp, has parent billboard_group:g"), std::string::npos);
}

// The model file of a scene whose billboard member had a child and was animated: the
// child hangs on the group's model where the member stood, and no controller is left
// for a node without an object.
TEST(BillboardFilter, SceneWithMergedGroupSerializesWithTheMembersChildOnTheGroup) {
    // The group stays at the origin, so a member's place in the group is also its place in the
    // world.
    Fixture f;
    st::Node* group = f.add("billboard_group:g", nullptr);
    st::Node* a = f.add("a", group, make_mesh(f.material, square(1)), translation(0, 0, 2));
    f.add("b", group, make_mesh(f.material, square(1)));
    // hook is a's child, placed one unit along x from a.
    f.add("hook", a, nullptr, translation(1, 0, 0));
    // a gets a position controller with one key at time 0.0.
    serializer_fixture::add_samples<st::Vector<3>>(f.scene, *a, st::ControllerType::position, {{0.0, {{0, 0, 2}}}});

    f.run();
    std::ostringstream report;
    SceneFilterChain chain;
    // The unique-vertex pass runs on the merged scene before it is converted.
    UniqueVertexFilter().apply(f.scene, report, chain);
    const serializer_fixture::Converted converted(f.scene);

    EXPECT_EQ(converted.errors.str(), "");
    // No warning either, so no controller for the deleted member reached the conversion.
    EXPECT_EQ(converted.warnings.str(), "");
    EXPECT_EQ(converted.find("a"), nullptr);
    const auto* model = converted.find<ost::Model>("billboard_group:g");
    ASSERT_NE(model, nullptr);
    ost::Object3D* hook = converted.find("hook");
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->parent(), model);
    // hook's offset (1, 0, 0) plus a's (0, 0, 2), with the group at the origin, gives (1, 0, 2).
    EXPECT_EQ(hook->world_transform.translation(), (ost::Vector3{1, 0, 2}));
    EXPECT_NE(converted.log.str().find("object: hook\nparent: billboard_group:g\n"), std::string::npos)
        << converted.log.str();
}

}  // namespace
