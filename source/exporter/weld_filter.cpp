#include "ostrelx/exporter/weld_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <memory_resource>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ostrelx/exporter/billboard_filter.h"
#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/xml_includes_off.h"
#include "ostrelx/utility/string_helpers.h"
#include "ostrelx/utility/xml.h"

namespace {

constexpr const char* tiling_metric_name = "nr_illegally_tiling_faces";
constexpr const char* unknown_channel_message = "Encountered unknown datachannel type when applying weldfilter";
// How far outside the unit square a face's coordinates may reach on an axis that
// does not tile.
constexpr double legal_low = -0.1;
constexpr double legal_high = 1.1;

// Orders elements whose components differ by more than the tolerance; elements
// within it on every component are equivalent. Being within the tolerance is not
// transitive, so this is no strict weak ordering: a map under it stays sound, but
// which of a chain of near elements share a group follows the map's search.
struct ToleranceLess {
    double tolerance;

    bool operator()(double a, double b) const { return precedes(&a, &b, 1); }
    template <std::size_t N>
    bool operator()(const st::Vector<N>& a, const st::Vector<N>& b) const {
        return precedes(a.v.data(), b.v.data(), N);
    }

private:
    bool precedes(const double* a, const double* b, std::size_t components) const {
        for (std::size_t i = 0; i < components; ++i) {
            if (b[i] - tolerance > a[i]) return true;
            if (a[i] - tolerance > b[i]) return false;
        }
        return false;
    }
};

template <typename T>
void weld_values(std::vector<T>& values, std::vector<std::uint32_t>& remap, double tolerance) {
    // Each element joins the group of the first key that does not precede it, when it
    // does not precede that key either; otherwise it starts a group of its own. Groups
    // are numbered as they start, and an element is known by its group's number until
    // the groups have their places in the sorted result. The tree's nodes all go at
    // once, so they come from one pool.
    std::pmr::monotonic_buffer_resource pool;
    std::pmr::map<T, std::uint32_t, ToleranceLess> groups(ToleranceLess{tolerance}, &pool);
    remap.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto group = groups.lower_bound(values[i]);
        if (group == groups.end() || groups.key_comp()(values[i], group->first))
            group = groups.emplace_hint(group, values[i], static_cast<std::uint32_t>(groups.size()));
        remap[i] = group->second;
    }

    std::vector<std::uint32_t> place_of_group(groups.size());
    std::vector<T> welded;
    welded.reserve(groups.size());
    for (const auto& [key, group] : groups) {
        place_of_group[group] = static_cast<std::uint32_t>(welded.size());
        welded.push_back(key);
    }
    for (std::uint32_t& index : remap) index = place_of_group[index];
    values = std::move(welded);
}

// ---------------------------------------------------------------------------
// Which textures tile, from the materials file.

struct Tiling {
    bool u = false;
    bool v = false;
};

// (material name, map channel) to how that material's texture in the channel tiles.
struct TilingKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return std::pair<std::string_view, std::int32_t>(a.first, a.second) <
               std::pair<std::string_view, std::int32_t>(b.first, b.second);
    }
};
using TilingTable = std::map<std::pair<std::string, std::int32_t>, Tiling, TilingKeyLess>;

// The texture elements of the materials file that can tile, and their host map
// channels. Built on first use, once for the whole process.
const std::map<std::string, std::int32_t, std::less<>>& texture_channel_numbers() {
    static const std::map<std::string, std::int32_t, std::less<>> numbers = {
        {"diffuse_texture", 1},
        {"bump_normal_texture", 2},
        {"self_illumination_texture", 3},
        {"opacity_texture", 5},
    };
    return numbers;
}

Tiling tiling_of_file(std::string_view file) {
    Tiling tiling;
    if (file.find("_x_") != std::string_view::npos)
        tiling = {true, false};
    else if (file.find("_y_") != std::string_view::npos)
        tiling = {false, true};
    if (file.find("_xy_") != std::string_view::npos) tiling = {true, true};
    return tiling;
}

TilingTable read_tiling_table(std::string_view materials_text) {
    const auto& channel_numbers = texture_channel_numbers();
    // The materials file comes from outside the exporter: include elements in it are
    // read as plain elements, never followed.
    const IncludesOff includes_off;
    ost::XMLDocument document;
    bool parsed = false;
    try {
        parsed = document.parse_from_string(materials_text);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) throw std::runtime_error("Error parsing materials xml definition.");

    const ost::Symbol name_attribute("name"), file_attribute("file");
    TilingTable table;
    for (const ost::XMLNode& material : document.root().children(ost::XMLNode::element)) {
        if (material.name() != "material") continue;
        const std::string& material_name = material.parameter(name_attribute, ost::xml_empty_value());
        for (const ost::XMLNode& texture : material.children(ost::XMLNode::element)) {
            const auto channel = channel_numbers.find(texture.name());
            if (channel == channel_numbers.end() || !texture.has_parameter(file_attribute)) continue;
            const Tiling tiling = tiling_of_file(texture.parameter(file_attribute, ost::xml_empty_value()));
            table.insert_or_assign({material_name, channel->second}, tiling);
        }
    }
    return table;
}

// ---------------------------------------------------------------------------
// Faces and their triplets.

struct FaceTriplet {
    st::Face* face;
    st::IndexTriplet* triplet;
};

// Every face's triplet for the channel, looked up before anything changes, so that a
// face without one, or one indexing past the channel's end, leaves the channel whole.
std::vector<FaceTriplet> face_triplets(const st::Node& node, st::Mesh& mesh, const st::DataChannel& channel) {
    std::vector<FaceTriplet> triplets;
    triplets.reserve(mesh.faces().size());
    const std::uint32_t size = channel.size();
    for (st::Face& face : mesh.faces()) {
        st::IndexTriplet& triplet = face.triplet(&channel);
        for (const std::uint32_t index : triplet.index)
            if (index >= size)
                throw st::MessageException("A face of mesh " + node.name() + " indexes past the end of a data channel");
        triplets.push_back({&face, &triplet});
    }
    return triplets;
}

st::Mesh* mesh_of(const st::Node& node) {
    auto* mesh = dynamic_cast<st::Mesh*>(node.object());
    return mesh && mesh->type() == st::ObjectType::mesh ? mesh : nullptr;
}

// ---------------------------------------------------------------------------
// Texture coordinates moved near the unit square.

bool outside_legal_range(double coordinate) { return !(coordinate >= legal_low && coordinate <= legal_high); }

bool tiles_illegally(const st::Vector<2> (&corners)[3], bool move_u, bool move_v) {
    for (const st::Vector<2>& corner : corners)
        if ((move_u && outside_legal_range(corner[0])) || (move_v && outside_legal_range(corner[1]))) return true;
    return false;
}

// Counts the face in the metric; its material joins the listing unless its name is
// already there.
void count_illegal_face(st::FloatMetric& metric, const st::Face& face, std::int32_t channel_number) {
    if (metric.value == 0.0f) metric.info = "For materials:";
    const std::string name = face.material ? face.material->name : "[no material]";
    if (metric.info.find(name) == std::string::npos)
        metric.info += " " + name + "/channel " + ost::int_to_string(channel_number);
    metric.value += 1.0f;
}

// Gives each face three coordinates of its own in the channel, moved by whole units
// where the face's texture does not tile, and counts the faces that still stray.
void translate_channel(const st::Node& node, st::Mesh& mesh, st::Vector2Channel& channel, const TilingTable& tiling,
                       st::FloatMetric& illegal_faces) {
    const std::vector<FaceTriplet> triplets = face_triplets(node, mesh, channel);
    std::vector<st::Vector<2>> moved;
    moved.reserve(triplets.size() * 3);
    for (const auto& [face, triplet] : triplets) {
        st::Vector<2> corners[3] = {channel.values[triplet->index[0]], channel.values[triplet->index[1]],
                                    channel.values[triplet->index[2]]};
        bool move_u = true, move_v = true;
        if (face->material) {
            const auto found =
                tiling.find(std::pair<std::string_view, std::int32_t>(face->material->name, channel.number));
            if (found != tiling.end()) {
                move_u = !found->second.u;
                move_v = !found->second.v;
            }
        }
        WeldFilter::translate_face_uvs(corners[0], corners[1], corners[2], move_u, move_v);
        if (tiles_illegally(corners, move_u, move_v)) count_illegal_face(illegal_faces, *face, channel.number);
        for (std::size_t k = 0; k < 3; ++k) {
            triplet->index[k] = static_cast<std::uint32_t>(moved.size());
            moved.push_back(corners[k]);
        }
    }
    channel.values = std::move(moved);
}

void translate_texture_channels(const st::Node& node, st::Mesh& mesh, const TilingTable& tiling,
                                st::FloatMetric& illegal_faces) {
    for (const auto& channel : mesh.data_channels()) {
        if (channel->type() != st::ChannelType::texture_vertex ||
            channel->number == BillboardFilter::corner_channel_number)
            continue;
        auto* coordinates = dynamic_cast<st::Vector2Channel*>(channel.get());
        if (!coordinates) throw std::runtime_error(unknown_channel_message);
        translate_channel(node, mesh, *coordinates, tiling, illegal_faces);
    }
}

// ---------------------------------------------------------------------------
// Welding every channel of a mesh.

template <typename Channel>
void weld_and_reindex(const st::Node& node, st::Mesh& mesh, st::DataChannel& channel, float tolerance) {
    auto* typed = dynamic_cast<Channel*>(&channel);
    if (!typed) throw std::runtime_error(unknown_channel_message);
    const std::vector<FaceTriplet> triplets = face_triplets(node, mesh, channel);
    std::vector<std::uint32_t> remap;
    WeldFilter::weld_channel(*typed, remap, tolerance);
    for (const FaceTriplet& face : triplets)
        for (std::uint32_t& index : face.triplet->index) index = remap[index];
}

// Replaces a tolerance that orders nothing by an exact match.
float usable_tolerance(float tolerance) { return std::isfinite(tolerance) && tolerance >= 0.0f ? tolerance : 0.0f; }

}  // namespace

void WeldFilter::configure(const ost::XMLNode& config) {
    const ost::Symbol value("value");
    const std::pair<const char*, float*> tolerances[] = {
        {"position_tolerance", &position_tolerance},
        {"uv_tolerance", &uv_tolerance},
        {"normal_tolerance", &normal_tolerance},
        {"binormal_tolerance", &binormal_tolerance},
        {"tangent_tolerance", &tangent_tolerance},
        {"color_tolerance", &color_tolerance},
        {"alpha_tolerance", &alpha_tolerance},
        {"illumination_tolerance", &illumination_tolerance},
    };
    for (const ost::XMLNode& child : config.children(ost::XMLNode::element)) {
        const std::string& name = child.name();
        if (name == "translate_uv") {
            child.bool_parameter(translate_uv, value);
            continue;
        }
        const auto setting = std::find_if(std::begin(tolerances), std::end(tolerances),
                                          [&](const auto& tolerance) { return name == tolerance.first; });
        float read = 0.0f;
        if (setting != std::end(tolerances) && child.float_parameter(read, value))
            *setting->second = usable_tolerance(read);
    }
}

void WeldFilter::apply(st::Scene& scene, std::ostream&, SceneFilterChain&) {
    const TilingTable tiling =
        translate_uv && !scene.materials_file.empty() ? read_tiling_table(scene.materials_file) : TilingTable();

    for (st::Node* node : scene.nodes()) {
        st::Mesh* mesh = mesh_of(*node);
        if (!mesh) continue;
        auto metric = std::make_unique<st::FloatMetric>(0.0);
        st::FloatMetric& illegal_faces = *metric;
        mesh->metrics()[tiling_metric_name] = std::move(metric);

        if (translate_uv) translate_texture_channels(*node, *mesh, tiling, illegal_faces);

        for (const auto& channel : mesh->data_channels()) {
            switch (channel->type()) {
            case st::ChannelType::vertex:
                // Skinned positions stay as they are: the skin's weights are per position.
                if (!mesh->skin()) weld_and_reindex<st::Vector3Channel>(*node, *mesh, *channel, position_tolerance);
                break;
            case st::ChannelType::texture_vertex:
                weld_and_reindex<st::Vector2Channel>(*node, *mesh, *channel, uv_tolerance);
                break;
            case st::ChannelType::normal:
                weld_and_reindex<st::Vector3Channel>(*node, *mesh, *channel, normal_tolerance);
                break;
            case st::ChannelType::binormal:
                weld_and_reindex<st::Vector3Channel>(*node, *mesh, *channel, binormal_tolerance);
                break;
            case st::ChannelType::tangent:
                weld_and_reindex<st::Vector3Channel>(*node, *mesh, *channel, tangent_tolerance);
                break;
            case st::ChannelType::color:
                weld_and_reindex<st::Vector3Channel>(*node, *mesh, *channel, color_tolerance);
                break;
            case st::ChannelType::alpha:
                weld_and_reindex<st::ScalarChannel>(*node, *mesh, *channel, alpha_tolerance);
                break;
            case st::ChannelType::illumination:
                weld_and_reindex<st::ScalarChannel>(*node, *mesh, *channel, illumination_tolerance);
                break;
            default:
                throw std::runtime_error(unknown_channel_message);
            }
        }
    }
}

std::string WeldFilter::name() const { return "Weld Filter"; }

std::string WeldFilter::description() const {
    std::string text = "Welds vertices. ";
    if (translate_uv) text += "UV channels are translated and exploded before weld. ";
    text += "Weld tolerances: ";
    const std::pair<const char*, float> tolerances[] = {
        {"pos: ", position_tolerance},         {"uv: ", uv_tolerance},
        {"normal: ", normal_tolerance},        {"binormal: ", binormal_tolerance},
        {"tangent: ", tangent_tolerance},      {"color: ", color_tolerance},
        {"alpha: ", alpha_tolerance},          {"illumination: ", illumination_tolerance},
    };
    for (std::size_t i = 0; i < std::size(tolerances); ++i) {
        if (i) text += ", ";
        text += tolerances[i].first + st::to_string(static_cast<double>(tolerances[i].second));
    }
    return text;
}

void WeldFilter::weld_channel(st::Vector3Channel& channel, std::vector<std::uint32_t>& remap, double tolerance) {
    weld_values(channel.values, remap, tolerance);
}

void WeldFilter::weld_channel(st::Vector2Channel& channel, std::vector<std::uint32_t>& remap, double tolerance) {
    weld_values(channel.values, remap, tolerance);
}

void WeldFilter::weld_channel(st::ScalarChannel& channel, std::vector<std::uint32_t>& remap, double tolerance) {
    weld_values(channel.values, remap, tolerance);
}

void WeldFilter::translate_face_uvs(st::Vector<2>& p0, st::Vector<2>& p1, st::Vector<2>& p2, bool move_u,
                                    bool move_v) {
    const auto move_axis = [&](std::size_t axis) {
        double& c0 = p0[axis];
        double& c1 = p1[axis];
        double& c2 = p2[axis];
        const double lowest = std::floor(std::min(std::min(c0, c1), c2));
        c0 -= lowest, c1 -= lowest, c2 -= lowest;
        const double mean = std::floor((c0 + c1 + c2) / 3.0);
        c0 -= mean, c1 -= mean, c2 -= mean;
    };
    if (move_u) move_axis(0);
    if (move_v) move_axis(1);
}
