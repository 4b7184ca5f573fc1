/*
 * Tests the two geometry producers on small hand-built meshes: NormalManagingGP supplies vertex
 * normals, and TextureSpaceGP supplies tangents, binormals and normals. MeshFixture takes
 * positions, texture coordinates, triangle indices and one group byte per vertex, and its produce
 * returns one Vector3 per vertex for a semantic. The cases cover flat and cube normals with hard
 * or smoothed corners, degenerate input that must stay finite, and tangent frames across a
 * mirrored seam. They also cover picking the second texture set, the vertex formats the producers
 * report, copying stored channels into an output buffer, acquire and release holds, and saving and
 * loading the producers with their links to a Geometry and a Topology.
 */
#include "ostrelx/scene/geometry_producers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "mesh_fixture.h"
#include "object_list_bytes.h"

namespace ost {
namespace {

using test::MeshFixture;
using test::UVPoint;

// Shared absolute tolerance for every component comparison of computed vectors.
constexpr float tolerance = 1e-5f;

void expect_near(const Vector3& actual, const Vector3& expected, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// True only when no component is NaN or infinite, which is how degenerate input is judged.
bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A unit square in the z = 0 plane facing +z, texture coordinates equal to x and y.
MeshFixture quad() {
    // Triangles 0, 1, 2 and 0, 2, 3 both wind counter-clockwise seen from +z, and the all-zero
    // group bytes put every vertex in one run.
    return MeshFixture({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}},
                       {0, 1, 2, 0, 2, 3}, {0, 0, 0, 0});
}

// A cube of side 2 around the origin with 24 vertices, three per corner (one for each
// face that meets there), numbered corner * 3 + face slot. Corner runs share bit 0 of
// their group byte (smooth), or every vertex has its own run (hard edges).
MeshFixture cube(bool smooth) {
    // Bits 0, 1 and 2 of corner pick the signs of x, y and z; for example corner 5 is (1, -1, 1),
    // pushed three times as vertices 15 to 17.
    std::vector<Vector3> positions;
    for (int corner = 0; corner < 8; ++corner)
        for (int slot = 0; slot < 3; ++slot)
            positions.push_back({corner & 1 ? 1.0f : -1.0f, corner & 2 ? 1.0f : -1.0f, corner & 4 ? 1.0f : -1.0f});
    // Each face: its axis, its side, and its four corners in counter-clockwise order
    // seen from outside.
    struct Face {
        int axis;
        int corners[4];
    };
    // The faces come in pairs per axis, the side with the axis bit clear first: {0, 4, 6, 2} all
    // have bit 0 clear and form the -x face.
    const Face faces[6] = {{0, {0, 4, 6, 2}}, {0, {1, 3, 7, 5}}, {1, {0, 1, 5, 4}},
                           {1, {2, 6, 7, 3}}, {2, {0, 2, 3, 1}}, {2, {4, 5, 7, 6}}};
    std::vector<std::uint16_t> indices;
    for (const Face& face : faces) {
        std::uint16_t v[4];
        // At each corner a face takes the slot equal to its axis, so every vertex belongs to
        // exactly one face; the +z face uses vertex 4 * 3 + 2 = 14 at corner 4.
        for (int k = 0; k < 4; ++k) v[k] = static_cast<std::uint16_t>(face.corners[k] * 3 + face.axis);
        // Each quad face is split into two triangles that share its first and third corners.
        indices.insert(indices.end(), {v[0], v[1], v[2], v[0], v[2], v[3]});
    }
    std::vector<std::uint8_t> groups;
    for (int vertex = 0; vertex < 24; ++vertex)
        groups.push_back(static_cast<std::uint8_t>(smooth ? (vertex / 3) & 1 : vertex & 1));
    // No texture coordinates are given, since only normals are produced from this mesh.
    return MeshFixture(positions, {}, indices, groups);
}

TEST(MeshProducerTest, NormalsOfSmallMeshes) {
    {
        MeshFixture mesh = quad();
        NormalManagingGP producer;
        for (const Vector3& n : mesh.produce(producer, semantics::normal)) expect_near(n, {0, 0, 1}, "quad");
    }
    {
        MeshFixture mesh = cube(false);
        NormalManagingGP producer;
        auto normals = mesh.produce(producer, semantics::normal);
        for (int v = 0; v < 24; ++v) {
            Vector3 axis{};
            int corner = v / 3;
            // The slot v % 3 is the face's axis, and that axis's bit in the corner gives the sign;
            // for v = 14, corner 4 has bit 2 set, so the normal is +z.
            float side = (corner >> (v % 3)) & 1 ? 1.0f : -1.0f;
            (v % 3 == 0 ? axis.x : v % 3 == 1 ? axis.y : axis.z) = side;
            expect_near(normals[static_cast<std::size_t>(v)], axis, "hard cube vertex " + std::to_string(v));
        }
    }
    {
        MeshFixture mesh = cube(true);
        NormalManagingGP producer;
        auto normals = mesh.produce(producer, semantics::normal);
        for (int v = 0; v < 24; ++v) {
            const Vector3& n = normals[static_cast<std::size_t>(v)];
            int corner = v / 3;
            EXPECT_NEAR(length(n), 1.0f, tolerance);
            // The three face normals meet in one that leans out of the corner.
            EXPECT_GT(n.x * (corner & 1 ? 1 : -1), 0.3f) << v;
            EXPECT_GT(n.y * (corner & 2 ? 1 : -1), 0.3f) << v;
            EXPECT_GT(n.z * (corner & 4 ? 1 : -1), 0.3f) << v;
            // All three vertices of a corner must carry exactly the normal of its first vertex,
            // showing that the run was averaged as one.
            EXPECT_EQ(n, normals[static_cast<std::size_t>(corner * 3)]) << v;
        }
    }
}

TEST(MeshProducerTest, DegenerateInputGivesZerosNotNaN) {
    struct Case {
        const char* what;
        std::vector<Vector3> positions;
        std::vector<UVPoint> uvs;
    };
    // 3e38 is close to the largest float, so the difference between -huge and huge overflows to
    // infinity inside the computation.
    const float huge = 3e38f;
    const float nan = std::nanf("");
    const Case cases[] = {
        {"collinear corners", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {{0, 0}, {1, 0}, {0, 1}}},
        {"one point", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, {{0, 0}, {1, 0}, {0, 1}}},
        {"no texture area", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {0, 0}, {0, 0}}},
        {"tiny texture area", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {1e-30f, 0}, {0, 1e-30f}}},
        {"sums that overflow", {{-huge, 0, 0}, {huge, 0, 0}, {0, huge, 0}}, {{0, 0}, {1, 0}, {0, 1}}},
        {"NaN position", {{nan, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {1, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        // Each case is a single triangle whose three vertices share one run.
        MeshFixture mesh(c.positions, c.uvs, {0, 1, 2}, {0, 0, 0});
        NormalManagingGP normals;
        TextureSpaceGP frames;
        // Both producers are checked for every semantic they emit, since tangent and binormal
        // division by texture area is where degenerate input would show.
        for (const Vector3& v : mesh.produce(normals, semantics::normal)) EXPECT_TRUE(finite(v)) << c.what;
        for (std::uint32_t semantic : {semantics::normal, semantics::binormal, semantics::tangent})
            for (const Vector3& v : mesh.produce(frames, semantic)) EXPECT_TRUE(finite(v)) << c.what;
    }
    MeshFixture collinear({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {}, {0, 1, 2}, {0, 0, 0});
    NormalManagingGP producer;
    // Without texture coordinates and with zero area, the normal must be exactly the zero vector
    // and not some arbitrary direction.
    for (const Vector3& n : collinear.produce(producer, semantics::normal)) EXPECT_EQ(n, Vector3{});
}

TEST(MeshProducerTest, TangentFrames) {
    {
        MeshFixture mesh = quad();
        TextureSpaceGP producer;
        for (const Vector3& t : mesh.produce(producer, semantics::tangent)) expect_near(t, {1, 0, 0}, "quad tangent");
        for (const Vector3& b : mesh.produce(producer, semantics::binormal)) expect_near(b, {0, 1, 0}, "quad binormal");
        // With u equal to x and v equal to y, the frame is tangent +x, binormal +y and normal +z
        // at every vertex.
        for (const Vector3& n : mesh.produce(producer, semantics::normal)) expect_near(n, {0, 0, 1}, "quad normal");
    }
    {
        // Two triangles mirrored in u across the seam x = 1; the seam's vertices are
        // doubled, and the right half is its own tangent sub-run of the same smoothing
        // run.
        MeshFixture mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}},
                         {{0, 0}, {1, 0}, {1, 1}, {1, 0}, {0, 0}, {1, 1}}, {0, 1, 2, 3, 4, 5}, {0, 0, 0, 2, 2, 2});
        TextureSpaceGP producer;
        auto tangents = mesh.produce(producer, semantics::tangent);
        auto binormals = mesh.produce(producer, semantics::binormal);
        auto normals = mesh.produce(producer, semantics::normal);
        for (int v = 0; v < 6; ++v) {
            std::string at = "seam vertex " + std::to_string(v);
            // In the right triangle u falls as x grows, so its tangents point to -x, while the
            // normals still agree because group bytes 0 and 2 share bit 0.
            expect_near(tangents[static_cast<std::size_t>(v)], {v < 3 ? 1.0f : -1.0f, 0, 0}, at);
            expect_near(normals[static_cast<std::size_t>(v)], {0, 0, 1}, at);
        }
        // Only the left half's binormal is pinned here.
        expect_near(binormals[0], {0, 1, 0}, "left binormal");
    }
    {
        // Texture coordinates along a line: the tangent and the binormal both follow
        // the first edge, along which u and v change.
        MeshFixture mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {1, 1}, {2, 2}}, {0, 1, 2}, {0, 0, 0});
        TextureSpaceGP producer;
        // Only vertex 0 is checked, and both vectors are expected along the first edge (+x).
        expect_near(mesh.produce(producer, semantics::tangent)[0], {1, 0, 0}, "line tangent");
        expect_near(mesh.produce(producer, semantics::binormal)[0], {1, 0, 0}, "line binormal");
    }
}

TEST(MeshProducerTest, SecondTextureSetIsRead) {
    MeshFixture mesh = quad();
    // Move the coordinates to mapping channel 2 and turn them by a quarter: u now
    // grows along y.
    mesh.geometry.channels[1].semantic = semantics::first_texture + 2;
    const UVPoint turned[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    // The quad's texture coordinates are channel 1, so this overwrites them in place with the
    // turned set.
    std::memcpy(mesh.geometry.channel_data(1).data(), turned, sizeof turned);
    TextureSpaceGP producer;
    producer.use_second_uv_set = true;
    // With the second set selected, u grows along y, so the tangent is +y.
    expect_near(mesh.produce(producer, semantics::tangent)[0], {0, 1, 0}, "second set");
    producer.use_second_uv_set = false;
    // The set read by default is no longer present after the semantic change, so the tangent comes
    // out as the zero vector.
    expect_near(mesh.produce(producer, semantics::tangent)[0], {0, 0, 0}, "first set absent");
}

TEST(MeshProducerTest, OutputFormats) {
    using C = VertexChannel;
    // Channels are {type, semantic} pairs; the normal the producer adds uses the position's type
    // with semantic 2.
    const C position{3, 1}, colour{5, 5}, uv{2, 7}, bones{7, 15}, weights{4, 17}, normal{3, 2};
    struct Case {
        std::vector<C> stored;
        std::vector<C> produced;
    };
    // The expected results place the normal after the weights in the first case, directly after
    // the position in the second, and first when there is no position.
    const Case cases[] = {
        {{position, colour, uv, bones, weights}, {position, colour, uv, bones, weights, normal}},
        {{position, colour, uv}, {position, normal, colour, uv}},
        {{colour, uv}, {normal, colour, uv}},
    };
    for (const Case& c : cases) {
        Geometry geometry;
        geometry.set_format(2, c.stored);
        NormalManagingGP producer;
        producer.set_geometry(&geometry);
        std::vector<C> format;
        std::uint32_t count = 0;
        producer.get_format(format, count);
        EXPECT_EQ(format, c.produced);
        // The vertex count reported is the one given to set_format.
        EXPECT_EQ(count, 2u);
    }
    Geometry geometry;
    std::vector<C> stored{position, uv};
    geometry.set_format(1, stored);
    TextureSpaceGP producer;
    producer.set_geometry(&geometry);
    std::vector<C> format;
    std::uint32_t count = 0;
    producer.get_format(format, count);
    // TextureSpaceGP appends three channels of the position's type after the stored ones:
    // semantics 20 and 21, then the normal.
    EXPECT_EQ(format, (std::vector<C>{position, uv, {3, 20}, {3, 21}, normal}));
}

TEST(MeshProducerTest, ProduceCopiesOtherChannelsAndChecksTheBuffer) {
    Geometry geometry;
    std::vector<VertexChannel> stored{{3, 1}, {5, 5}};
    geometry.set_format(3, stored);
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::uint32_t colours[3] = {0xFF000001, 0xFF000002, 0xFF000003};
    std::memcpy(geometry.channel_data(0).data(), positions, sizeof positions);
    std::memcpy(geometry.channel_data(1).data(), colours, sizeof colours);
    Topology topology(3, 3);
    topology.indices = {0, 1, 2};
    NormalManagingGP producer;
    producer.set_geometry(&geometry);
    producer.set_topology(&topology);

    // The produced layout is position, normal, colour: 12 + 12 + 4 = 28 bytes per vertex, so the
    // colour starts at byte 24.
    std::vector<std::byte> buffer(3 * 28);
    producer.produce(buffer, 0, 3);
    for (int v = 0; v < 3; ++v) {
        std::uint32_t colour = 0;
        std::memcpy(&colour, buffer.data() + v * 28 + 24, 4);
        EXPECT_EQ(colour, colours[v]);
        // The stored positions and colours must reach the buffer unchanged, next to the computed
        // normal.
        EXPECT_EQ(std::memcmp(buffer.data() + v * 28, positions + 3 * v, 12), 0);
    }
    std::vector<std::byte> short_buffer(3 * 28 - 1);
    // A buffer one byte short of three whole vertices is refused with std::length_error.
    EXPECT_THROW(producer.produce(short_buffer, 0, 3), std::length_error);
}

TEST(MeshProducerTest, HoldsOnTheGeometry) {
    MeshFixture mesh = quad();
    NormalManagingGP producer;
    producer.set_geometry(&mesh.geometry);
    EXPECT_EQ(producer.acquire(), &mesh.geometry);
    // Releasing the only hold lets the geometry drop its local data, because discard_when_released
    // is on by default.
    producer.release();
    EXPECT_TRUE(mesh.geometry.data.empty());
    // A release with no hold left throws std::logic_error.
    EXPECT_THROW(producer.release(), std::logic_error);
}

// record is the byte offset of a record header; the payload size sits 8 bytes into it, and the
// payload starts right after its 12 bytes.
std::string payload_at(const std::string& list, std::size_t record) {
    std::uint32_t size = 0;
    std::memcpy(&size, list.data() + record + 8, 4);
    return list.substr(record + 12, size);
}

TEST(MeshProducerTest, SavedFormRoundTrips) {
    PersistentObjectList list;
    auto geometry = std::make_unique<Geometry>();
    auto topology = std::make_unique<Topology>(3, 0);
    auto normals = std::make_unique<NormalManagingGP>();
    auto frames = std::make_unique<TextureSpaceGP>();
    normals->set_geometry(geometry.get());
    normals->set_topology(topology.get());
    normals->name = Symbol("box.GeometryProducer");
    frames->set_geometry(geometry.get());
    frames->set_topology(topology.get());
    frames->use_second_uv_set = true;
    list.add(std::move(normals));
    list.add(std::move(frames));
    list.add(std::move(geometry));
    list.add(std::move(topology));
    std::string bytes = test::save(list);
    // The first record follows the 12-byte list header; its two numbers, 3 and 4, equal the
    // one-based list positions of the geometry and topology added third and fourth.
    EXPECT_EQ(payload_at(bytes, 12), std::string("\x03\0\0\0\x04\0\0\0", 8));
    // The second record starts after the first record's 12-byte header and 8-byte payload, and its
    // extra ninth byte holds use_second_uv_set.
    EXPECT_EQ(payload_at(bytes, 12 + 12 + 8), std::string("\x03\0\0\0\x04\0\0\0\x01", 9));

    PersistentObjectList loaded = test::load(bytes);
    EXPECT_EQ(test::save(loaded), bytes);
    auto& frames_back = dynamic_cast<TextureSpaceGP&>(loaded[1]);
    EXPECT_TRUE(frames_back.use_second_uv_set);
    // After loading, the links point at the loaded geometry and topology in their list slots.
    EXPECT_EQ(frames_back.geometry(), &loaded[2]);
    EXPECT_EQ(frames_back.topology(), &loaded[3]);
}

TEST(MeshProducerTest, LoadRefusesIndicesPastTheVertices) {
    PersistentObjectList list;
    auto geometry = std::make_unique<Geometry>();
    std::vector<VertexChannel> format{{3, 1}};
    geometry->set_format(3, format);
    auto topology = std::make_unique<Topology>(3, 3);
    // With 3 vertices the valid indices are 0 to 2, so the 3 at position 2 is out of range.
    topology->indices = {0, 1, 3};
    topology->name = Symbol("bad.Topology");
    auto producer = std::make_unique<NormalManagingGP>();
    producer->set_geometry(geometry.get());
    producer->set_topology(topology.get());
    list.add(std::move(producer));
    list.add(std::move(geometry));
    list.add(std::move(topology));
    std::string bytes = test::save(list);
    try {
        test::load(bytes);
        FAIL() << "loaded";
    } catch (const ObjectListError& error) {
        // The message must name the topology, the bad index, its position and the vertex count, so
        // a broken file can be traced.
        EXPECT_NE(std::string(error.what()).find("bad.Topology has index 3 at position 2, past the 3 vertices"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace ost
