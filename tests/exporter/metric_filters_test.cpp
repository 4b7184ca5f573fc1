/*
 * Tests for the exporter's metric filters and its XML attribute helper. Each test builds a small
 * scene with the measured_scene helpers, runs one filter, then checks the metrics stored on each
 * mesh and, where the filter writes one, the text report. A reporting filter writes an enclosing
 * element with one child per measured mesh. When a filter throws, meshes measured before the
 * failure keep their metrics and later ones get none. Results are compared exactly, so the
 * infinities and NaNs produced by dividing by zero are part of the expected output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "measured_scene.h"
#include "ostrelx/exporter/filter_report.h"
#include "ostrelx/exporter/metric_filters.h"
#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"

namespace {

using namespace measured_scene;

// Reads a metric's number through an unchecked static_cast, so callers must only name metrics that
// the filter stores as FloatMetric.
float value_of(st::Mesh& mesh, const std::string& name) {
    return static_cast<const st::FloatMetric&>(metric(mesh, name)).value;
}

// Runs one filter with a fresh, empty chain and returns only the report text; the metrics the
// filter stores on the meshes stay in scene for later checks.
std::string run(SceneFilter&& filter, st::Scene& scene) {
    SceneFilterChain chain;
    std::ostringstream report;
    filter.apply(scene, report, chain);
    return report.str();
}

TEST(VertexTriMetricFilter, StoresAndReportsCountsRatioAndMappingChannels) {
    st::Scene scene;
    // The name holds & and " so the expected report can show both escaped in the node_name
    // attribute.
    st::Mesh& mesh = add_mesh(scene, "a&b\"c");
    add_positions(mesh, {});
    add_channel<st::Vector3Channel>(mesh, st::ChannelType::normal);
    add_uvs(mesh, 2, {});
    add_uvs(mesh, 1, {});
    add_channel<st::Vector3Channel>(mesh, st::ChannelType::color);
    add_channel<st::ScalarChannel>(mesh, st::ChannelType::alpha, -2);
    add_channel<st::ScalarChannel>(mesh, st::ChannelType::illumination, -1);
    // The vertex count comes from these unique vertices, not from positions, which stay empty; the
    // two faces added without triplets still count as the two triangles.
    add_unique_vertices(mesh, 5);
    add_face(mesh, {});
    add_face(mesh, {});
    // A camera node is not a mesh, so it adds no vertextrimetric element to the report.
    scene.add_node(new st::Node("camera", st::Matrix(), st::Matrix(), nullptr,
                                new st::Camera(1.0, 100.0, 1.0, nullptr, 10.0, 1.0)));
    st::Mesh& faceless = add_mesh(scene, "faceless");
    add_unique_vertices(faceless, 3);
    st::Mesh& empty = add_mesh(scene, "empty");
    add_unique_vertices(empty, 0);

    // Mapping channels come out sorted as -2 -1 0 1 2 although UV channels were added as 2 then 1.
    // Worked ratios: 5 / 2 = 2.5, faceless 3 / 0 = inf, empty 0 / 0 = nan. An empty channel list
    // leaves the value attribute out.
    EXPECT_EQ(run(VertexTriMetricFilter(), scene),
              "<vertextrimetricfilter filter_type=\"metric\">\n"
              "<vertextrimetric node_name=\"a&amp;b&quot;c\">\n"
              "<metric  name=\"vertices\" value=\"5\"/>\n"
              "<metric  name=\"triangles\" value=\"2\"/>\n"
              "<metric  name=\"vertices_per_tri\" value=\"2.5\"/>\n"
              "<metric  name=\"mapping_channels\" value=\"-2 -1 0 1 2\"/>\n"
              "</vertextrimetric>\n"
              "<vertextrimetric node_name=\"faceless\">\n"
              "<metric  name=\"vertices\" value=\"3\"/>\n"
              "<metric  name=\"triangles\" value=\"0\"/>\n"
              "<metric  name=\"vertices_per_tri\" value=\"inf\"/>\n"
              "<metric  name=\"mapping_channels\"/>\n"
              "</vertextrimetric>\n"
              "<vertextrimetric node_name=\"empty\">\n"
              "<metric  name=\"vertices\" value=\"0\"/>\n"
              "<metric  name=\"triangles\" value=\"0\"/>\n"
              "<metric  name=\"vertices_per_tri\" value=\"nan\"/>\n"
              "<metric  name=\"mapping_channels\"/>\n"
              "</vertextrimetric>\n"
              "</vertextrimetricfilter>\n");
    EXPECT_EQ(value_of(mesh, "vertices"), 5.0f);
    EXPECT_EQ(value_of(mesh, "triangles"), 2.0f);
    EXPECT_EQ(value_of(mesh, "vertices_per_tri"), 2.5f);
    EXPECT_EQ(metric(mesh, "mapping_channels").to_string(), "-2 -1 0 1 2");
    EXPECT_TRUE(std::isinf(value_of(faceless, "vertices_per_tri")));
}

// The second mesh never gets unique vertices, so the filter throws while measuring it.
TEST(VertexTriMetricFilter, MeshWithoutUniqueVerticesEndsTheFilterWithTheElementClosed) {
    st::Scene scene;
    add_unique_vertices(add_mesh(scene, "first"), 1);
    st::Mesh& raw = add_mesh(scene, "raw");
    st::Mesh& after = add_mesh(scene, "after");
    add_unique_vertices(after, 1);

    SceneFilterChain chain;
    std::ostringstream report;
    try {
        VertexTriMetricFilter().apply(scene, report, chain);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to apply VertexTriMetricFilter before UniqueVertexFilter");
    }
    // The report keeps the finished element for "first" and the closing filter tag, but opens no
    // element for "raw".
    EXPECT_EQ(report.str(),
              "<vertextrimetricfilter filter_type=\"metric\">\n"
              "<vertextrimetric node_name=\"first\">\n"
              "<metric  name=\"vertices\" value=\"1\"/>\n"
              "<metric  name=\"triangles\" value=\"0\"/>\n"
              "<metric  name=\"vertices_per_tri\" value=\"inf\"/>\n"
              "<metric  name=\"mapping_channels\"/>\n"
              "</vertextrimetric>\n"
              "</vertextrimetricfilter>\n");
    // Neither the failing mesh nor any mesh after it has metrics stored.
    EXPECT_TRUE(raw.metrics().empty());
    EXPECT_TRUE(after.metrics().empty());
}

// Positions are used as given, so the pivot is the origin. Worked example for the first case: the
// farthest corner (-12, ±1, ±1) gives a radius of sqrt(144 + 1 + 1) = sqrt(146). The box
// half-diagonal (1, 1, 1) gives sqrt(3).
TEST(BoundingVolumeMetricFilter, RadiiAboutThePivotAndAboutTheBoxCentre) {
    const double inf = INFINITY;
    const struct {
        const char* what;
        std::initializer_list<st::Vector<3>> positions;
        float radius, optimal, ratio;  // NaN: not a number expected
    } cases[] = {
        // The box spans only the positions: its centre is at x = -11.
        {"cube left of the pivot", {{{-12, -1, -1}}, {{-10, 1, 1}}}, float(std::sqrt(146.0)), float(std::sqrt(3.0)),
         float(std::sqrt(146.0) / std::sqrt(3.0))},
        {"centred on the pivot", {{{-2, -1, 0}}, {{2, 1, 0}}, {{0, 0, 0}}}, float(std::sqrt(5.0)),
         float(std::sqrt(5.0)), 1.0f},
        {"all at one point", {{{3, 4, 0}}, {{3, 4, 0}}}, 5.0f, 0.0f, float(inf)},
        {"no positions", {}, 0.0f, 0.0f, NAN},
    };
    for (const auto& c : cases) {
        st::Scene scene;
        st::Mesh& mesh = add_mesh(scene, "mesh");
        add_positions(mesh, c.positions);
        run(BoundingVolumeMetricFilter(), scene);
        EXPECT_EQ(value_of(mesh, "sphere_radius"), c.radius) << c.what;
        EXPECT_EQ(value_of(mesh, "optimal_sphere_radius"), c.optimal) << c.what;
        // NaN never compares equal, even to itself, so the expected NaN ratio is checked with
        // isnan instead of EXPECT_EQ.
        if (std::isnan(c.ratio))
            EXPECT_TRUE(std::isnan(value_of(mesh, "sphere_radius_vs_optimal_ratio"))) << c.what;
        else
            EXPECT_EQ(value_of(mesh, "sphere_radius_vs_optimal_ratio"), c.ratio) << c.what;
    }
}

TEST(BoundingVolumeMetricFilter, ReportsTheStoredValues) {
    st::Scene scene;
    // An empty scene still yields the opening and closing filter tags, with nothing between them.
    EXPECT_EQ(run(BoundingVolumeMetricFilter(), scene),
              "<boundingvolumemetricfilter filter_type=\"metric\">\n</boundingvolumemetricfilter>\n");

    add_positions(add_mesh(scene, "point"), {{{3, 4, 0}}});
    add_positions(add_mesh(scene, "none"), {});
    EXPECT_EQ(run(BoundingVolumeMetricFilter(), scene),
              "<boundingvolumemetricfilter filter_type=\"metric\">\n"
              "<boundingvolumemetric node_name=\"point\">\n"
              "<metric  name=\"sphere_radius\" value=\"5\"/>\n"
              "<metric  name=\"optimal_sphere_radius\" value=\"0\"/>\n"
              "<metric  name=\"sphere_radius_vs_optimal_ratio\" value=\"inf\"/>\n"
              "</boundingvolumemetric>\n"
              "<boundingvolumemetric node_name=\"none\">\n"
              "<metric  name=\"sphere_radius\" value=\"0\"/>\n"
              "<metric  name=\"optimal_sphere_radius\" value=\"0\"/>\n"
              "<metric  name=\"sphere_radius_vs_optimal_ratio\" value=\"nan\"/>\n"
              "</boundingvolumemetric>\n"
              "</boundingvolumemetricfilter>\n");
}

// Of the four faces, only the zero-area pair is counted: area 0.5 and area 0.0005 both stay above
// the limit.
TEST(DegenerateTrianglesMetricFilter, CountsFacesBelowTheAreaLimit) {
    st::Scene scene;
    st::Mesh& mesh = add_mesh(scene, "mesh");
    auto& p = add_positions(mesh, {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{2, 0, 0}}, {{0, 0.001, 0}}});
    add_face(mesh, {{&p, 0, 1, 2}});  // area 0.5
    add_face(mesh, {{&p, 0, 1, 1}});  // two equal corners
    add_face(mesh, {{&p, 0, 1, 3}});  // on one line
    add_face(mesh, {{&p, 0, 1, 4}});  // area 0.0005
    st::Mesh& no_faces = add_mesh(scene, "no faces");
    add_positions(no_faces, {});

    const std::string report = run(DegenerateTrianglesMetricFilter(), scene);
    // This filter stores its counts on the meshes but writes nothing to the report.
    EXPECT_EQ(report, "");
    EXPECT_EQ(value_of(mesh, "degenerate_triangles"), 2.0f);
    EXPECT_EQ(value_of(no_faces, "degenerate_triangles"), 0.0f);
}

// The info text lists the indices of the first ten degenerate faces, each followed by a space,
// though the count covers all 25.
TEST(DegenerateUVTrianglesMetricFilter, CountsPerChannelAndListsTheFirstTenFaces) {
    st::Scene scene;
    st::Mesh& mesh = add_mesh(scene, "mesh");
    auto& flat = add_uvs(mesh, 1, {{{0, 0}}, {{1, 0}}, {{0, 1}}});
    auto& good = add_uvs(mesh, 2, {{{0, 0}}, {{1, 0}}, {{0, 1}}});
    auto& replaced = add_uvs(mesh, 3, {{{0, 0}}, {{1, 0}}, {{0, 1}}});
    // A second channel numbered 3 makes the metric for channel 3 follow the later channel. Its
    // 2,2,2 faces give 25, where the earlier channel's good faces would give 0, and the mesh still
    // holds only three metrics.
    auto& replacing = add_uvs(mesh, 3, {{{0, 0}}, {{1, 0}}, {{0, 1}}});
    for (int face = 0; face < 25; ++face)
        add_face(mesh, {{&flat, 0, 1, 1}, {&good, 0, 1, 2}, {&replaced, 0, 1, 2}, {&replacing, 2, 2, 2}});
    // The last face is non-degenerate in every channel, so each count stays at 25 or 0.
    add_face(mesh, {{&flat, 0, 1, 2}, {&good, 0, 1, 2}, {&replaced, 0, 1, 2}, {&replacing, 0, 1, 2}});
    run(DegenerateUVTrianglesMetricFilter(), scene);

    EXPECT_EQ(value_of(mesh, "degenerate_uvtriangles_channel1"), 25.0f);
    EXPECT_EQ(metric(mesh, "degenerate_uvtriangles_channel1").info, "0 1 2 3 4 5 6 7 8 9 ");
    EXPECT_EQ(value_of(mesh, "degenerate_uvtriangles_channel2"), 0.0f);
    EXPECT_EQ(metric(mesh, "degenerate_uvtriangles_channel2").info, "");
    EXPECT_EQ(value_of(mesh, "degenerate_uvtriangles_channel3"), 25.0f);
    EXPECT_EQ(mesh.metrics().size(), 3u);
}

TEST(DegenerateTriangleFilters, FacesThatCannotBeMeasuredEndTheFilter) {
    const struct {
        const char* what;
        bool uv;
        bool has_triplet;
        std::uint32_t corner;
        const char* message;
    } cases[] = {
        {"positions without a triplet", false, false, 0, "Failure finding index triplet for datachannel "},
        {"uvs without a triplet", true, false, 0, "Failure finding index triplet for datachannel "},
        {"position index past the end", false, true, 3,
         "A face of mesh broken indexes past the end of a data channel"},
        {"uv index past the end", true, true, 7, "A face of mesh broken indexes past the end of a data channel"},
    };
    for (const auto& c : cases) {
        st::Scene scene;
        st::Mesh& measured = add_mesh(scene, "measured");
        add_positions(measured, {});
        add_uvs(measured, 1, {});
        st::Mesh& mesh = add_mesh(scene, "broken");
        st::DataChannel& positions = add_positions(mesh, {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}});
        st::DataChannel& uvs = add_uvs(mesh, 1, {{{0, 0}}, {{1, 0}}, {{0, 1}}});
        // Only the channel the filter under test measures is broken; the other channel always gets
        // a valid triplet, so the failure must come from the measured one.
        st::DataChannel& broken = c.uv ? uvs : positions;
        st::DataChannel& other = c.uv ? positions : uvs;
        if (c.has_triplet)
            add_face(mesh, {{&broken, 0, 1, c.corner}, {&other, 0, 1, 2}});
        else
            add_face(mesh, {{&other, 0, 1, 2}});

        try {
            if (c.uv)
                run(DegenerateUVTrianglesMetricFilter(), scene);
            else
                run(DegenerateTrianglesMetricFilter(), scene);
            // ADD_FAILURE is non-fatal, unlike FAIL, so the remaining cases still run after one
            // case fails to throw.
            ADD_FAILURE() << "no exception: " << c.what;
        } catch (const st::MessageException& error) {
            EXPECT_STREQ(error.what(), c.message) << c.what;
        }
        // "measured" comes before "broken" in the scene, so its one metric is stored before the
        // exception and must survive it.
        EXPECT_EQ(measured.metrics().size(), 1u) << c.what;
    }
}

}  // namespace

namespace {

// An empty value yields an empty string, so the attribute disappears from the element altogether.
// The five XML special characters become entity references. Bools print as words and floats in
// their shortest form, so 0.1f prints as 0.1.
TEST(FilterReport, AttributesAreEscapedAndAnEmptyValueLeavesThemOut) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {xml_attribute("name", ""), ""},
        {xml_attribute("name", "<a & 'b' \"c\">"), " name=\"&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;\""},
        {xml_attribute("warning", false), " warning=\"false\""},
        {xml_attribute("value", std::int64_t{-70000}), " value=\"-70000\""},
        {xml_attribute("value", 0.1f), " value=\"0.1\""},
        // Bytes no XML text can hold, even as a character reference.
        {xml_attribute("node_name", std::string("a\x01z\tb\xff\0", 7)), " node_name=\"a\\x01z\tb\\xFF\\x00\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
