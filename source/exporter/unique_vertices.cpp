#include "ostrelx/exporter/unique_vertices.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "ostrelx/exporter/bonesets.h"
#include "ostrelx/scene/math.h"

namespace st {

namespace {

// Materials order by creation, no material first, as faces order.
std::int64_t material_rank(const Material* material) { return material ? std::int64_t{material->id()} : -1; }

double dot(const Vector<3>& a, const Vector<3>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Two frames keep two corners apart unless both tangents and both binormals lie
// within 60 degrees of each other; a not-a-number frame keeps apart from every other.
bool frames_disagree(const Vector<3>& tangent_a, const Vector<3>& binormal_a, const Vector<3>& tangent_b,
                     const Vector<3>& binormal_b) {
    return !(dot(tangent_a, tangent_b) >= 0.5 && dot(binormal_a, binormal_b) >= 0.5);
}

Vector<3> normalized(const Vector<3>& v) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {{v[0] / length, v[1] / length, v[2] / length}};
}

bool qualifies(ChannelType type) {
    return type == ChannelType::vertex || type == ChannelType::texture_vertex || type == ChannelType::normal ||
           type == ChannelType::color || type == ChannelType::alpha;
}

[[noreturn]] void throw_channel_count_differs() {
    throw MessageException("The number of channels differed when comparing two unique vertices");
}

[[noreturn]] void throw_channel_differs(std::size_t entry) {
    throw MessageException("Different channel for index " + to_string(static_cast<double>(entry)) +
                           " when comparing two unique vertices");
}

}  // namespace

const ChannelIndex* UniqueVertex::entry_of_type(ChannelType type) const {
    for (const auto& entry : entries)
        if (entry.channel->type() == type) return &entry;
    return nullptr;
}

bool UniqueVertex::operator<(const UniqueVertex& other) const {
    if (entries.size() != other.entries.size()) throw_channel_count_differs();
    const ChannelIndex* first_vertex = entry_of_type(ChannelType::vertex);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const ChannelIndex& mine = entries[k];
        const ChannelIndex& theirs = other.entries[k];
        if (mine.channel != theirs.channel) throw_channel_differs(k);
        if (mine.channel->type() == ChannelType::normal) continue;
        if (mine.index != theirs.index) return mine.index < theirs.index;
        if (&mine != first_vertex) continue;
        const ChannelIndex* my_normal = entry_of_type(ChannelType::normal);
        const ChannelIndex* their_normal = other.entry_of_type(ChannelType::normal);
        if (my_normal && their_normal && my_normal->index != their_normal->index)
            return my_normal->index < their_normal->index;
        if (has_tangent_space && other.has_tangent_space &&
            frames_disagree(tangent, binormal, other.tangent, other.binormal))
            return sequence < other.sequence;
    }
    if (bone_indices.size() != other.bone_indices.size()) return bone_indices.size() < other.bone_indices.size();
    if (bone_indices != other.bone_indices) return bone_indices < other.bone_indices;
    return material_rank(material) < material_rank(other.material);
}

std::ostream& operator<<(std::ostream& out, const UniqueVertex& vertex) {
    out << "unique vertex (";
    for (std::size_t k = 0; k < vertex.entries.size(); ++k) out << (k ? ", " : "") << vertex.entries[k].index;
    return out << "), smoothing group " << vertex.smoothing_group << ", material "
               << (vertex.material ? vertex.material->name : std::string("<none>"));
}

template <>
void DataChannelImpl<UniqueVertex>::print(std::ostream& out) const {
    out << std::endl << "DataChannel of type " << label() << ", contains " << values.size() << " elements" << std::endl;
    // As every channel's print: later numbers on the stream print with ten digits.
    out.precision(10);
    for (const UniqueVertex& value : values) out << "\t" << value << std::endl;
}

TangentFrame face_tangent_frame(const Vector<3> (&positions)[3], const Vector<2> (&uvs)[3]) {
    // Single precision throughout, as the engine computes its own frames.
    float p[3][3], u[3], v[3];
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 3; ++i) p[c][i] = static_cast<float>(positions[c][static_cast<std::size_t>(i)]);
        u[c] = static_cast<float>(uvs[c][0]);
        v[c] = static_cast<float>(uvs[c][1]);
    }
    float e1[3], e2[3];
    for (int i = 0; i < 3; ++i) {
        e1[i] = p[1][i] - p[0][i];
        e2[i] = p[2][i] - p[0][i];
    }
    const float du1 = u[1] - u[0], dv1 = v[1] - v[0], du2 = u[2] - u[0], dv2 = v[2] - v[0];
    const float det = du1 * dv2 - du2 * dv1;
    float t[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    if (det != 0.0f) {
        const float r = 1.0f / det;
        for (int i = 0; i < 3; ++i) {
            t[i] = (e1[i] * dv2 - e2[i] * dv1) * r;
            b[i] = (e2[i] * du1 - e1[i] * du2) * r;
        }
    } else {
        // The coordinates span no area: each vector follows the one edge that moves it.
        const auto along = [&](float (&out)[3], float d1, float d2) {
            for (int i = 0; i < 3; ++i) {
                if (d1 != 0.0f)
                    out[i] = e1[i] / d1;
                else if (d2 != 0.0f)
                    out[i] = e2[i] / d2;
            }
        };
        along(b, du1, du2);
        along(t, dv1, dv2);
    }
    return {normalized({{t[0], t[1], t[2]}}), normalized({{b[0], b[1], b[2]}})};
}

Vector2Channel* tangent_source(const Mesh& mesh) {
    DataChannel* chosen = nullptr;
    for (const auto& channel : mesh.data_channels()) {
        if (channel->type() != ChannelType::texture_vertex) continue;
        if ((!chosen && channel->number == 1) || channel->number == 2) chosen = channel.get();
    }
    return dynamic_cast<Vector2Channel*>(chosen);
}

namespace {

Vector3Channel& position_channel(const Mesh& mesh) {
    // make_mesh_unique checks that the channel exists before any step runs.
    return *dynamic_cast<Vector3Channel*>(mesh.find_channel(ChannelType::vertex));
}

}  // namespace

void renumber_positions(Mesh& mesh) {
    Vector3Channel& positions = position_channel(mesh);
    const std::size_t count = positions.values.size();
    constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> new_index(count, unset);
    std::vector<Vector<3>> new_values;
    new_values.reserve(count);
    const auto renumber = [&](std::uint32_t old_index) {
        if (new_index[old_index] == unset) {
            new_index[old_index] = static_cast<std::uint32_t>(new_values.size());
            new_values.push_back(positions.values[old_index]);
        }
        return new_index[old_index];
    };
    for (Face& face : mesh.faces())
        for (std::uint32_t& index : face.triplet(&positions).index) index = renumber(index);
    for (std::uint32_t old_index = 0; old_index < count; ++old_index) renumber(old_index);

    if (Skin* skin = mesh.skin()) {
        const std::size_t influences = skin->influences;
        std::vector<BoneWeight> weights(skin->weights.size());
        for (std::size_t old_index = 0; old_index < count; ++old_index)
            for (std::size_t j = 0; j < influences; ++j)
                weights[new_index[old_index] * influences + j] = skin->weights[old_index * influences + j];
        skin->weights = std::move(weights);
    }
    positions.values = std::move(new_values);
}

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// The channels a face's corners are told apart by, in the order of its triplets, and
// where the first position and the first normal sit among them. Every face of a mesh
// must have the same: two corners that index different channels cannot be compared.
struct CornerLayout {
    std::vector<DataChannel*> channels;
    std::size_t first_vertex = 0;
    std::size_t first_normal = none;

    // Words of a corner's key that come before the tangent check: the indices up to the
    // first position and then the first normal. The rest follow it.
    std::size_t prefix_words = 0;
    std::size_t words = 0;
};

void qualifying_triplets(const Face& face, std::vector<const IndexTriplet*>& out) {
    out.clear();
    for (const auto& triplet : face.triplets)
        if (qualifies(triplet.channel->type())) out.push_back(&triplet);
}

CornerLayout layout_of(const std::vector<const IndexTriplet*>& triplets, std::size_t influences) {
    CornerLayout layout;
    layout.first_vertex = none;
    for (std::size_t k = 0; k < triplets.size(); ++k) {
        const ChannelType type = triplets[k]->channel->type();
        layout.channels.push_back(triplets[k]->channel);
        if (type == ChannelType::vertex && layout.first_vertex == none) layout.first_vertex = k;
        if (type == ChannelType::normal && layout.first_normal == none) layout.first_normal = k;
    }
    std::size_t before = 0, after = 0;
    for (std::size_t k = 0; k < triplets.size(); ++k) {
        if (k == layout.first_normal || triplets[k]->channel->type() == ChannelType::normal) continue;
        (k <= layout.first_vertex ? before : after) += 1;
    }
    layout.prefix_words = before + (layout.first_normal != none ? 1 : 0);
    layout.words = layout.prefix_words + after + influences + 1;
    return layout;
}

void check_layout(const CornerLayout& layout, const std::vector<const IndexTriplet*>& triplets) {
    if (triplets.size() != layout.channels.size()) throw_channel_count_differs();
    for (std::size_t k = 0; k < triplets.size(); ++k)
        if (triplets[k]->channel != layout.channels[k]) throw_channel_differs(k);
}

// A corner's key as words that compare as the unique vertices do: unsigned indices,
// bone positions with the sign bit flipped, the material's place in creation order.
void corner_key(const CornerLayout& layout, const std::vector<const IndexTriplet*>& triplets, int corner,
                std::uint32_t material_slot, const std::int32_t* bones, std::size_t influences,
                std::uint32_t* key) {
    std::size_t prefix = 0, suffix = layout.prefix_words;
    for (std::size_t k = 0; k < triplets.size(); ++k) {
        if (triplets[k]->channel->type() == ChannelType::normal) continue;
        const std::uint32_t index = triplets[k]->index[corner];
        if (k < layout.first_vertex) {
            key[prefix++] = index;
        } else if (k == layout.first_vertex) {
            key[prefix++] = index;
            if (layout.first_normal != none) key[prefix++] = triplets[layout.first_normal]->index[corner];
        } else {
            key[suffix++] = index;
        }
    }
    for (std::size_t j = 0; j < influences; ++j) key[suffix++] = static_cast<std::uint32_t>(bones[j]) ^ 0x80000000u;
    key[suffix] = material_slot;
}

// Keys are a handful of words: a plain loop compares them faster than a call to memcmp.
bool same_words(const std::uint32_t* a, const std::uint32_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

std::uint64_t hash_words(const std::uint32_t* words, std::size_t count) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < count; ++i) {
        h = (h ^ words[i]) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    return h;
}

// What a unique vertex keeps of the face it was first met in.
struct FaceTraits {
    std::uint32_t smoothing_group = 0;
    std::uint32_t boneset = 0;
    Material* material = nullptr;
};

// One corner on its way into the table: its key, every entry index, its face's frame.
struct CornerInput {
    const std::uint32_t* key;
    std::uint64_t hash;
    const std::uint32_t* entries;
    const TangentFrame* frame;
    bool frame_usable;
    const FaceTraits* face;
};

// The unique vertices of one mesh while they are being found, in the order they were
// met: their keys, entry indices, frames and face traits, and a hash table over the keys.
class UniqueCorners {
public:
    // Room for every corner to be a vertex of its own is reserved, not touched.
    UniqueCorners(std::size_t words, std::size_t entries, std::size_t corner_count, bool has_frames)
        : words_(words), entries_(entries), has_frames_(has_frames),
          slots_(std::bit_ceil(std::max<std::size_t>(16, corner_count + corner_count / 4)), Slot{none, 0}),
          keys_(std::make_unique_for_overwrite<std::uint32_t[]>(corner_count * words)),
          entry_indices_(std::make_unique_for_overwrite<std::uint32_t[]>(corner_count * entries)) {
        if (has_frames) frames_.reserve(corner_count);
        faces_.reserve(corner_count);
        next_in_class_.reserve(corner_count);
    }

    // Asks the memory for a corner's first slot ahead of its lookup.
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

    // The index of the unique vertex this corner joins, made new when none matches.
    std::uint32_t find_or_add(const CornerInput& corner) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = corner.hash & mask;
        for (std::size_t probe = 1;; slot = (slot + probe++) & mask) {
            const std::uint32_t head = slots_[slot].vertex;
            if (head == none) break;
            if (slots_[slot].tag != tag_of(corner.hash) || !same_words(corner.key, key_of(head), words_)) continue;
            // Corners with one key differ only by their frames: join the first
            // vertex whose frame agrees, else start one more.
            std::uint32_t last = head;
            for (std::uint32_t u = head; u != none; u = next_in_class_[u]) {
                if (!has_frames_ || (corner.frame_usable && !frames_disagree(corner.frame->tangent, corner.frame->binormal,
                                                                             frames_[u].tangent, frames_[u].binormal)))
                    return u;
                last = u;
            }
            const std::uint32_t added = add(corner);
            // A frame that agrees with none can never be joined, so it is not kept to compare.
            if (corner.frame_usable) next_in_class_[last] = added;
            return added;
        }
        const std::uint32_t added = add(corner);
        slots_[slot] = {added, tag_of(corner.hash)};
        return added;
    }

    std::size_t size() const { return faces_.size(); }
    const std::uint32_t* key_of(std::uint32_t u) const { return keys_.get() + std::size_t{u} * words_; }
    const std::uint32_t* entries_of(std::uint32_t u) const { return entry_indices_.get() + std::size_t{u} * entries_; }
    const TangentFrame& frame_of(std::uint32_t u) const { return frames_[u]; }
    const FaceTraits& face_of(std::uint32_t u) const { return faces_[u]; }

private:
    std::uint32_t add(const CornerInput& corner) {
        const auto u = static_cast<std::uint32_t>(faces_.size());
        std::copy_n(corner.key, words_, keys_.get() + std::size_t{u} * words_);
        std::copy_n(corner.entries, entries_, entry_indices_.get() + std::size_t{u} * entries_);
        if (has_frames_) frames_.push_back(*corner.frame);
        faces_.push_back(*corner.face);
        next_in_class_.push_back(none);
        return u;
    }

    std::size_t words_;
    std::size_t entries_;
    bool has_frames_;
    // A slot keeps the high half of its key's hash beside the vertex, so a probe that
    // meets another key mostly moves on without reading that key from memory.
    struct Slot {
        std::uint32_t vertex;
        std::uint32_t tag;
    };
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    std::vector<Slot> slots_;
    // Keys and entry indices of every vertex, `words_` and `entries_` apiece: sized for
    // every corner up front and written as vertices are added, so adding one is a copy.
    std::unique_ptr<std::uint32_t[]> keys_;
    std::unique_ptr<std::uint32_t[]> entry_indices_;
    std::vector<TangentFrame> frames_;
    std::vector<FaceTraits> faces_;
    std::vector<std::uint32_t> next_in_class_;
};

// Stable sort of `order` by key words [first, last), least significant first, 16 bits
// a pass; passes over a digit that every key shares are skipped. Indices are mostly
// below 65536, so a digit that is zero in every key is found first, from one sweep
// over the keys in memory order, without counting it.
void radix_sort_by_words(std::vector<std::uint32_t>& order, const UniqueCorners& corners, std::size_t first,
                         std::size_t last) {
    std::vector<std::uint32_t> buffer(order.size());
    std::vector<std::uint32_t> counts(65537);
    for (std::size_t word = last; word-- > first;) {
        std::uint32_t bits_in_any_key = 0;
        for (std::size_t u = 0; u < corners.size(); ++u)
            bits_in_any_key |= corners.key_of(static_cast<std::uint32_t>(u))[word];
        for (int shift : {0, 16}) {
            if (((bits_in_any_key >> shift) & 0xFFFF) == 0) continue;
            std::fill(counts.begin(), counts.end(), 0);
            for (std::uint32_t u : order) ++counts[((corners.key_of(u)[word] >> shift) & 0xFFFF) + 1];
            if (std::any_of(counts.begin(), counts.end(), [&](std::uint32_t c) { return c == order.size(); }))
                continue;
            for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
            for (std::uint32_t u : order) buffer[counts[(corners.key_of(u)[word] >> shift) & 0xFFFF]++] = u;
            order.swap(buffer);
        }
    }
}

// A merge sort that stays in bounds and ends whatever the comparison answers: corners
// at one position compare by frame and by key in turn, which need not be transitive.
template <typename Less>
void merge_sort(std::uint32_t* first, std::size_t count, std::vector<std::uint32_t>& buffer, Less less) {
    buffer.resize(count);
    for (std::size_t width = 1; width < count; width *= 2) {
        for (std::size_t begin = 0; begin < count; begin += 2 * width) {
            const std::size_t middle = std::min(begin + width, count), end = std::min(begin + 2 * width, count);
            std::size_t a = begin, b = middle, out = begin;
            while (a < middle && b < end) buffer[out++] = less(first[b], first[a]) ? first[b++] : first[a++];
            while (a < middle) buffer[out++] = first[a++];
            while (b < end) buffer[out++] = first[b++];
        }
        std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count), first);
    }
}

// The unique vertices in the order of UniqueVertex::operator<: by the key's words up
// to the tangent check, then, among corners at one position, by frame where two
// frames disagree (the one met first is less) and by the rest of the key elsewhere.
std::vector<std::uint32_t> sorted_order(const UniqueCorners& corners, const CornerLayout& layout, bool has_frames) {
    std::vector<std::uint32_t> order(corners.size());
    for (std::size_t u = 0; u < order.size(); ++u) order[u] = static_cast<std::uint32_t>(u);
    radix_sort_by_words(order, corners, 0, layout.prefix_words);
    const auto same_prefix = [&](std::uint32_t a, std::uint32_t b) {
        return same_words(corners.key_of(a), corners.key_of(b), layout.prefix_words);
    };
    const auto less_at_one_position = [&](std::uint32_t a, std::uint32_t b) {
        if (has_frames) {
            const TangentFrame &fa = corners.frame_of(a), &fb = corners.frame_of(b);
            if (frames_disagree(fa.tangent, fa.binormal, fb.tangent, fb.binormal)) return a < b;
        }
        return std::lexicographical_compare(corners.key_of(a) + layout.prefix_words, corners.key_of(a) + layout.words,
                                            corners.key_of(b) + layout.prefix_words, corners.key_of(b) + layout.words);
    };
    std::vector<std::uint32_t> buffer;
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        while (end < order.size() && same_prefix(order[begin], order[end])) ++end;
        if (end - begin > 1) merge_sort(order.data() + begin, end - begin, buffer, less_at_one_position);
        begin = end;
    }
    return order;
}

// Each distinct face material's place in creation order (no material first).
std::unordered_map<const Material*, std::uint32_t> material_slots(const std::vector<Face>& faces) {
    std::vector<const Material*> materials;
    const Material* last = nullptr;
    bool any = false;
    for (const Face& face : faces)
        if (!any || face.material != last) {
            materials.push_back(face.material);
            last = face.material;
            any = true;
        }
    std::sort(materials.begin(), materials.end(),
              [](const Material* a, const Material* b) { return material_rank(a) < material_rank(b); });
    materials.erase(std::unique(materials.begin(), materials.end()), materials.end());
    std::unordered_map<const Material*, std::uint32_t> slots;
    for (std::size_t i = 0; i < materials.size(); ++i) slots.emplace(materials[i], static_cast<std::uint32_t>(i));
    return slots;
}

// The positions of a corner's bones in its face's boneset, one per influence slot.
class BonePositions {
public:
    explicit BonePositions(const Skin* skin)
        : skin_(skin), bone_of_weight_(skin ? skin->weights.size() : 0, -1) {}

    void of_corner(std::uint32_t position, const Face& face, std::int32_t* out) {
        const std::size_t influences = skin_->influences;
        if ((std::size_t{position} + 1) * influences > skin_->weights.size())
            throw MessageException("Skin weights do not cover vertex " + std::to_string(position) + " of the mesh");
        for (std::size_t j = 0; j < influences; ++j) {
            const std::size_t weight = std::size_t{position} * influences + j;
            if (bone_of_weight_[weight] < 0) bone_of_weight_[weight] = skin_->bone_index_of(skin_->weights[weight].bone);
            out[j] = static_cast<std::int32_t>(
                skin_->index_in_boneset(face.boneset(), static_cast<std::int32_t>(bone_of_weight_[weight])));
        }
    }

private:
    const Skin* skin_;
    // Bone indices looked up once per weight entry.
    std::vector<std::int64_t> bone_of_weight_;
};

// Fills a vertex made in place at the end of the channel, so none is moved there.
void fill_unique_vertex(UniqueVertex& vertex, const UniqueCorners& corners, std::uint32_t u, const CornerLayout& layout,
                        const Skin* skin, bool has_frames) {
    const FaceTraits& face = corners.face_of(u);
    vertex.smoothing_group = face.smoothing_group;
    vertex.material = face.material;
    vertex.sequence = u;
    if (has_frames) {
        vertex.has_tangent_space = 1;
        vertex.tangent = corners.frame_of(u).tangent;
        vertex.binormal = corners.frame_of(u).binormal;
    }
    const std::uint32_t* indices = corners.entries_of(u);
    vertex.entries.reserve(layout.channels.size());
    for (std::size_t k = 0; k < layout.channels.size(); ++k) vertex.entries.push_back({layout.channels[k], indices[k]});
    if (skin) {
        vertex.boneset = face.boneset;
        const std::uint32_t* bones = corners.key_of(u) + layout.words - 1 - skin->influences;
        for (std::size_t j = 0; j < skin->influences; ++j)
            vertex.bone_indices.push_back(static_cast<std::int32_t>(bones[j] ^ 0x80000000u));
    }
}

std::size_t place_in_layout(const CornerLayout& layout, const DataChannel* channel) {
    return static_cast<std::size_t>(std::find(layout.channels.begin(), layout.channels.end(), channel) -
                                    layout.channels.begin());
}

}  // namespace

UniqueVertexChannel& build_unique_vertices(Mesh& mesh) {
    auto owned = std::make_unique<UniqueVertexChannel>(ChannelType::unique_vertex);
    UniqueVertexChannel& channel = *owned;
    const Vector3Channel& positions = position_channel(mesh);
    const Vector2Channel* uvs = tangent_source(mesh);
    const bool has_frames = uvs != nullptr;
    const Skin* skin = mesh.skin();
    const std::size_t influences = skin ? skin->influences : 0;
    auto& faces = mesh.faces();

    std::vector<const IndexTriplet*> triplets;
    CornerLayout layout;
    if (!faces.empty()) {
        qualifying_triplets(faces.front(), triplets);
        layout = layout_of(triplets, influences);
    }
    const std::size_t entry_count = layout.channels.size();
    // Every face has the layout's channels (checked below), and the first triplet of a
    // channel is the one the frame is taken from.
    const std::size_t positions_at = place_in_layout(layout, &positions);
    const std::size_t uvs_at = place_in_layout(layout, uvs);
    const auto materials = material_slots(faces);
    UniqueCorners corners(layout.words, entry_count, 3 * faces.size(), has_frames);
    BonePositions bone_positions(skin);
    std::vector<std::uint32_t> corner_vertex;
    corner_vertex.reserve(3 * faces.size());
    std::vector<std::int32_t> bones(influences);
    // Faces come ordered by material, so the slot is looked up once per run.
    const Material* slot_material = nullptr;
    std::uint32_t material_slot = none;

    // Faces go in chunks: first every corner's key is made, then the corners are looked
    // up with the table slot of a corner a few ahead already on its way from memory.
    constexpr std::size_t chunk_faces = 512;
    std::vector<std::uint32_t> keys(3 * chunk_faces * layout.words), entries(3 * chunk_faces * entry_count);
    std::vector<TangentFrame> frames(chunk_faces);
    std::vector<FaceTraits> traits(chunk_faces);
    std::vector<CornerInput> inputs;
    inputs.reserve(3 * chunk_faces);
    for (auto face_at = faces.begin(); face_at != faces.end();) {
        inputs.clear();
        for (std::size_t f = 0; f < chunk_faces && face_at != faces.end(); ++f, ++face_at) {
            const Face& face = *face_at;
            qualifying_triplets(face, triplets);
            check_layout(layout, triplets);
            bool frame_usable = true;
            if (has_frames) {
                const auto& p = triplets[positions_at]->index;
                const auto& t = triplets[uvs_at]->index;
                const TangentFrame frame =
                    face_tangent_frame({positions.values[p[0]], positions.values[p[1]], positions.values[p[2]]},
                                       {uvs->values[t[0]], uvs->values[t[1]], uvs->values[t[2]]});
                frames[f] = {normalized(frame.tangent), normalized(frame.binormal)};
                for (std::size_t i = 0; i < 3; ++i)
                    if (std::isnan(frames[f].tangent[i]) || std::isnan(frames[f].binormal[i])) frame_usable = false;
            }
            if (face.material != slot_material || material_slot == none) {
                material_slot = materials.at(face.material);
                slot_material = face.material;
            }
            traits[f] = {face.smoothing_group, face.boneset(), face.material};
            for (int corner = 0; corner < 3; ++corner) {
                const std::size_t at = 3 * f + static_cast<std::size_t>(corner);
                if (skin) bone_positions.of_corner(triplets[layout.first_vertex]->index[corner], face, bones.data());
                std::uint32_t* key = keys.data() + at * layout.words;
                corner_key(layout, triplets, corner, material_slot, bones.data(), influences, key);
                std::uint32_t* indices = entries.data() + at * entry_count;
                for (std::size_t k = 0; k < entry_count; ++k) indices[k] = triplets[k]->index[corner];
                inputs.push_back({key, hash_words(key, layout.words), indices, &frames[f], frame_usable, &traits[f]});
            }
        }
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (i + ahead < inputs.size()) corners.prefetch(inputs[i + ahead].hash);
            corner_vertex.push_back(corners.find_or_add(inputs[i]));
        }
    }

    const std::vector<std::uint32_t> order = sorted_order(corners, layout, has_frames);
    std::vector<std::uint32_t> final_index(order.size());
    channel.values.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        final_index[order[i]] = static_cast<std::uint32_t>(i);
        fill_unique_vertex(channel.values.emplace_back(), corners, order[i], layout, skin, has_frames);
    }
    std::size_t at = 0;
    for (Face& face : faces) {
        IndexTriplet triplet;
        triplet.channel = &channel;
        for (auto& index : triplet.index) index = final_index[corner_vertex[at++]];
        face.triplets.push_back(triplet);
    }
    mesh.add_data_channel(std::move(owned));
    return channel;
}

namespace {

std::string mesh_message(const std::string& mesh_name, const std::string& text) {
    return "Mesh " + mesh_name + ": " + text;
}

// Every element a face names in a channel the conversion reads must exist.
void check_indices(const Mesh& mesh, const DataChannel& channel, const std::string& mesh_name) {
    const std::uint32_t size = channel.size();
    for (const Face& face : mesh.faces())
        for (std::uint32_t index : face.triplet(&channel).index)
            if (index >= size)
                throw MessageException(mesh_message(mesh_name, std::string("a face refers to element ") +
                                                                   std::to_string(index) + " of its " +
                                                                   channel.label() + " channel, which holds " +
                                                                   std::to_string(size)));
}

void check_mesh(const Mesh& mesh, const std::string& mesh_name) {
    const auto* positions = dynamic_cast<const Vector3Channel*>(mesh.find_channel(ChannelType::vertex));
    if (!positions) throw MessageException(mesh_message(mesh_name, "it has no vertex channel"));
    check_indices(mesh, *positions, mesh_name);
    if (const Vector2Channel* uvs = tangent_source(mesh)) check_indices(mesh, *uvs, mesh_name);
    if (const Skin* skin = mesh.skin();
        skin && skin->weights.size() < positions->values.size() * std::size_t{skin->influences})
        throw MessageException(mesh_message(mesh_name, "its skin weights do not cover every vertex"));
}

}  // namespace

void make_mesh_unique(Mesh& mesh, std::uint32_t boneset_size, const std::string& mesh_name) {
    check_mesh(mesh, mesh_name);
    ost::init_fast_sqrt_tables();
    // Stable, so that faces that compare equal keep their order; a mesh whose faces are
    // in order already is left as it is.
    if (!std::is_sorted(mesh.faces().begin(), mesh.faces().end()))
        std::stable_sort(mesh.faces().begin(), mesh.faces().end());
    if (mesh.skin()) order_faces_by_bone_locality(mesh);
    renumber_positions(mesh);
    if (mesh.skin()) build_bonesets(mesh, boneset_size);
    build_unique_vertices(mesh);
}

}  // namespace st
