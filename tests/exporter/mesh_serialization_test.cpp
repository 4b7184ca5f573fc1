/*
 * Tests the serializer that turns a scene's mesh node into persistent objects: a Geometry with one
 * data block per vertex channel, a Topology of indices and group bytes, geometry and index
 * producers, material groups, skin bones and a Model of render atoms. MeshScene builds a single
 * mesh node "box" from hand-chosen channels, faces, materials and bones. make_unique runs the
 * unique-vertex step so the serializer sees the mesh as the exporter would, while
 * hand_made_unique_vertices writes that channel directly for shapes the step would not produce.
 * Conversion runs convert_scene once and keeps the object list and the warning, error and log
 * streams, whose exact lines the tests search for.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/exporter/ostrel_serializer.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/unique_vertices.h"
#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/geometry_producers.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/scene/topology.h"
#include "scene/object_list_bytes.h"

namespace {

using Triple = std::array<std::uint32_t, 3>;

st::Vector<3> v3(double x, double y, double z) { return {{x, y, z}}; }
st::Vector<2> v2(double u, double v) { return {{u, v}}; }

// A scene holding one mesh node "box"; the test adds the mesh's channels and faces.
// The mesh has the material `material` (none when empty) with its sub-materials.
struct MeshScene {
    // An empty material name gives the mesh no material, and any sub-materials are then made
    // without a parent.
    explicit MeshScene(const std::string& material = {}, const std::vector<std::string>& sub_materials = {},
                       std::uint8_t node_flag_1 = 0, std::uint8_t node_flag_2 = 0) {
        // The mesh material is created before its sub-materials so they can be attached to it.
        st::Material* mesh_material = material.empty() ? nullptr : this->material(material);
        for (const std::string& name : sub_materials) this->material(name, mesh_material);
        // The mesh must exist before the node is made, because the node is handed the mesh as its
        // object.
        mesh = new st::Mesh(mesh_material, node_flag_1, node_flag_2);
        scene.add_node(new st::Node("box", st::Matrix(), st::Matrix(), nullptr, mesh));
    }

    // The raw pointer stays usable after the unique_ptr moves into the mesh, so faces can name the
    // channel.
    template <typename T>
    st::DataChannelImpl<T>* channel(st::ChannelType type, std::vector<T> values, std::int32_t number = 0) {
        auto channel = std::make_unique<st::DataChannelImpl<T>>(type);
        channel->number = number;
        channel->values = std::move(values);
        auto* raw = channel.get();
        mesh->add_data_channel(std::move(channel));
        return raw;
    }

    // Each material is added to the scene's list, and a sub-material is also linked into its
    // parent.
    st::Material* material(const std::string& name, st::Material* parent = nullptr) {
        auto* material = new st::Material(name, parent);
        // The link to the parent is what lets the serializer find a material's place within its
        // group.
        if (parent) parent->add_sub_material(material);
        scene.add_material(material);
        return material;
    }
    st::Material* material_named(const std::string& name) {
        for (st::Material* material : scene.materials())
            if (material->name == name) return material;
        return nullptr;
    }

    // A bone is a plain scene node without an object; skins refer to these nodes.
    st::Node* bone(const std::string& name) {
        auto* node = new st::Node(name, st::Matrix(), st::Matrix(), nullptr, nullptr);
        scene.add_node(node);
        return node;
    }

    // Each corner pairs a channel with the three indices the face uses in it, and the boneset
    // defaults to 0.
    void face(std::vector<std::pair<st::DataChannel*, Triple>> corners, st::Material* material = nullptr,
              std::uint32_t boneset = 0) {
        st::Face face(0, material);
        for (const auto& [channel, index] : corners) face.triplets.push_back({channel, {index[0], index[1], index[2]}});
        face.set_boneset(boneset);
        mesh->add_face(face);
    }

    // The mesh as the unique-vertex filter leaves it.
    void make_unique() { st::make_mesh_unique(*mesh, 48, "box"); }

    st::Scene scene;
    // A raw pointer to the mesh handed to the node in the constructor.
    st::Mesh* mesh = nullptr;
};

// A unique-vertex channel written by hand, for inputs the filter would order or
// never make: `count` vertices, each with one entry into a position channel of its own.
st::UniqueVertexChannel* hand_made_unique_vertices(MeshScene& s, std::size_t count) {
    // All positions are zero, because only the index structure matters to the tests that use this.
    auto* positions = s.channel(st::ChannelType::vertex, std::vector<st::Vector<3>>(count));
    std::vector<st::UniqueVertex> vertices(count);
    // Vertex i points at position i, giving one entry per vertex in a single channel.
    for (std::size_t i = 0; i < count; ++i) vertices[i].entries = {{positions, static_cast<std::uint32_t>(i)}};
    return s.channel(st::ChannelType::unique_vertex, std::move(vertices));
}

// One conversion without a file, with the three streams it wrote.
struct Conversion {
    // All the work happens in the constructor, so a failing conversion throws where a Conversion
    // is built, which message_of relies on.
    explicit Conversion(st::Scene& scene) {
        OstrelSerializer serializer(scene, "unused.ostrel", warnings, errors, log);
        list = serializer.convert_scene();
    }

    // The first listed object of class T with that name (any name when empty).
    template <typename T>
    T& get(const std::string& name = {}) const {
        // Objects are searched in list order and the first match wins; dynamic_cast selects by
        // class.
        for (const auto& object : list.objects())
            if (auto* found = dynamic_cast<T*>(object.get()); found && (name.empty() || object->name.text() == name))
                return *found;
        throw std::runtime_error("no object " + name);
    }
    // Objects are compared by address, and list.size() is returned when the object is not in the
    // list.
    std::size_t position_of(const ost::PersistentObject& object) const {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (&list[i] == &object) return i;
        return list.size();
    }

    std::ostringstream warnings, errors, log;
    ost::PersistentObjectList list;
};

// The elements of one planar channel of a geometry.
template <typename T>
std::vector<T> channel_values(const ost::Geometry& geometry, std::size_t channel) {
    const auto bytes = geometry.channel_data(channel);
    // The element count is the byte length divided by sizeof(T).
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// Returns the message of a std::exception, or "(no exception)", so a test can compare either
// outcome with one EXPECT_EQ.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no exception)";
}

TEST(MeshSerialization, VertexFormatAndDataFollowTheUniqueVertexEntries) {
    MeshScene s;
    auto* positions = s.channel(st::ChannelType::vertex, std::vector{v3(0, 0, 0), v3(2, 0, 0), v3(0, 3, 4)});
    auto* normals = s.channel(st::ChannelType::normal, std::vector{v3(0, 0, 1)});
    auto* colours = s.channel(st::ChannelType::color, std::vector{v3(1.2, 0.5, -0.1)});
    auto* uvs = s.channel(st::ChannelType::texture_vertex, std::vector{v2(0, 0), v2(1, 0.25), v2(0, 0.5)}, 1);
    auto* corners = s.channel(st::ChannelType::texture_vertex, std::vector{v2(-0.5, 0.5), v2(0.5, 0.5)}, 8);
    // The normal and the colour use index 0 at every corner, so all three vertices share them.
    s.face({{positions, {0, 1, 2}}, {normals, {0, 0, 0}}, {colours, {0, 0, 0}}, {uvs, {0, 1, 2}}, {corners, {0, 1, 1}}});
    s.make_unique();
    Conversion c(s.scene);

    const auto& geometry = c.get<ost::Geometry>("box.Geometry");
    const std::vector<ost::VertexChannel> format{{3, 1}, {5, 5}, {2, 7}, {2, 14}};
    EXPECT_EQ(geometry.channels, format);
    ASSERT_EQ(geometry.vertex_count, 3u);
    // The positions come out as floats in vertex order, which here is the order of the position
    // indices.
    EXPECT_EQ(channel_values<float>(geometry, 0), (std::vector<float>{0, 0, 0, 2, 0, 0, 0, 3, 4}));
    // Clamped to [0, 1], scaled and truncated; no alpha channel means opaque.
    EXPECT_EQ(channel_values<std::uint32_t>(geometry, 1), (std::vector<std::uint32_t>(3, 0xFFFF7F00)));
    // v turns upside down, except on the billboard corner channel.
    EXPECT_EQ(channel_values<float>(geometry, 2), (std::vector<float>{0, -0.0f, 1, -0.25f, 0, -0.5f}));
    // The corner channel's indices 0, 1, 1 repeat (0.5, 0.5) for the last two vertices.
    EXPECT_EQ(channel_values<float>(geometry, 3), (std::vector<float>{-0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}));

    const auto& model = c.get<ost::Model>("box");
    EXPECT_EQ(model.bounds.min, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(model.bounds.max, (std::array<float, 3>{2, 3, 4}));
    // The radius of 5 is the distance of the farthest vertex, (0, 3, 4), from the origin, not that
    // of the max corner (2, 3, 4), which would be about 5.39.
    EXPECT_FLOAT_EQ(model.bounds.radius, 5.0f);
    // A mesh without a skin gets no bones object.
    EXPECT_EQ(model.bones, nullptr);
    EXPECT_EQ(c.warnings.str(), "");
    EXPECT_NE(c.log.str().find("Bounding volume for mesh box: min point is (0 ,0 ,0), max point is (2 ,3 ,4), sphere radius is 5\n"),
              std::string::npos);
}

TEST(MeshSerialization, ColourPacksAlphaAndClampsEveryComponent) {
    struct Case {
        st::Vector<3> rgb;
        std::optional<double> alpha;
        std::uint32_t word;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each component is clamped to [0, 1], multiplied by 255 and truncated, then packed as alpha,
    // red, green and blue from the top byte. For example, 0.5 gives 127.5, so 0x7F, and 0.2, 0.4
    // and 0.6 give 51, 102 and 153, so 0x33, 0x66 and 0x99. NaN becomes 0, and alphas of 2 and -3
    // clamp to 0xFF and 0x00.
    const Case cases[] = {
        {v3(1.2, 0.5, -0.1), std::nullopt, 0xFFFF7F00},
        {v3(0.2, 0.4, 0.6), 0.5, 0x7F336699},
        {v3(nan, 1.0, 0.0), 2.0, 0xFF00FF00},
        {v3(1, 1, 1), -3.0, 0x00FFFFFF},
    };
    for (const Case& test : cases) {
        MeshScene s;
        auto* positions = s.channel(st::ChannelType::vertex, std::vector{v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0)});
        auto* colours = s.channel(st::ChannelType::color, std::vector{test.rgb});
        std::vector<std::pair<st::DataChannel*, Triple>> corners{{positions, {0, 1, 2}}, {colours, {0, 0, 0}}};
        if (test.alpha) corners.push_back({s.channel(st::ChannelType::alpha, std::vector{*test.alpha}, -2), {0, 0, 0}});
        s.face(corners);
        s.make_unique();
        Conversion c(s.scene);
        const auto& geometry = c.get<ost::Geometry>("box.Geometry");
        // The alpha is merged into the colour word, so only the position and colour channels
        // remain.
        ASSERT_EQ(geometry.channels.size(), 2u);
        EXPECT_EQ(channel_values<std::uint32_t>(geometry, 1), (std::vector<std::uint32_t>(3, test.word)))
            << std::hex << "colour word " << test.word;
    }
}

TEST(MeshSerialization, EveryPositionChannelIsWrittenAndBoundedUnlessTheMeshHasItsOwnBox) {
    for (const bool own_box : {false, true}) {
        MeshScene s;
        auto* first = s.channel(st::ChannelType::vertex, std::vector{v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0)});
        auto* second = s.channel(st::ChannelType::vertex, std::vector{v3(0, 0, 5), v3(-2, 0, 0), v3(0, 3, 0)});
        s.face({{first, {0, 1, 2}}, {second, {0, 1, 2}}});
        if (own_box) {
            s.mesh->has_bounds = 1;
            s.mesh->bounds_min = v3(-1, -2, -3);
            s.mesh->bounds_max = v3(4, 0, 1);
        }
        s.make_unique();
        Conversion c(s.scene);

        const auto& geometry = c.get<ost::Geometry>("box.Geometry");
        // Both position channels appear in the format, and the second is written out whole.
        EXPECT_EQ(geometry.channels, (std::vector<ost::VertexChannel>{{3, 1}, {3, 13}}));
        EXPECT_EQ(channel_values<float>(geometry, 1), (std::vector<float>{0, 0, 5, -2, 0, 0, 0, 3, 0}));
        const auto& bounds = c.get<ost::Model>("box").bounds;
        if (own_box) {
            // The radius reaches the farther corner, wherever the vertices lie.
            EXPECT_EQ(bounds.min, (std::array<float, 3>{-1, -2, -3}));
            EXPECT_EQ(bounds.max, (std::array<float, 3>{4, 0, 1}));
            // With the mesh's own box the radius is the longer of its two corners: the length of
            // (4, 0, 1) is √17, which beats √14 for (-1, -2, -3).
            EXPECT_FLOAT_EQ(bounds.radius, std::sqrt(17.0f));
        } else {
            EXPECT_EQ(bounds.min, (std::array<float, 3>{-2, 0, 0}));
            EXPECT_EQ(bounds.max, (std::array<float, 3>{1, 3, 5}));
            // Without its own box the bounds span both channels, and the radius of 5 comes from
            // the second channel's vertex (0, 0, 5), not from the corner (1, 3, 5).
            EXPECT_FLOAT_EQ(bounds.radius, 5.0f);
        }
    }
}

TEST(MeshSerialization, GeometryProducerTakesTheSecondUvSetWhenThereIsOne) {
    struct Case {
        std::vector<std::int32_t> uv_channels;
        std::uint32_t producer_type;
        bool second_set;
        std::string log_line;
    };
    // If channel 2 exists, the producer is texture-space on the second set; with only channel 1,
    // it uses the first set; with neither 1 nor 2 (channel 3 or no uvs), the producer is
    // normal-managing.
    const Case cases[] = {
        {{1, 2}, ost::TextureSpaceGP::class_id, true,
         "box: Mesh has uv info in channel 2, using this for geometry producer, uv index is 1\n"},
        {{1}, ost::TextureSpaceGP::class_id, false, "box: Mesh did not have uv info in channel 2, defaulting to channel 1\n"},
        {{3}, ost::NormalManagingGP::class_id, false,
         "box: Mesh did not have uv info in channel 1 or 2, defaulting to normal managing gp\n"},
        {{}, ost::NormalManagingGP::class_id, false,
         "box: Mesh did not have uv info in channel 1 or 2, defaulting to normal managing gp\n"},
    };
    for (const Case& test : cases) {
        MeshScene s;
        auto* positions = s.channel(st::ChannelType::vertex, std::vector{v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0)});
        std::vector<std::pair<st::DataChannel*, Triple>> corners{{positions, {0, 1, 2}}};
        for (std::int32_t number : test.uv_channels)
            corners.push_back(
                {s.channel(st::ChannelType::texture_vertex, std::vector{v2(0, 0), v2(1, 0), v2(0, 1)}, number), {0, 1, 2}});
        s.face(corners);
        s.make_unique();
        Conversion c(s.scene);

        const auto& producer = c.get<ost::MeshProducer>("box.GeometryProducer");
        EXPECT_EQ(producer.type_id(), test.producer_type) << test.log_line;
        // Only the texture-space producer carries the second-set flag, so the flag is checked only
        // when the cast succeeds.
        if (const auto* texture_space = dynamic_cast<const ost::TextureSpaceGP*>(&producer)) {
            EXPECT_EQ(texture_space->use_second_uv_set, test.second_set) << test.log_line;
        }
        // The producer links to the mesh's own geometry and topology objects.
        EXPECT_EQ(producer.geometry(), &c.get<ost::Geometry>("box.Geometry"));
        EXPECT_EQ(producer.topology(), &c.get<ost::Topology>("box.Topology"));
        EXPECT_NE(c.log.str().find(test.log_line), std::string::npos) << c.log.str();
    }
}

// Faces a, a, b, b, a of materials A and B of one multi-material: the faces are not
// sorted here, so each run becomes an atom.
TEST(MeshSerialization, EachRunOfOneMaterialAndBonesetIsOneAtom) {
    MeshScene s("multi", {"A", "B"}, 0, 1);
    st::Material* a = s.material_named("A");
    st::Material* b = s.material_named("B");
    // Nine vertices let each atom's vertex range be read straight off the face indices.
    auto* unique = hand_made_unique_vertices(s, 9);
    s.face({{unique, {0, 1, 2}}}, a);
    s.face({{unique, {1, 2, 3}}}, a);
    s.face({{unique, {4, 5, 6}}}, b);
    s.face({{unique, {5, 6, 7}}}, b);
    // Coming back to A after B starts a new atom rather than joining the first one.
    s.face({{unique, {2, 3, 8}}}, a);
    Conversion c(s.scene);

    const auto& model = c.get<ost::Model>("box");
    EXPECT_EQ(model.material_group, &c.get<ost::MaterialGroup>("multi.MaterialGroup"));
    EXPECT_EQ(model.flags, 2u);
    // There is one material index per atom: A takes place 0 in the group and B place 1.
    EXPECT_EQ(model.material_indices, (std::vector<std::uint32_t>{0, 1, 0}));
    struct Range {
        std::uint32_t start_index, primitive_count, first_vertex, vertex_count;
    };
    // The start index grows by three per earlier triangle (0, 6, 12). The vertex range runs from
    // the lowest to the highest index used, so the last face {2, 3, 8} gives a first vertex of 2
    // and a count of 8 - 2 + 1 = 7.
    const Range expected[] = {{0, 2, 0, 4}, {6, 2, 4, 4}, {12, 1, 2, 7}};
    ASSERT_EQ(model.atoms.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const ost::RenderAtom& atom = model.atoms[i];
        EXPECT_EQ(atom.start_index, expected[i].start_index) << "atom " << i;
        EXPECT_EQ(atom.primitive_count, expected[i].primitive_count) << "atom " << i;
        EXPECT_EQ(atom.first_vertex, expected[i].first_vertex) << "atom " << i;
        EXPECT_EQ(atom.vertex_count, expected[i].vertex_count) << "atom " << i;
        EXPECT_EQ(atom.atom_kind, 1u);
        EXPECT_EQ(atom.primitive_kind, 3u);
        EXPECT_EQ(atom.index_source, &c.get<ost::TopologyIP>("box.IndexProducer"));
        EXPECT_EQ(atom.vertex_sources, (std::vector<ost::GeometryProducer*>{&c.get<ost::MeshProducer>("box.GeometryProducer")}));
    }
    EXPECT_EQ(c.errors.str(), "");
}

// Each atom names its material by its place in the mesh's group; a material of
// another group is named by the group's first place, with a warning.
TEST(MeshSerialization, AtomsNameTheirMaterialsByTheirPlaceInTheGroup) {
    MeshScene s("multi", {"A", "B", "C"});
    st::Material* other = s.material("other");
    st::Material* foreign = s.material("D", other);
    auto* unique = hand_made_unique_vertices(s, 3);
    // Every face differs in material from the one before it, so each face forms its own atom with
    // its own material index.
    for (const char* name : {"C", "A", "B", "C"}) s.face({{unique, {0, 1, 2}}}, s.material_named(name));
    s.face({{unique, {0, 1, 2}}}, foreign);
    s.face({{unique, {0, 1, 2}}}, s.material_named("B"));
    Conversion c(s.scene);

    // C, A and B sit at places 2, 0 and 1, and the foreign D falls back to place 0.
    EXPECT_EQ(c.get<ost::Model>("box").material_indices, (std::vector<std::uint32_t>{2, 0, 1, 2, 0, 1}));
    EXPECT_EQ(c.warnings.str(), "Unable to find material D in group multi.MaterialGroup, using first material in group\n");
}

TEST(MeshSerialization, AtomsSplitOnBonesetAndMaterialWithoutOrUnknownToTheScene) {
    MeshScene s;
    st::Material stray("stray", nullptr);  // not among the scene's materials
    auto* unique = hand_made_unique_vertices(s, 3);
    // The change of boneset from 0 to 1 splits this face into its own atom.
    s.face({{unique, {0, 1, 2}}}, nullptr, 0);
    s.face({{unique, {0, 1, 2}}}, nullptr, 1);
    s.face({{unique, {0, 1, 2}}}, nullptr, 1);
    // Both fall back to the default material, so they share the atom.
    s.face({{unique, {0, 1, 2}}}, &stray, 1);
    Conversion c(s.scene);

    const auto& model = c.get<ost::Model>("box");
    ASSERT_EQ(model.atoms.size(), 2u);
    EXPECT_EQ(model.atoms[0].primitive_count, 1u);
    // The second atom holds the three faces that share boneset 1 and the default material.
    EXPECT_EQ(model.atoms[1].primitive_count, 3u);
    // With no mesh material the model uses the default group, and both atoms get index 0.
    EXPECT_EQ(model.material_group, &c.get<ost::MaterialGroup>("MaterialGroup: Default Material Group"));
    EXPECT_EQ(model.material_indices, (std::vector<std::uint32_t>{0, 0}));
    // Only the stray material is reported as an error; a face with no material is merely logged.
    EXPECT_EQ(c.errors.str(), "Encountered face with unknown material for box, using default\n");
    EXPECT_NE(c.log.str().find("No material for face in box, using default\n"), std::string::npos);
    EXPECT_NE(c.log.str().find("Assigned default material to box\n"), std::string::npos);
}

TEST(MeshSerialization, TrianglesAreReorderedForTheVertexCacheInsideTheirAtom) {
    MeshScene s;
    st::Material* a = s.material("A");
    st::Material* b = s.material("B");
    auto* unique = hand_made_unique_vertices(s, 7);
    s.face({{unique, {0, 1, 2}}}, a);
    s.face({{unique, {3, 4, 5}}}, a);
    s.face({{unique, {2, 1, 6}}}, a);
    // A different material closes the first atom, so reordering never moves this triangle ahead of
    // the others.
    s.face({{unique, {3, 4, 5}}}, b);
    Conversion c(s.scene);

    // The third triangle shares two cached corners, so it moves ahead of the second;
    // the next atom starts with an empty cache and keeps its triangle.
    EXPECT_EQ(c.get<ost::Topology>("box.Topology").indices,
              (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 6, 3, 4, 5, 3, 4, 5}));
    EXPECT_NE(c.log.str().find("Optimizing for vertex cache, size 16\n"), std::string::npos);
}

// Group bytes: bit 0 flips where position or normal changes, bit 1 where the tangent
// frame turns by more than 60 degrees inside a group (and at every new group).
TEST(MeshSerialization, GroupBytesMarkRunsOfPositionNormalAndTangentFrame) {
    MeshScene s;
    auto* positions = s.channel(st::ChannelType::vertex, std::vector<st::Vector<3>>(2));
    auto* normals = s.channel(st::ChannelType::normal, std::vector<st::Vector<3>>(2));
    struct Corner {
        std::uint32_t position, normal;
        st::Vector<3> tangent;
    };
    const Corner corners[] = {
        {0, 0, v3(1, 0, 0)}, {0, 0, v3(-1, 0, 0)}, {0, 1, v3(1, 0, 0)}, {1, 1, v3(0, 1, 0)}, {1, 1, v3(0, 1, 0)},
    };
    std::vector<st::UniqueVertex> vertices;
    for (const Corner& corner : corners) {
        st::UniqueVertex& vertex = vertices.emplace_back();
        vertex.entries = {{positions, corner.position}, {normals, corner.normal}};
        // Every vertex has the same binormal, so only the tangent turns the frame.
        vertex.has_tangent_space = 1;
        vertex.tangent = corner.tangent;
        vertex.binormal = v3(0, 0, 1);
    }
    auto* unique = s.channel(st::ChannelType::unique_vertex, std::move(vertices));
    s.face({{unique, {0, 1, 2}}});
    s.face({{unique, {2, 3, 4}}});
    Conversion c(s.scene);

    // Tracing vertices 0 to 4: bit 0 toggles at vertex 2 (normal 0 to 1) and at vertex 3 (position
    // 0 to 1), giving 0, 0, 1, 0, 0. Bit 1 toggles at vertex 1 (the tangent turns 180 degrees) and
    // at vertices 2 and 3 (new groups), giving 0, 2, 0, 2, 2. Together they make 0, 2, 1, 2, 2.
    EXPECT_EQ(c.get<ost::Topology>("box.Topology").group_bytes, (std::vector<std::uint8_t>{0, 2, 1, 2, 2}));
    EXPECT_NE(c.log.str().find("Smoothing groups: \n0 pos_index=0\tnormal_index=0\n0 pos_index=0\tnormal_index=0\n"
                               "1 pos_index=0\tnormal_index=1\n"),
              std::string::npos);
    EXPECT_NE(c.log.str().find("Generated 2 groupings and 1 tangent sub groupings for box\n"), std::string::npos);
}

TEST(MeshSerialization, VerticesWithoutNormalsAreGroupedByPositionAlone) {
    MeshScene s;
    auto* positions = s.channel(st::ChannelType::vertex, std::vector<st::Vector<3>>(3));
    std::vector<st::UniqueVertex> vertices(4);
    const std::uint32_t position_of[] = {0, 0, 1, 2};
    for (std::size_t i = 0; i < 4; ++i) vertices[i].entries = {{positions, position_of[i]}};
    auto* unique = s.channel(st::ChannelType::unique_vertex, std::move(vertices));
    s.face({{unique, {0, 2, 3}}});
    Conversion c(s.scene);

    // Vertices 0 and 1 share position 0. Vertex 2 starts a new group and toggles both bits to 3,
    // and vertex 3 starts another that toggles them back to 0. Vertex 1, which no face uses, still
    // gets a byte.
    EXPECT_EQ(c.get<ost::Topology>("box.Topology").group_bytes, (std::vector<std::uint8_t>{0, 0, 3, 0}));
}

// A skin whose two bones are nodes of the scene, over a triangle of three positions.
struct SkinnedScene : MeshScene {
    // The skin covers the triangle's three positions with two bones, "hip" and "knee", each with
    // an identity matrix. It is kept by raw pointer after being handed to the mesh.
    explicit SkinnedScene(std::uint32_t influences) {
        positions = channel(st::ChannelType::vertex, std::vector{v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0)});
        face({{positions, {0, 1, 2}}});
        auto owned = std::make_unique<st::Skin>(mesh, nullptr);
        owned->add_bone(bone("hip"), st::Matrix());
        owned->add_bone(bone("knee"), st::Matrix());
        owned->influences = influences;
        skin = owned.get();
        mesh->set_skin(std::move(owned));
    }
    // Each pair names a bone by its place in the skin's bone list and gives a weight; the pairs
    // replace any earlier weights and are stored in order.
    void weights(std::vector<std::pair<std::size_t, double>> per_slot) {
        skin->weights.clear();
        for (const auto& [bone, weight] : per_slot)
            skin->weights.push_back({*std::next(skin->bones.begin(), static_cast<std::ptrdiff_t>(bone)), weight});
    }

    st::DataChannel* positions = nullptr;
    st::Skin* skin = nullptr;
};

TEST(MeshSerialization, OneInfluenceWeighsOneAndFillsTheOtherBoneIndicesWithZero) {
    SkinnedScene s(1);
    // With one influence there is one slot per position, naming bones 1, 0 and 1.
    s.weights({{1, 0.5}, {0, 0.5}, {1, 0.5}});
    s.make_unique();
    Conversion c(s.scene);

    const auto& geometry = c.get<ost::Geometry>("box.Geometry");
    EXPECT_EQ(geometry.channels, (std::vector<ost::VertexChannel>{{3, 1}, {7, 15}, {2, 17}}));
    // Each vertex gets four bone indices and two weights. With one influence only the first index
    // is set and its weight becomes 1 whatever was given (0.5 here); the rest are 0.
    EXPECT_EQ(channel_values<std::uint16_t>(geometry, 1), (std::vector<std::uint16_t>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(channel_values<float>(geometry, 2), (std::vector<float>{1, 0, 1, 0, 1, 0}));

    // The bones come ahead of the mesh's resources and name the bone objects.
    const auto& model = c.get<ost::Model>("box");
    const auto& bones = c.get<ost::SkinBones>();
    EXPECT_EQ(model.bones, &bones);
    // The bones object sits directly before the geometry in the list.
    EXPECT_EQ(c.position_of(bones) + 1, c.position_of(geometry));
    EXPECT_EQ(bones.root, nullptr);
    EXPECT_EQ(bones.bones, (std::vector<ost::Object3D*>{&c.get<ost::Object3D>("hip"), &c.get<ost::Object3D>("knee")}));
    // A single boneset holds both bones in skin order.
    EXPECT_EQ(bones.bonesets, (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
    EXPECT_NE(c.log.str().find("Generated 1 atoms for box, 1 bonesets\n"), std::string::npos);
}

TEST(MeshSerialization, SeveralInfluencesTakeTheirWeightsByPosition) {
    SkinnedScene s(2);
    // With two influences, slots 0 and 1 belong to position 0, slots 2 and 3 to position 1, and
    // slots 4 and 5 to position 2.
    s.weights({{0, 0.75}, {1, 0.25}, {1, 1.0}, {0, 0.0}, {0, 0.5}, {1, 0.5}});
    s.make_unique();
    Conversion c(s.scene);

    const auto& geometry = c.get<ost::Geometry>("box.Geometry");
    EXPECT_EQ(geometry.channels, (std::vector<ost::VertexChannel>{{3, 1}, {7, 15}, {2, 17}}));
    EXPECT_EQ(channel_values<float>(geometry, 2), (std::vector<float>{0.75f, 0.25f, 1, 0, 0.5f, 0.5f}));
    // The indices follow the slots, (0, 1), (1, 0) and (0, 1), each padded with zeros to four per
    // vertex.
    EXPECT_EQ(channel_values<std::uint16_t>(geometry, 1), (std::vector<std::uint16_t>{0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(MeshSerialization, SkinsTheGeometryCannotHoldAreRefused) {
    {
        SkinnedScene s(2);
        s.weights({{0, 1.0}, {1, 0.0}, {0, 1.0}, {1, 0.0}, {0, 1.0}, {1, 0.0}});
        s.make_unique();
        // The influence count is changed after make_unique, so only the serializer sees 5.
        s.skin->influences = 5;
        EXPECT_EQ(message_of([&] { Conversion c(s.scene); }), "Invalid number of bones per vertex");
    }
    {
        // The weights of the last position are missing: nothing is read past their end.
        SkinnedScene s(2);
        s.weights({{0, 1.0}, {1, 0.0}, {0, 1.0}, {1, 0.0}, {0, 1.0}, {1, 0.0}});
        s.make_unique();
        // Four slots at two influences cover only positions 0 and 1.
        s.skin->weights.resize(4);
        EXPECT_EQ(message_of([&] { Conversion c(s.scene); }), "Mesh box: its skin weights do not cover position 2");
    }
    {
        // A bone matrix without its bone has no place among the bones.
        SkinnedScene s(2);
        s.weights({{0, 1.0}, {1, 0.0}, {0, 1.0}, {1, 0.0}, {0, 1.0}, {1, 0.0}});
        s.make_unique();
        // The extra matrix makes three bone matrices against two bones.
        s.skin->bone_matrices.push_back(st::Matrix());
        EXPECT_EQ(message_of([&] { Conversion c(s.scene); }), "Mesh box: its skin has more bone matrices than bones");
    }
}

TEST(MeshSerialization, UniqueVerticesThatDoNotFitTheirChannelsAreRefused) {
    struct Case {
        std::string name;
        std::function<void(MeshScene&, st::UniqueVertexChannel&)> spoil;
        std::string message;
    };
    const Case cases[] = {
        {"entry past its channel", [](MeshScene&, st::UniqueVertexChannel& u) { u.values[1].entries[0].index = 7; },
         "Mesh box: a unique vertex refers to element 7 of its vertex channel, which holds 3"},
        {"fewer entries", [](MeshScene&, st::UniqueVertexChannel& u) { u.values[2].entries.clear(); },
         "Mesh box: unique vertex 2 does not use the channels of the first one"},
        {"face past the vertices",
         [](MeshScene& s, st::UniqueVertexChannel& u) { s.mesh->faces().back().triplet(&u).index[2] = 9; },
         "Mesh box: a face refers to unique vertex 9 of 3"},
    };
    for (const Case& test : cases) {
        MeshScene s;
        auto* unique = hand_made_unique_vertices(s, 3);
        s.face({{unique, {0, 1, 2}}});
        // The damage is done after the face is added, so the face itself can be broken too.
        test.spoil(s, *unique);
        EXPECT_EQ(message_of([&] { Conversion c(s.scene); }), test.message) << test.name;
    }
}

TEST(MeshSerialization, TheConvertedMeshSavesAndLoadsBackWhole) {
    SkinnedScene s(2);
    s.weights({{0, 0.75}, {1, 0.25}, {1, 1.0}, {0, 0.0}, {0, 0.5}, {1, 0.5}});
    auto* uvs = s.channel(st::ChannelType::texture_vertex, std::vector{v2(0, 0), v2(1, 0), v2(0, 1)}, 1);
    // The uv channel 1 is added to the existing face's corners, so the producer becomes
    // texture-space.
    s.mesh->faces().back().triplets.push_back({uvs, {0, 1, 2}});
    s.make_unique();
    Conversion c(s.scene);

    // The list goes through a save to bytes and a load back.
    const ost::PersistentObjectList loaded = ost::test::load(ost::test::save(c.list));

    // Loaded objects are new instances, so they are found by class id and name rather than by
    // address.
    const auto find_in_loaded = [&](const std::string& name, std::uint32_t type_id) -> ost::PersistentObject& {
        for (const auto& object : loaded.objects())
            if (object->type_id() == type_id && (name.empty() || object->name.text() == name)) return *object;
        throw std::runtime_error("not loaded: " + name);
    };
    const auto& geometry = dynamic_cast<ost::Geometry&>(find_in_loaded("box.Geometry", ost::Geometry::class_id));
    EXPECT_EQ(geometry.channels, c.get<ost::Geometry>("box.Geometry").channels);
    EXPECT_EQ(geometry.data, c.get<ost::Geometry>("box.Geometry").data);
    const auto& topology = dynamic_cast<ost::Topology&>(find_in_loaded("box.Topology", ost::Topology::class_id));
    EXPECT_EQ(topology.indices, c.get<ost::Topology>("box.Topology").indices);
    EXPECT_EQ(topology.group_bytes, c.get<ost::Topology>("box.Topology").group_bytes);
    const auto& model = dynamic_cast<ost::Model&>(find_in_loaded("box", ost::Model::class_id));
    ASSERT_EQ(model.atoms.size(), 1u);
    // Loaded pointers differ from the converted ones, so for the bones only their presence is
    // checked.
    EXPECT_NE(model.bones, nullptr);
    EXPECT_EQ(model.atoms[0].vertex_sources.at(0)->type_id(), ost::TextureSpaceGP::class_id);
}

}  // namespace
