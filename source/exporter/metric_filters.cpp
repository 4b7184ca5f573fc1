/*
 * Computes per-mesh metrics for scene filters and stores each one on its mesh by name; some
 * filters also write them as report lines. Each filter's apply walks the scene's nodes and keeps
 * those whose object is a mesh by both dynamic type and type tag, then passes each one to a
 * measuring helper. Vertex and triangle counts need a unique-vertex channel that another filter
 * must build first. Bounding-sphere radii come from the position channel. Degenerate-face counts
 * test the area of every face in position or texture channels, through one shared face walker.
 * Storing under a name already used replaces the earlier metric.
 */
#include "ostrelx/exporter/metric_filters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include "ostrelx/exporter/filter_report.h"
#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/scene_tree.h"

namespace {

// Both checks must pass: an object of mesh class whose type tag says otherwise is not measured.
st::Mesh* mesh_of(const st::Node& node) {
    auto* mesh = dynamic_cast<st::Mesh*>(node.object());
    return mesh && mesh->type() == st::ObjectType::mesh ? mesh : nullptr;
}

// Stores the metric under `name`, replacing one stored before, and returns it.
template <typename MetricType>
const MetricType& store_metric(st::Mesh& mesh, const std::string& name, std::unique_ptr<MetricType> metric) {
    // The reference is taken before ownership moves into the mesh's map. The metric object itself
    // does not move, so the caller can still read it, for example to write its rounded text to the
    // report.
    const MetricType& stored = *metric;
    mesh.metrics()[name] = std::move(metric);
    return stored;
}

// "<metric  name=... value=.../>": the element name ends in a blank and so does
// every attribute begin with one.
void write_metric_line(std::ostream& report, std::string_view name, const std::string& value_attribute) {
    write_report_line(report, "<metric " + xml_attribute("name", name) + value_attribute + "/>");
}

// Returns the channel's values when it holds N-component vectors, and an empty span otherwise. A
// null channel also gives an empty span, since dynamic_cast of a null pointer yields null. The
// span views the channel's own storage, so it is valid only while the channel lives.
template <std::size_t N>
std::span<const st::Vector<N>> values_of(const st::DataChannel* channel) {
    const auto* typed = dynamic_cast<const st::DataChannelImpl<st::Vector<N>>*>(channel);
    if (!typed) return {};
    return typed->values;
}

// Euclidean distance over all N components, accumulated in double.
template <std::size_t N>
double distance(const st::Vector<N>& a, const st::Vector<N>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < N; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

// Heron's formula. A product that rounding makes slightly negative gives
// not-a-number, which is below no limit.
template <std::size_t N>
double triangle_area(const st::Vector<N>& p0, const st::Vector<N>& p1, const st::Vector<N>& p2) {
    // Example: corners (0,0), (3,0) and (0,4) give a=3, b=5, c=4 and s=6, so the area is
    // sqrt(6*3*1*2)=6.
    const double a = distance(p1, p0), b = distance(p2, p1), c = distance(p0, p2);
    const double s = (a + b + c) * 0.5;
    return std::sqrt(s * (s - a) * (s - b) * (s - c));
}

// Calls `on_degenerate` with the position of every face whose corners in `channel`
// span an area below `limit`. A face index outside the channel is a fault of the
// scene data, reported with the node's name rather than read past the end.
template <std::size_t N, typename OnDegenerate>
void for_each_degenerate_face(const st::Node& node, const st::Mesh& mesh, const st::DataChannel* channel, double limit,
                              OnDegenerate on_degenerate) {
    const std::span<const st::Vector<N>> values = values_of<N>(channel);
    // Every corner index goes through this check, so a bad triplet throws before any value past
    // the end is read. With the empty span from a missing or differently typed channel, the first
    // face throws.
    const auto corner = [&](std::uint32_t index) -> const st::Vector<N>& {
        if (index >= values.size())
            throw st::MessageException("A face of mesh " + node.name() + " indexes past the end of a data channel");
        return values[index];
    };
    // Counts every face in the mesh's order from 0, degenerate or not, so the callback gets each
    // face's place in mesh.faces().
    std::uint32_t position = 0;
    for (const st::Face& face : mesh.faces()) {
        // A face keeps one index triplet per channel; the triplet for `channel` picks its three
        // corners from that channel's values.
        const st::IndexTriplet& triplet = face.triplet(channel);
        if (triangle_area(corner(triplet.index[0]), corner(triplet.index[1]), corner(triplet.index[2])) < limit)
            on_degenerate(position);
        ++position;
    }
}

// The host map channels a mesh uses: texture channels by number, alpha -2,
// illumination -1, a colour channel 0; the other channels are not mapped.
std::unique_ptr<st::SetMetric> mapping_channels(const st::Mesh& mesh) {
    // Example: channels numbered 1, 2 and -1, plus a colour channel and a position channel both
    // numbered 0, give {-1, 0, 1, 2}.
    auto channels = std::make_unique<st::SetMetric>();
    for (const auto& channel : mesh.data_channels()) {
        if (channel->number != 0)
            channels->values.insert(channel->number);
        else if (channel->type() == st::ChannelType::color)
            channels->values.insert(0);
    }
    return channels;
}

void measure_vertices_and_triangles(const st::Node& node, st::Mesh& mesh, std::ostream& report) {
    // The unique-vertex channel must exist before this filter runs; its size, not the position
    // channel's, is the vertex count.
    const st::DataChannel* unique_vertices = mesh.find_channel(st::ChannelType::unique_vertex);
    if (!unique_vertices) throw std::runtime_error("Unable to apply VertexTriMetricFilter before UniqueVertexFilter");
    const std::uint32_t vertices = unique_vertices->size();
    const std::size_t triangles = mesh.faces().size();
    store_metric(mesh, "vertices", std::make_unique<st::FloatMetric>(static_cast<double>(vertices)));
    store_metric(mesh, "triangles", std::make_unique<st::FloatMetric>(static_cast<double>(triangles)));
    // Example: 8 unique vertices and 12 triangles store 0.666..., which FloatMetric rounds to
    // single precision. The report shows that rounded value through to_string, while the two
    // counts are written from the integers directly.
    const auto& ratio = store_metric(
        mesh, "vertices_per_tri",
        std::make_unique<st::FloatMetric>(static_cast<double>(vertices) / static_cast<double>(triangles)));
    const auto& channels = store_metric(mesh, "mapping_channels", mapping_channels(mesh));

    // One element per mesh, named by its node, holding four metric lines in the order they were
    // stored above.
    write_report_line(report, "<vertextrimetric" + xml_attribute("node_name", node.name()) + ">");
    write_metric_line(report, "vertices", xml_attribute("value", static_cast<std::int64_t>(vertices)));
    write_metric_line(report, "triangles", xml_attribute("value", static_cast<std::int64_t>(triangles)));
    write_metric_line(report, "vertices_per_tri", xml_attribute("value", ratio.to_string()));
    write_metric_line(report, "mapping_channels", xml_attribute("value", channels.to_string()));
    write_report_line(report, "</vertextrimetric>");
}

// The largest distance of a position from `center`; 0 without positions.
double largest_distance(std::span<const st::Vector<3>> positions, const st::Vector<3>& center) {
    double largest = 0.0;
    for (const st::Vector<3>& p : positions) largest = std::max(largest, distance(p, center));
    return largest;
}

// Centre of the axis-aligned box around the positions, taken on each axis as low plus half the
// extent. Example: (0,0,0) and (2,4,-2) give low (0,0,-2), high (2,4,0) and centre (1,2,-1). The
// low and high seeds are the extremes of double, so the first position replaces both on every
// axis.
st::Vector<3> bounding_box_center(std::span<const st::Vector<3>> positions) {
    st::Vector<3> low{{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::max()}};
    st::Vector<3> high{{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                        std::numeric_limits<double>::lowest()}};
    for (const st::Vector<3>& p : positions)
        for (std::size_t axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], p[axis]);
            high[axis] = std::max(high[axis], p[axis]);
        }
    st::Vector<3> center;
    for (std::size_t axis = 0; axis < 3; ++axis) center[axis] = low[axis] + (high[axis] - low[axis]) * 0.5;
    return center;
}

void measure_bounding_volume(const st::Node& node, st::Mesh& mesh, std::ostream& report) {
    // A mesh without a position channel measures as one without positions.
    const std::span<const st::Vector<3>> positions = values_of<3>(mesh.find_channel(st::ChannelType::vertex));
    // radius is measured from st::Vector<3>{} and optimal_radius from the box centre; without
    // positions both are 0.
    const double radius = largest_distance(positions, st::Vector<3>{});
    const double optimal_radius = largest_distance(positions, bounding_box_center(positions));
    const auto& stored_radius = store_metric(mesh, "sphere_radius", std::make_unique<st::FloatMetric>(radius));
    const auto& stored_optimal =
        store_metric(mesh, "optimal_sphere_radius", std::make_unique<st::FloatMetric>(optimal_radius));
    const auto& stored_ratio = store_metric(mesh, "sphere_radius_vs_optimal_ratio",
                                            std::make_unique<st::FloatMetric>(radius / optimal_radius));

    // Written after all three metrics are stored, each value as its stored single-precision text.
    write_report_line(report, "<boundingvolumemetric" + xml_attribute("node_name", node.name()) + ">");
    write_metric_line(report, "sphere_radius", xml_attribute("value", stored_radius.to_string()));
    write_metric_line(report, "optimal_sphere_radius", xml_attribute("value", stored_optimal.to_string()));
    write_metric_line(report, "sphere_radius_vs_optimal_ratio", xml_attribute("value", stored_ratio.to_string()));
    write_report_line(report, "</boundingvolumemetric>");
}

// Faces whose area falls below these limits count as degenerate. The first limit is applied to
// position channels and the second to texture-coordinate channels.
constexpr double degenerate_triangle_area = 1e-6;
constexpr double degenerate_uv_triangle_area = 5.960464477539063e-08;  // 2^-24
// Only the first ten degenerate faces of a UV channel are named in the metric's info; the count
// covers them all.
constexpr std::uint32_t degenerate_faces_listed = 10;

}  // namespace

void VertexTriMetricFilter::apply(st::Scene& scene, std::ostream& report, SceneFilterChain&) {
    // Held for the whole loop, so every mesh's lines are written while this element is alive.
    const ReportElement element(report, "vertextrimetricfilter", xml_attribute("filter_type", "metric"));
    for (st::Node* node : scene.nodes())
        if (st::Mesh* mesh = mesh_of(*node)) measure_vertices_and_triangles(*node, *mesh, report);
}

std::string VertexTriMetricFilter::name() const { return "Vertex/Tri Metric Filter"; }
std::string VertexTriMetricFilter::description() const { return "Counts the number of vertices/triangles for meshes"; }

void BoundingVolumeMetricFilter::apply(st::Scene& scene, std::ostream& report, SceneFilterChain&) {
    const ReportElement element(report, "boundingvolumemetricfilter", xml_attribute("filter_type", "metric"));
    for (st::Node* node : scene.nodes())
        if (st::Mesh* mesh = mesh_of(*node)) measure_bounding_volume(*node, *mesh, report);
}

std::string BoundingVolumeMetricFilter::name() const { return "Bounding Volume Metric Filter"; }
std::string BoundingVolumeMetricFilter::description() const { return "Calculates bounding volume metrics"; }

// Writes nothing to the report; the count is only stored on each mesh, as "degenerate_triangles".
// A mesh that has faces but no three-component position channel throws from the corner check.
void DegenerateTrianglesMetricFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    for (st::Node* node : scene.nodes()) {
        st::Mesh* mesh = mesh_of(*node);
        if (!mesh) continue;
        std::uint32_t degenerate = 0;
        for_each_degenerate_face<3>(*node, *mesh, mesh->find_channel(st::ChannelType::vertex),
                                    degenerate_triangle_area, [&](std::uint32_t) { ++degenerate; });
        store_metric(*mesh, "degenerate_triangles", std::make_unique<st::FloatMetric>(static_cast<double>(degenerate)));
    }
}

std::string DegenerateTrianglesMetricFilter::name() const { return "Degenerate Triangles Metric Filter"; }
std::string DegenerateTrianglesMetricFilter::description() const {
    return "Counts the number of degenerate triangles in a mesh";
}

void DegenerateUVTrianglesMetricFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    for (st::Node* node : scene.nodes()) {
        st::Mesh* mesh = mesh_of(*node);
        if (!mesh) continue;
        // One metric per texture-coordinate channel, named by the channel's number; for example,
        // channel 1 gives "degenerate_uvtriangles_channel1". When two channels share a number,
        // only the later one's metric remains.
        for (const st::DataChannel* channel : mesh->channels_of_type(st::ChannelType::texture_vertex)) {
            std::uint32_t degenerate = 0;
            std::string listed;
            for_each_degenerate_face<2>(*node, *mesh, channel, degenerate_uv_triangle_area,
                                        [&](std::uint32_t position) {
                                            // The post-increment compares the count taken before
                                            // this face, so faces 1 to 10 are listed. Example:
                                            // degenerate faces at positions 3 and 7 give count 2
                                            // and info "3 7 ", each position followed by a blank.
                                            if (degenerate++ < degenerate_faces_listed)
                                                listed += std::to_string(position) + ' ';
                                        });
            auto metric = std::make_unique<st::FloatMetric>(static_cast<double>(degenerate));
            metric->info = std::move(listed);
            store_metric(*mesh, "degenerate_uvtriangles_channel" + std::to_string(channel->number), std::move(metric));
        }
    }
}

std::string DegenerateUVTrianglesMetricFilter::name() const { return "Degenerate UV Triangles Metric Filter"; }
std::string DegenerateUVTrianglesMetricFilter::description() const {
    return "Counts the number of degenerate triangles for each uv channel in a mesh";
}
