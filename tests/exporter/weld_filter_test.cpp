#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measured_scene.h"
#include "ostrelx/exporter/builtin_filter_configuration.h"
#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/weld_filter.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/temp_dir.h"

namespace {

using measured_scene::add_channel;
using measured_scene::add_face;
using measured_scene::add_mesh;

std::unique_ptr<ost::XMLDocument> parse(std::string_view text) {
    auto document = std::make_unique<ost::XMLDocument>();
    if (!document->parse_from_string(text)) throw std::runtime_error("fixture does not parse");
    return document;
}

void apply(WeldFilter& filter, st::Scene& scene) {
    std::ostringstream report;
    SceneFilterChain chain;
    filter.apply(scene, report, chain);
    EXPECT_EQ(report.str(), "") << "the weld filter reports nothing";
}

void apply(st::Scene& scene) {
    WeldFilter filter;
    apply(filter, scene);
}

std::string apply_error(WeldFilter& filter, st::Scene& scene) {
    try {
        apply(filter, scene);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The coordinates of the face's three corners in the channel.
template <typename Channel>
auto corners_of(const st::Face& face, const Channel& channel) {
    const st::IndexTriplet& triplet = face.triplet(&channel);
    return std::vector{channel.values.at(triplet.index[0]), channel.values.at(triplet.index[1]),
                       channel.values.at(triplet.index[2])};
}

const st::FloatMetric& tiling_metric(st::Mesh& mesh) {
    return dynamic_cast<const st::FloatMetric&>(measured_scene::metric(mesh, "nr_illegally_tiling_faces"));
}

st::Vector<2> uv(double u, double v) { return {{u, v}}; }
st::Vector<3> xyz(double x, double y, double z) { return {{x, y, z}}; }

TEST(WeldChannel, GroupsAreSortedAndKeepTheirLowestIndexedMember) {
    st::Vector3Channel positions(st::ChannelType::vertex);
    positions.values = {xyz(2, 5, 5), xyz(0, 5, 5), xyz(1, 5, 5)};
    std::vector<std::uint32_t> remap;
    WeldFilter::weld_channel(positions, remap, 1e-5);
    EXPECT_EQ(positions.values, (std::vector{xyz(0, 5, 5), xyz(1, 5, 5), xyz(2, 5, 5)}));
    EXPECT_EQ(remap, (std::vector<std::uint32_t>{2, 0, 1}));

    // Of two positions within the tolerance, the lower-indexed one stays, unchanged.
    const st::Vector<3> origin = xyz(0, 0, 0), near = xyz(0.000005, 0, -0.000005);
    for (const auto& [first, second] : {std::pair{origin, near}, std::pair{near, origin}}) {
        positions.values = {first, second};
        WeldFilter::weld_channel(positions, remap, static_cast<double>(WeldFilter().position_tolerance));
        EXPECT_EQ(positions.values, std::vector{first});
        EXPECT_EQ(remap, (std::vector<std::uint32_t>{0, 0}));
    }
}

// A component that is not a number lies within any tolerance of anything: such an
// element must neither swallow a sound neighbour nor be swallowed by one.
TEST(WeldChannel, AnElementThatIsNotANumberNeverJoinsASoundOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    st::Vector3Channel positions(st::ChannelType::vertex);
    positions.values = {xyz(nan, 5, 0), xyz(9, 5, 0), xyz(nan, 6, 0), xyz(8, 5, 0), xyz(nan, 5, 0), xyz(9, 5, 0)};
    std::vector<std::uint32_t> remap;
    WeldFilter::weld_channel(positions, remap, 1e-5);
    ASSERT_EQ(positions.values.size(), 4u);
    EXPECT_EQ(positions.values[0], xyz(8, 5, 0));
    EXPECT_EQ(positions.values[1], xyz(9, 5, 0));
    // The broken elements follow the sound ones, copies as one, in order of appearance.
    EXPECT_TRUE(std::isnan(positions.values[2][0]) && positions.values[2][1] == 5);
    EXPECT_TRUE(std::isnan(positions.values[3][0]) && positions.values[3][1] == 6);
    EXPECT_EQ(remap, (std::vector<std::uint32_t>{2, 1, 3, 0, 2, 1}));
}

TEST(WeldChannel, ScalarAndTextureElementsMergeWithinTheToleranceBoundsIncluded) {
    const struct {
        double a, b, tolerance;
        std::size_t merged_size;
    } cases[] = {
        {0.5, 0.500001, 1e-5, 1},
        {0.5, 0.5001, 1e-5, 2},
        {1.0, 1.5, 0.5, 1},  // exactly the tolerance apart
        {1.0, 1.5, 0.0, 2},
        {-2.0, -2.0, 0.0, 1},
    };
    for (const auto& c : cases) {
        st::ScalarChannel alpha(st::ChannelType::alpha);
        alpha.values = {c.b, c.a};
        std::vector<std::uint32_t> remap;
        WeldFilter::weld_channel(alpha, remap, c.tolerance);
        EXPECT_EQ(alpha.values.size(), c.merged_size) << c.a << " " << c.b << " " << c.tolerance;
        EXPECT_EQ(alpha.values.front(), c.merged_size == 1 ? c.b : std::min(c.a, c.b));
    }
    // Texture coordinates: the second component decides when the first ties.
    st::Vector2Channel uvs(st::ChannelType::texture_vertex);
    uvs.values = {uv(0.5, 0.7), uv(0.5, 0.2), uv(0.50001, 0.2000001), uv(0.1, 0.9)};
    std::vector<std::uint32_t> remap;
    WeldFilter::weld_channel(uvs, remap, 0.00024);
    EXPECT_EQ(uvs.values, (std::vector{uv(0.1, 0.9), uv(0.5, 0.2), uv(0.5, 0.7)}));
    EXPECT_EQ(remap, (std::vector<std::uint32_t>{2, 1, 1, 0}));
}

// The weld as an ordered map under the tolerance groups elements: each element joins
// the group of the first key that does not precede it when it does not precede that
// key either, and the groups' keys come out in map order. An element with a component
// that is not a number stays out of the map: such elements follow the groups, one for
// each distinct bit pattern, in the order each first appears.
template <typename T>
struct WeldByMap {
    struct Less {
        double tolerance;
        bool operator()(const T& a, const T& b) const {
            const auto& x = as_array(a);
            const auto& y = as_array(b);
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (y[i] - tolerance > x[i]) return true;
                if (x[i] - tolerance > y[i]) return false;
            }
            return false;
        }
    };
    static std::array<double, 1> as_array(double value) { return {value}; }
    template <std::size_t N>
    static const std::array<double, N>& as_array(const st::Vector<N>& value) {
        return value.v;
    }

    static bool holds_nan(const T& value) {
        const auto& components = as_array(value);
        return std::any_of(components.begin(), components.end(), [](double c) { return std::isnan(c); });
    }

    WeldByMap(const std::vector<T>& values, double tolerance) {
        std::map<T, std::vector<std::uint32_t>, Less> groups(Less{tolerance});
        std::vector<std::pair<T, std::vector<std::uint32_t>>> apart;
        for (std::uint32_t i = 0; i < values.size(); ++i) {
            if (holds_nan(values[i])) {
                auto copy = std::find_if(apart.begin(), apart.end(), [&](const auto& kept) {
                    return std::memcmp(&kept.first, &values[i], sizeof(T)) == 0;
                });
                if (copy == apart.end()) copy = apart.insert(apart.end(), {values[i], {}});
                copy->second.push_back(i);
                continue;
            }
            auto group = groups.lower_bound(values[i]);
            if (group == groups.end() || groups.key_comp()(values[i], group->first))
                group = groups.emplace_hint(group, values[i], std::vector<std::uint32_t>());
            group->second.push_back(i);
        }
        remap.resize(values.size());
        const auto add_group = [&](const T& key, const std::vector<std::uint32_t>& members) {
            for (const std::uint32_t member : members) remap[member] = static_cast<std::uint32_t>(welded.size());
            welded.push_back(key);
        };
        for (const auto& [key, members] : groups) add_group(key, members);
        for (const auto& [key, members] : apart) add_group(key, members);
    }

    std::vector<T> welded;
    std::vector<std::uint32_t> remap;
};

// Compares bit for bit, so that -0 and 0, or two NaNs, are told apart as the model
// file would.
template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <typename Channel>
using ElementOf = typename decltype(Channel::values)::value_type;

template <typename Channel>
void expect_weld_as_by_map(const std::vector<ElementOf<Channel>>& values, double tolerance, const std::string& label) {
    Channel channel(st::ChannelType::vertex);
    channel.values = values;
    std::vector<std::uint32_t> remap;
    WeldFilter::weld_channel(channel, remap, tolerance);
    const WeldByMap<ElementOf<Channel>> expected(values, tolerance);
    EXPECT_TRUE(same_bits(channel.values, expected.welded)) << label;
    EXPECT_EQ(remap, expected.remap) << label;
}

// Grid points, some repeated exactly and some moved well within the tolerance, in a
// shuffled order; or, with spacing near the tolerance, points whose near neighbours chain.
std::vector<st::Vector<3>> scattered_points(double spacing, double move, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> cell(0, 19);
    std::uniform_real_distribution<double> moved(-move, move);
    std::vector<st::Vector<3>> points;
    for (int i = 0; i < 6000; ++i) {
        st::Vector<3> point = xyz(cell(random) * spacing, cell(random) * spacing, cell(random) * spacing);
        if (i % 3 == 1 && !points.empty()) point = points[random() % points.size()];
        if (i % 3 == 2)
            for (double& component : point.v) component += moved(random);
        points.push_back(point);
    }
    return points;
}

// Unit vectors that all lie within a few tolerances of one direction, each repeated a
// few times, in a random order: a tangent frame's channel of a flat surface, whose
// elements nearly all chain.
std::vector<st::Vector<3>> chained_directions(double tolerance, std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-3 * tolerance, 3 * tolerance);
    std::vector<st::Vector<3>> directions;
    while (directions.size() < count) {
        const st::Vector<3> direction = xyz(noise(random), 1.0 + noise(random), noise(random));
        for (std::uint32_t copies = 1 + random() % 4; copies > 0; --copies) directions.push_back(direction);
    }
    std::shuffle(directions.begin(), directions.end(), random);
    return directions;
}

TEST(WeldChannel, GroupsAreThoseOfTheOrderedMapSearch) {
    constexpr double tolerance = 1e-5;
    const struct {
        const char* label;
        double spacing, move;
    } point_cases[] = {
        {"far apart, exact and near repeats", 0.1, 3e-6},
        {"exactly the tolerance apart", tolerance, 0.0},
        {"near neighbours that chain", 7e-6, 3e-6},
        {"near copies that chain among far points", 0.1, 2e-5},
        {"only near neighbours", 0.0, 2e-5},
    };
    for (const auto& c : point_cases)
        for (std::uint32_t seed = 1; seed <= 3; ++seed)
            expect_weld_as_by_map<st::Vector3Channel>(scattered_points(c.spacing, c.move, seed), tolerance, c.label);

    // Long chains: the tree grows deep and rebalances often while searches still hit
    // keys of the chain on their way down.
    for (std::uint32_t seed = 1; seed <= 3; ++seed)
        expect_weld_as_by_map<st::Vector3Channel>(chained_directions(tolerance, 20000, seed), tolerance,
                                                  "thousands of chained directions");

    // a and c lie apart on x, b between them on x within the tolerance of both, and
    // the second component orders them in a circle: c before b before a before c.
    const st::Vector<3> a = xyz(0, 5, 0), b = xyz(0.7 * tolerance, 4, 0), c = xyz(1.4 * tolerance, 3, 0);
    for (const auto& order : {std::vector{a, c, b}, std::vector{c, a, b}, std::vector{b, a, c, a, b, c}})
        expect_weld_as_by_map<st::Vector3Channel>(order, tolerance, "a circle");

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> scalar_cases[] = {
        {0.5, -0.0, 0.0, 0.5, inf, -inf, inf, 0.25},
        {0.5, nan, 0.5, 1.0, nan},
        {},
    };
    for (const auto& values : scalar_cases) expect_weld_as_by_map<st::ScalarChannel>(values, tolerance, "scalars");
    // Enough elements to be sorted by their bytes: both zeros, negative and positive
    // values on either side of them and near one another, some of each repeated.
    std::mt19937 random(5);
    std::vector<double> signed_scalars;
    const double picks[] = {-0.0, 0.0, -2.5, 2.5, -1e-6, 1e-6, -7e-6, 7e-6, -1e300, 1e300, -3.0 - 4e-6, -3.0};
    for (int i = 0; i < 3000; ++i) {
        const double pick = picks[random() % std::size(picks)];
        signed_scalars.push_back(i % 4 == 0 ? pick : pick + (static_cast<double>(random() % 1000) - 500.0) * 1e-3);
    }
    expect_weld_as_by_map<st::ScalarChannel>(signed_scalars, tolerance, "signed scalars, both zeros");
    // A chain that arrives in order, and from both ends by turns, with copies of earlier
    // elements between: the tree rotates near its root again and again, moving the
    // paths of searches that are made again.
    std::vector<double> ascending, from_both_ends;
    for (int i = 0; i < 4000; ++i) {
        ascending.push_back(i * 0.7 * tolerance);
        from_both_ends.push_back((i % 2 ? i : 8000 - i) * 0.7 * tolerance);
        if (i % 3 == 0) {
            ascending.push_back(ascending[ascending.size() / 2]);
            from_both_ends.push_back(from_both_ends[from_both_ends.size() / 3]);
        }
    }
    expect_weld_as_by_map<st::ScalarChannel>(ascending, tolerance, "a chain in order");
    expect_weld_as_by_map<st::ScalarChannel>(from_both_ends, tolerance, "a chain from both ends");
    expect_weld_as_by_map<st::ScalarChannel>({1.0, 1.0, 2.0}, -1.0, "a negative tolerance");
    std::vector<st::Vector<3>> with_nan = chained_directions(tolerance, 3000, 4);
    for (std::size_t i = 0; i < with_nan.size(); i += 97) with_nan[i][1] = nan;
    expect_weld_as_by_map<st::Vector3Channel>(with_nan, tolerance, "chained directions, some not numbers");

    std::vector<st::Vector<2>> uvs;
    for (const st::Vector<3>& point : scattered_points(0.05, 1e-4, 4)) uvs.push_back(uv(point[0], point[1]));
    expect_weld_as_by_map<st::Vector2Channel>(uvs, 0.00024, "texture coordinates");
}

TEST(TranslateFaceUvs, MovesByTheFloorOfTheLowestThenOfTheMean) {
    const struct {
        double u[3];
        double expected[3];
    } cases[] = {
        {{3.2, 3.9, 4.1}, {0.2, 0.9, 1.1}},
        {{0.0, 2.5, 0.2}, {0.0, 2.5, 0.2}},
        {{-2.5, -2.2, -1.9}, {0.5, 0.8, 1.1}},
        {{5.0, 5.0, 5.0}, {0.0, 0.0, 0.0}},
        {{0.9, 2.9, 2.9}, {-1.1, 0.9, 0.9}},  // the mean, 2.23, moves it by 2 more
    };
    for (const auto& c : cases) {
        st::Vector<2> p0 = uv(c.u[0], 7.5), p1 = uv(c.u[1], 7.5), p2 = uv(c.u[2], 8.25);
        WeldFilter::translate_face_uvs(p0, p1, p2, true, false);
        EXPECT_NEAR(p0[0], c.expected[0], 1e-12) << c.u[0];
        EXPECT_NEAR(p1[0], c.expected[1], 1e-12) << c.u[1];
        EXPECT_NEAR(p2[0], c.expected[2], 1e-12) << c.u[2];
        EXPECT_EQ(p0[1], 7.5) << "v is not asked to move";
        WeldFilter::translate_face_uvs(p0, p1, p2, false, true);
        EXPECT_EQ(p0[1], 0.5);
        EXPECT_EQ(p2[1], 1.25);
    }
}

// One mesh with texture channel 1, its faces of the given materials, each face's own
// corners at the given u coordinates (v inside the square).
struct TextureScene {
    st::Scene scene;
    st::Mesh& mesh = add_mesh(scene, "box");
    st::Vector2Channel& uvs = add_channel<st::Vector2Channel>(mesh, st::ChannelType::texture_vertex, 1);

    st::Material* material(const std::string& name) {
        auto* material = new st::Material(name, nullptr);
        scene.add_material(material);
        return material;
    }
    void face(st::Material* material, st::Vector<2> a, st::Vector<2> b, st::Vector<2> c) {
        const auto first = static_cast<std::uint32_t>(uvs.values.size());
        uvs.values.insert(uvs.values.end(), {a, b, c});
        add_face(mesh, material, {{&uvs, first, first + 1, first + 2}});
    }
    // A face whose u coordinates stray beyond the square once moved by 1: 0, 2.5, 0.2.
    void wide_in_u(st::Material* material) { face(material, uv(1.0, 0.5), uv(3.5, 0.5), uv(1.2, 0.5)); }
    void wide_in_v(st::Material* material) { face(material, uv(0.5, 1.0), uv(0.5, 3.5), uv(0.5, 1.2)); }
};

TEST(WeldFilter, IllegalTilingIsCountedPerFaceAndChannelAndListsEachMaterialOnce) {
    TextureScene s;
    st::Material* wall = s.material("wall");
    st::Material* all = s.material("all");  // its name is part of "wall"
    for (int i = 0; i < 3; ++i) s.wide_in_u(wall);
    s.wide_in_u(nullptr);
    s.wide_in_v(all);
    s.face(wall, uv(3.2, 0.5), uv(3.9, 0.5), uv(4.1, 0.5));  // legal once moved
    // Channel 2 holds legal coordinates for every face but the first.
    auto& second = add_channel<st::Vector2Channel>(s.mesh, st::ChannelType::texture_vertex, 2);
    second.values = {uv(0, 0), uv(5, 0), uv(0.5, 0.5)};
    for (auto& face : s.mesh.faces()) face.triplets.push_back({&second, {2, 2, 2}});
    s.mesh.faces().front().triplets.back() = {&second, {0, 1, 2}};

    apply(s.scene);

    const st::FloatMetric& metric = tiling_metric(s.mesh);
    EXPECT_EQ(metric.value, 6.0f);
    EXPECT_EQ(metric.info, "For materials: wall/channel 1 [no material]/channel 1");
    const auto moved = corners_of(s.mesh.faces().back(), s.uvs);
    EXPECT_NEAR(moved[0][0], 0.2, 1e-12);
    EXPECT_NEAR(moved[1][0], 0.9, 1e-12);
    EXPECT_NEAR(moved[2][0], 1.1, 1e-12);
}

TEST(WeldFilter, FileNamesSayWhichWayATextureTiles) {
    const struct {
        const char* file;
        bool tiles_u, tiles_v;
    } cases[] = {
        {"wall_x_.dds", true, false},      {"wall_x_stone_y_.dds", true, false}, {"wall_y_.dds", false, true},
        {"wall_xy_.dds", true, true},      {"wall_x_xy_.dds", true, true},       {"wall.dds", false, false},
        {"wall_X_.dds", false, false},     {"tiles_x_/wall.dds", true, false},   {"wall_x.dds", false, false},
    };
    for (const auto& c : cases) {
        TextureScene s;
        st::Material* across = s.material("across");
        st::Material* down = s.material("down");
        s.wide_in_u(across);
        s.wide_in_v(down);
        s.scene.materials_file = std::string("<materials>") +                                         //
                                 "<material name=\"across\"><diffuse_texture file=\"" + c.file + "\"/></material>" +
                                 "<material name=\"down\"><diffuse_texture file=\"" + c.file + "\"/></material>" +
                                 "</materials>";
        apply(s.scene);
        std::string expected;
        if (!c.tiles_u) expected += " across/channel 1";
        if (!c.tiles_v) expected += " down/channel 1";
        if (!expected.empty()) expected = "For materials:" + expected;
        EXPECT_EQ(tiling_metric(s.mesh).info, expected) << c.file;
        // A face keeps its coordinates on an axis its texture tiles on.
        EXPECT_EQ(corners_of(s.mesh.faces().front(), s.uvs)[1][0], c.tiles_u ? 3.5 : 2.5) << c.file;
        EXPECT_EQ(corners_of(s.mesh.faces().back(), s.uvs)[1][1], c.tiles_v ? 3.5 : 2.5) << c.file;
    }
}

TEST(WeldFilter, OnlyTheTextureElementsOfTheirOwnChannelTile) {
    TextureScene s;
    st::Material* wall = s.material("wall");
    s.wide_in_u(wall);
    auto& bump = add_channel<st::Vector2Channel>(s.mesh, st::ChannelType::texture_vertex, 2);
    bump.values = {uv(0, 0.5), uv(2.5, 0.5), uv(0.2, 0.5)};
    s.mesh.faces().front().triplets.push_back({&bump, {0, 1, 2}});
    // The bump texture tiles channel 2 only; a specular texture tiles nothing, and a
    // texture without a file, or a material's later entry, decides as read.
    s.scene.materials_file = R"(<materials>
        <material name="wall">
            <bump_normal_texture file="bricks_xy_.dds"/>
            <specular_texture file="bricks_xy_.dds"/>
            <diffuse_texture/>
        </material>
        <material name="other"><diffuse_texture file="x_xy_.dds"/></material>
    </materials>)";
    apply(s.scene);
    EXPECT_EQ(tiling_metric(s.mesh).value, 1.0f);
    EXPECT_EQ(tiling_metric(s.mesh).info, "For materials: wall/channel 1");
}

TEST(WeldFilter, MaterialsTextIsReadWithoutFollowingIncludes) {
    test_support::TempDir folder;
    folder.write_file("tiles.xml", R"(<m><material name="wall"><diffuse_texture file="w_xy_.dds"/></material></m>)");
    ost::VirtualFileSystem files;
    files.mount("", std::make_unique<ost::DiskFileSystem>(folder.path().string()));
    ASSERT_TRUE(ost::xml_process_includes);

    const std::string text = R"(<materials><xi:include href="tiles.xml"/></materials>)";
    ost::XMLDocument followed;
    ASSERT_TRUE(followed.parse_from_string(text));
    ASSERT_EQ(followed.root().child(0)->name(), "material") << "the reader would include the file";

    TextureScene s;
    s.wide_in_u(s.material("wall"));
    s.scene.materials_file = text;
    apply(s.scene);
    EXPECT_EQ(tiling_metric(s.mesh).value, 1.0f) << "the included material was not read";
    EXPECT_TRUE(ost::xml_process_includes) << "the reader's setting is restored";
}

TEST(WeldFilter, UnparsableMaterialsTextFailsBeforeAnyMeshChanges) {
    for (const char* text : {"<materials>", "not xml at all", "<m>&unknown;</m>"}) {
        TextureScene s;
        s.wide_in_u(nullptr);
        s.uvs.values.push_back(uv(0.0, 0.5));
        s.scene.materials_file = text;
        WeldFilter filter;
        EXPECT_EQ(apply_error(filter, s.scene), "Error parsing materials xml definition.") << text;
        EXPECT_EQ(s.uvs.values.size(), 4u) << text;
        EXPECT_TRUE(s.mesh.metrics().empty()) << text;
        EXPECT_TRUE(ost::xml_process_includes);

        // With translation off the materials text is not read at all.
        filter.translate_uv = false;
        EXPECT_EQ(apply_error(filter, s.scene), "") << text;
    }
}

TEST(WeldFilter, WithoutTranslationCoordinatesStayAndTheMetricIsZero) {
    TextureScene s;
    s.face(nullptr, uv(3.2, 0.5), uv(3.9, 0.5), uv(3.2, 0.5));
    s.wide_in_u(nullptr);
    WeldFilter filter;
    filter.translate_uv = false;
    apply(filter, s.scene);

    EXPECT_EQ(tiling_metric(s.mesh).value, 0.0f);
    EXPECT_EQ(tiling_metric(s.mesh).info, "");
    // Welded all the same: 6 corners, 5 distinct coordinates.
    EXPECT_EQ(s.uvs.values, (std::vector{uv(1.0, 0.5), uv(1.2, 0.5), uv(3.2, 0.5), uv(3.5, 0.5), uv(3.9, 0.5)}));
    EXPECT_EQ(corners_of(s.mesh.faces().front(), s.uvs), (std::vector{uv(3.2, 0.5), uv(3.9, 0.5), uv(3.2, 0.5)}));
}

TEST(WeldFilter, SkinnedPositionsAndBillboardCornersKeepTheirPlaces) {
    st::Scene scene;
    st::Mesh& mesh = add_mesh(scene, "soldier");
    auto& positions = measured_scene::add_positions(mesh, {xyz(1, 0, 0), xyz(0, 0, 0), xyz(1, 0, 0)});
    auto& normals = add_channel<st::Vector3Channel>(mesh, st::ChannelType::normal);
    normals.values = {xyz(0, 0, 1), xyz(0, 0, 1), xyz(0, 1, 0)};
    auto& corners = add_channel<st::Vector2Channel>(mesh, st::ChannelType::texture_vertex, 8);
    corners.values = {uv(2.5, 3.5), uv(-1, 1), uv(2.5, 3.5)};
    add_face(mesh, nullptr, {{&positions, 0, 1, 2}, {&normals, 0, 1, 2}, {&corners, 0, 1, 2}});
    mesh.set_skin(std::make_unique<st::Skin>(&mesh, nullptr));

    apply(scene);

    EXPECT_EQ(positions.values, (std::vector{xyz(1, 0, 0), xyz(0, 0, 0), xyz(1, 0, 0)}));
    EXPECT_EQ(corners_of(mesh.faces().front(), positions), positions.values);
    EXPECT_EQ(normals.values, (std::vector{xyz(0, 0, 1), xyz(0, 1, 0)}));
    EXPECT_EQ(corners_of(mesh.faces().front(), normals), (std::vector{xyz(0, 0, 1), xyz(0, 0, 1), xyz(0, 1, 0)}));
    // The corner channel is welded but never moved or counted.
    EXPECT_EQ(corners.values, (std::vector{uv(-1, 1), uv(2.5, 3.5)}));
    EXPECT_EQ(corners_of(mesh.faces().front(), corners), (std::vector{uv(2.5, 3.5), uv(-1, 1), uv(2.5, 3.5)}));
    EXPECT_EQ(tiling_metric(mesh).value, 0.0f);
}

TEST(WeldFilter, BrokenMeshDataEndsTheApplyWithItsCause) {
    // A face indexing past the end of a channel, one without a triplet for a channel,
    // and a channel of a kind that cannot be welded.
    {
        st::Scene scene;
        st::Mesh& mesh = add_mesh(scene, "crate");
        auto& positions = measured_scene::add_positions(mesh, {xyz(0, 0, 0), xyz(0, 0, 0)});
        add_face(mesh, nullptr, {{&positions, 0, 1, 2}});
        WeldFilter filter;
        EXPECT_EQ(apply_error(filter, scene), "A face of mesh crate indexes past the end of a data channel");
        EXPECT_EQ(positions.values.size(), 2u);
    }
    {
        TextureScene s;
        s.wide_in_u(nullptr);
        auto& normals = add_channel<st::Vector3Channel>(s.mesh, st::ChannelType::normal);
        normals.values = {xyz(0, 0, 1)};
        WeldFilter filter;
        EXPECT_EQ(apply_error(filter, s.scene), "Failure finding index triplet for datachannel ");
        EXPECT_EQ(normals.values.size(), 1u);
    }
    {
        st::Scene scene;
        st::Mesh& mesh = add_mesh(scene, "crate");
        measured_scene::add_unique_vertices(mesh, 3);
        WeldFilter filter;
        EXPECT_EQ(apply_error(filter, scene), "Encountered unknown datachannel type when applying weldfilter");
    }
}

TEST(WeldFilter, ConfigurationReadsEachSettingAndRefusesTolerancesThatOrderNothing) {
    const auto configured = [](const std::string& children) {
        auto filter = std::make_unique<WeldFilter>();
        filter->configure(parse("<config>" + children + "</config>")->root());
        return filter;
    };
    const struct {
        const char* value;
        float tolerance;
    } cases[] = {{"0.5", 0.5f}, {"2e-3", 0.002f}, {"abc", 0.0f}, {"-1", 0.0f},
                 {"nan", 0.0f}, {"inf", 0.0f},    {"-inf", 0.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(configured(std::string("<normal_tolerance value=\"") + c.value + "\"/>")->normal_tolerance, c.tolerance)
            << c.value;

    const auto later = configured(R"(<uv_tolerance value="0.1"/><uv_tolerance value="0.2"/><uv_tolerance/>
        <translate_uv value="TRUE"/><Position_tolerance value="3"/><alpha_tolerance value="0.25"/>)");
    EXPECT_EQ(later->uv_tolerance, 0.2f);
    EXPECT_FALSE(later->translate_uv);
    EXPECT_EQ(later->position_tolerance, 0.00001f);
    EXPECT_EQ(later->alpha_tolerance, 0.25f);
    EXPECT_EQ(later->description(), "Welds vertices. Weld tolerances: pos: 1e-05, uv: 0.2, normal: 1e-05, "
                                   "binormal: 1e-05, tangent: 1e-05, color: 1e-05, alpha: 0.25, illumination: 1e-05");
    EXPECT_EQ(WeldFilter().description(),
              "Welds vertices. UV channels are translated and exploded before weld. Weld tolerances: pos: 1e-05, "
              "uv: 0.00024, normal: 1e-05, binormal: 1e-05, tangent: 1e-05, color: 1e-05, alpha: 1e-05, "
              "illumination: 1e-05");

    // A tolerance of not-a-number would have made every position one.
    st::Scene scene;
    st::Mesh& mesh = add_mesh(scene, "crate");
    auto& positions = measured_scene::add_positions(mesh, {xyz(0, 0, 0), xyz(5, 0, 0), xyz(0, 7, 0)});
    add_face(mesh, nullptr, {{&positions, 0, 1, 2}});
    apply(*configured(R"(<position_tolerance value="nan"/>)"), scene);
    EXPECT_EQ(positions.values.size(), 3u);
}

TEST(WeldFilter, TheBuiltInChainWeldsWithItsOwnSettings) {
    SceneFilterChain chain;
    chain.configure(parse(builtin_filter_configuration())->root());
    const WeldFilter* weld = nullptr;
    for (const auto& filter : chain.filters())
        if (auto* found = dynamic_cast<const WeldFilter*>(filter.get())) weld = found;
    ASSERT_NE(weld, nullptr);
    EXPECT_EQ(weld->name(), "Weld Filter");
    EXPECT_TRUE(weld->translate_uv);
    EXPECT_EQ(weld->uv_tolerance, 0.00001f);
    EXPECT_EQ(weld->illumination_tolerance, 0.00001f);
}

}  // namespace
