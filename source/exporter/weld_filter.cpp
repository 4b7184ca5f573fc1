#include "ostrelx/exporter/weld_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ostrelx/exporter/billboard_filter.h"
#include "ostrelx/exporter/group_tree.h"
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
    // The first component on which the two lie apart decides. Worked out from the
    // last component to the first without a branch: the searches of the weld make
    // this comparison at every step down the tree, and which component decides is
    // as good as random there.
    bool precedes(const double* a, const double* b, std::size_t components) const {
        bool before = false;
        for (std::size_t i = components; i-- > 0;) {
            const bool lower = b[i] - tolerance > a[i];
            const bool higher = a[i] - tolerance > b[i];
            before = lower | (!higher & before);
        }
        return before;
    }
};

// The components of an element, alike for the three kinds.
double component(double value, std::size_t) { return value; }
template <std::size_t N>
double component(const st::Vector<N>& value, std::size_t i) {
    return value[i];
}
template <typename T>
constexpr std::size_t component_count = 1;
template <std::size_t N>
constexpr std::size_t component_count<st::Vector<N>> = N;

template <typename T>
bool holds_nan(const T& value) {
    for (std::size_t c = 0; c < component_count<T>; ++c)
        if (std::isnan(component(value, c))) return true;
    return false;
}

template <typename T>
bool has_nan(std::span<const T> values) {
    return std::any_of(values.begin(), values.end(), holds_nan<T>);
}

// The elements told apart by their bits: a channel holds each corner's element, so
// most are exact copies of an earlier one, and copies weld alike.
template <typename T>
class DistinctValues {
public:
    explicit DistinctValues(std::span<const T> values) : distinct_of_(values.size()) {
        std::size_t capacity = 16;
        while (capacity < 2 * values.size()) capacity *= 2;
        std::vector<std::uint32_t> slots(capacity, empty);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::size_t slot = hash(values[i]) & (capacity - 1);
            while (slots[slot] != empty && !same_bits(values[first_index_[slots[slot]]], values[i]))
                slot = (slot + 1) & (capacity - 1);
            if (slots[slot] == empty) {
                slots[slot] = static_cast<std::uint32_t>(first_index_.size());
                first_index_.push_back(static_cast<std::uint32_t>(i));
            }
            distinct_of_[i] = slots[slot];
        }
    }

    std::size_t size() const { return first_index_.size(); }
    // The index of the distinct element's first copy.
    std::uint32_t first_index(std::size_t distinct) const { return first_index_[distinct]; }
    // The distinct element that values[i] copies.
    std::uint32_t distinct_of(std::size_t i) const { return distinct_of_[i]; }

private:
    static constexpr std::uint32_t empty = ~std::uint32_t{0};

    static bool same_bits(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }
    static std::uint64_t hash(const T& value) {
        std::uint64_t words[sizeof(T) / sizeof(std::uint64_t)];
        std::memcpy(words, &value, sizeof(T));
        // Elements are often floats widened, with their low bits all zero: every bit is
        // mixed into the low ones that pick the slot.
        std::uint64_t h = 0;
        for (const std::uint64_t word : words) {
            h = (h ^ word) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 33;
        }
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    std::vector<std::uint32_t> first_index_;
    std::vector<std::uint32_t> distinct_of_;
};

// A double's bits as an unsigned key in the double's own order (no NaN comes here): a
// negative value has every bit turned, any other only its sign bit. -0 sorts just
// before +0, which the runs below take as equal anyway.
std::uint64_t ordered_bits(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Puts the items in ascending order of key_of(item), a byte at a time from the least
// significant, and leaves equal keys in no particular order. A byte that every key
// shares costs no pass: elements widened from floats have their low bytes all zero.
// Comparison sorts of a channel's distinct elements were a fifth of its weld, most of
// it in branches that no predictor can guess.
template <typename Item, typename KeyOf>
void radix_sort(std::span<Item> items, KeyOf key_of) {
    struct Keyed {
        std::uint64_t key;
        std::uint32_t item;
    };
    constexpr std::size_t bytes = sizeof(std::uint64_t);
    const auto byte_of = [](std::uint64_t key, std::size_t b) { return (key >> (8 * b)) & 0xFF; };
    std::vector<Keyed> keyed(items.size()), scratch(items.size());
    std::array<std::array<std::uint32_t, 256>, bytes> counts{};
    for (std::size_t i = 0; i < items.size(); ++i) {
        keyed[i] = {key_of(items[i]), static_cast<std::uint32_t>(i)};
        for (std::size_t b = 0; b < bytes; ++b) ++counts[b][byte_of(keyed[i].key, b)];
    }
    for (std::size_t b = 0; b < bytes; ++b) {
        std::array<std::uint32_t, 256>& place = counts[b];
        if (place[byte_of(keyed.front().key, b)] == items.size()) continue;
        std::uint32_t start = 0;
        for (std::uint32_t& slot : place) start += std::exchange(slot, start);
        for (const Keyed& k : keyed) scratch[place[byte_of(k.key, b)]++] = k;
        keyed.swap(scratch);
    }
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (const Keyed& k : keyed) sorted.push_back(items[k.item]);
    std::copy(sorted.begin(), sorted.end(), items.begin());
}

// Where the elements allow it, their groups found by sorting instead of searching.
//
// On one component, sorted values split into runs wherever a value lies more than the
// tolerance above the one before it; ToleranceLess orders any two values of different
// runs by the runs' order. A run whose ends are within the tolerance of each other is a
// band: any two of its values are within the tolerance. Splitting the first component
// into runs, each band on the next component, and so on, gives leaves: sets of
// elements within the tolerance of each other on every component, which ToleranceLess
// orders among themselves and against every other element by the runs they lie in.
// So the ordered map holds its keys in run order, and a search for an element of a
// leaf finds the leaf's key, or the place for it, however its tree is shaped: a leaf
// is one group, kept as its lowest-indexed member. A run that is no band holds near
// elements that chain (a within the tolerance of b, b of c, a not of c); which of
// them share a group follows the map's own searches, so they stay unsettled.
template <typename T>
class Leaves {
public:
    static constexpr std::uint32_t unsettled = ~std::uint32_t{0};

    Leaves(std::span<const T> values, const DistinctValues<T>& distinct, double tolerance)
        : tolerance_(tolerance), leaf_of_(distinct.size(), unsettled) {
        std::vector<Entry> entries;
        entries.reserve(distinct.size());
        for (std::size_t d = 0; d < distinct.size(); ++d)
            entries.push_back({values[distinct.first_index(d)], static_cast<std::uint32_t>(d)});
        if (!entries.empty()) split(entries, 0);
    }

    // Leaves are numbered in the map's order.
    std::uint32_t count() const { return count_; }
    bool all_settled() const { return all_settled_; }
    // The leaf of a distinct element, or `unsettled`.
    std::uint32_t leaf_of(std::size_t distinct) const { return leaf_of_[distinct]; }

private:
    struct Entry {
        T value;
        std::uint32_t distinct;
    };

    // Sorts the entries on the component and splits them into runs.
    void split(std::span<Entry> entries, std::size_t c) {
        if (entries.size() == 1 || c == component_count<T>) {
            for (const Entry& entry : entries) leaf_of_[entry.distinct] = count_;
            ++count_;
            return;
        }
        // Runs of a few elements, the usual case below the first component, sort
        // faster by comparison.
        constexpr std::size_t fewest_for_radix = 256;
        if (entries.size() >= fewest_for_radix)
            radix_sort(entries, [c](const Entry& e) { return ordered_bits(component(e.value, c)); });
        else
            std::sort(entries.begin(), entries.end(),
                      [c](const Entry& a, const Entry& b) { return component(a.value, c) < component(b.value, c); });
        std::size_t run = 0;
        for (std::size_t i = 1; i <= entries.size(); ++i) {
            // The same expression as ToleranceLess, so that rounding agrees with it.
            if (i < entries.size() && !(component(entries[i].value, c) - tolerance_ > component(entries[i - 1].value, c)))
                continue;
            const std::span<Entry> members = entries.subspan(run, i - run);
            if (component(members.back().value, c) - tolerance_ > component(members.front().value, c))
                all_settled_ = false;
            else
                split(members, c + 1);
            run = i;
        }
    }

    double tolerance_;
    std::vector<std::uint32_t> leaf_of_;
    std::uint32_t count_ = 0;
    bool all_settled_ = true;
};

// The ordered map's groups: each element joins the group of the first key that does
// not precede it, when it does not precede that key either; otherwise it starts a
// group of its own. Groups are numbered as they start, and an element is known by its
// group's number until the groups have their places in the sorted result.
//
// Only unsettled elements need the search for their group. An element of a leaf
// whose group has started joins it, and changes nothing in the tree, so it is not
// searched for; the first of a leaf is, since its key goes into the tree where the
// search says, and the tree's shape steers later searches.
//
// A channel holds each corner's element, so an unsettled element is mostly an exact
// copy of one searched for before: that search is kept, and made again from where its
// path last changed. A copy may still land in another group than its first: where
// near elements chain, the tree's growth can turn a later search elsewhere.
template <typename T>
void weld_by_search(std::span<const T> values, const DistinctValues<T>* distinct, const Leaves<T>* leaves,
                    std::vector<std::uint32_t>& remap, std::vector<T>& welded, double tolerance) {
    using Tree = GroupTree<T, ToleranceLess>;
    Tree groups(ToleranceLess{tolerance}, distinct ? distinct->size() : values.size());
    constexpr std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> group_of_leaf(leaves ? leaves->count() : 0, none);
    std::vector<typename Tree::Search> search_of_distinct(distinct ? distinct->size() : 0);
    // Under a tolerance below 0 two elements can each precede the other.
    const bool antisymmetric = tolerance >= 0.0;
    remap.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t leaf = leaves ? leaves->leaf_of(distinct->distinct_of(i)) : Leaves<T>::unsettled;
        if (leaf != Leaves<T>::unsettled && group_of_leaf[leaf] != none) {
            remap[i] = group_of_leaf[leaf];
            continue;
        }
        // The group the search found, or a new one when the element precedes it.
        const auto join_or_start = [&](const typename Tree::Search& search) {
            const std::uint32_t found = search.result;
            if (found != Tree::end && !groups.less()(values[i], groups.key(found))) return found;
            return antisymmetric ? groups.insert_below(search, values[i]) : groups.insert(found, values[i]);
        };
        std::uint32_t node;
        if (distinct) {
            typename Tree::Search& search = search_of_distinct[distinct->distinct_of(i)];
            const std::uint32_t earlier_time = search.time;
            search = groups.search_again(search, values[i]);
            // A search that stands as it was ends as it did, in the group it found: had
            // the element started a group, its key below the path would have changed it.
            node = search.time == earlier_time ? search.result : join_or_start(search);
        } else {
            node = join_or_start(groups.lower_bound(values[i]));
        }
        remap[i] = groups.group(node);
        if (leaf != Leaves<T>::unsettled) group_of_leaf[leaf] = remap[i];
    }

    std::vector<std::uint32_t> place_of_group(groups.size());
    welded.reserve(groups.size());
    groups.for_each([&](const T& key, std::uint32_t group) {
        place_of_group[group] = static_cast<std::uint32_t>(welded.size());
        welded.push_back(key);
    });
    for (std::uint32_t& index : remap) index = place_of_group[index];
}

// Every element settled: the leaves are the groups, in order.
template <typename T>
void weld_by_leaves(std::span<const T> values, const DistinctValues<T>& distinct, const Leaves<T>& leaves,
                    std::vector<std::uint32_t>& remap, std::vector<T>& welded) {
    constexpr std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> first_of_leaf(leaves.count(), none);
    remap.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t leaf = leaves.leaf_of(distinct.distinct_of(i));
        if (first_of_leaf[leaf] == none) first_of_leaf[leaf] = static_cast<std::uint32_t>(i);
        remap[i] = leaf;
    }
    welded.reserve(leaves.count());
    for (const std::uint32_t first : first_of_leaf) welded.push_back(values[first]);
}

// Elements whose components are all numbers (infinities included).
template <typename T>
void weld_numbers(std::vector<T>& values, std::vector<std::uint32_t>& remap, double tolerance) {
    std::vector<T> welded;
    // A tolerance below 0, or one that is not a number, orders nothing: only the map's
    // own searches say what it does.
    if (!(tolerance >= 0.0)) {
        weld_by_search<T>(values, nullptr, nullptr, remap, welded, tolerance);
    } else {
        const DistinctValues<T> distinct(values);
        const Leaves<T> leaves(values, distinct, tolerance);
        if (leaves.all_settled())
            weld_by_leaves<T>(values, distinct, leaves, remap, welded);
        else
            weld_by_search<T>(values, &distinct, &leaves, remap, welded, tolerance);
    }
    values = std::move(welded);
}

// A component that is not a number lies within the tolerance of anything, so under
// the ordering such an element would join the group of whatever its search met, and
// a sound element could join its group: a vertex next to a broken one would vanish
// into it. Elements holding a component that is not a number therefore stay out of
// the groups: they come after them, exact copies sharing one element, in the order
// each first appears. The other elements weld as if those were not there.
template <typename T>
void weld_keeping_nan_apart(std::vector<T>& values, std::vector<std::uint32_t>& remap, double tolerance) {
    std::vector<T> numbers, not_numbers;
    // Each element's kind, and its position among the elements of that kind.
    std::vector<bool> apart(values.size());
    std::vector<std::uint32_t> position(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        apart[i] = holds_nan(values[i]);
        std::vector<T>& kind = apart[i] ? not_numbers : numbers;
        position[i] = static_cast<std::uint32_t>(kind.size());
        kind.push_back(values[i]);
    }
    std::vector<std::uint32_t> number_remap;
    weld_numbers(numbers, number_remap, tolerance);
    const DistinctValues<T> copies(not_numbers);
    const auto first_apart = static_cast<std::uint32_t>(numbers.size());
    remap.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        remap[i] = apart[i] ? first_apart + copies.distinct_of(position[i]) : number_remap[position[i]];
    for (std::size_t d = 0; d < copies.size(); ++d) numbers.push_back(not_numbers[copies.first_index(d)]);
    values = std::move(numbers);
}

template <typename T>
void weld_values(std::vector<T>& values, std::vector<std::uint32_t>& remap, double tolerance) {
    if (has_nan<T>(values))
        weld_keeping_nan_apart(values, remap, tolerance);
    else
        weld_numbers(values, remap, tolerance);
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
