#include "ostrelx/exporter/vertex_cache_order.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace {

using TriangleId = std::uint32_t;
using VertexId = std::uint32_t;

// The triangle's corners as dense vertex numbers 0 .. count - 1, so that the walk
// can keep its per-vertex state in plain arrays.
struct DenseCorners {
    std::vector<VertexId> corners;
    VertexId vertex_count = 0;
};

template <typename Index>
DenseCorners dense_corners(std::span<const Index> indices) {
    DenseCorners dense;
    dense.corners.resize(indices.size());
    if (indices.empty()) return dense;
    const auto [low, high] = std::minmax_element(indices.begin(), indices.end());
    const std::uint64_t span_of_values = static_cast<std::uint64_t>(*high) - *low + 1;
    // A range of values not much wider than the list: number vertices by their offset
    // from the lowest. A sparse one (a few far-apart values): by rank.
    if (span_of_values <= 4 * static_cast<std::uint64_t>(indices.size()) + 1024) {
        for (std::size_t i = 0; i < indices.size(); ++i) dense.corners[i] = static_cast<VertexId>(indices[i] - *low);
        dense.vertex_count = static_cast<VertexId>(span_of_values);
        return dense;
    }
    std::vector<Index> values(indices.begin(), indices.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (std::size_t i = 0; i < indices.size(); ++i)
        dense.corners[i] =
            static_cast<VertexId>(std::lower_bound(values.begin(), values.end(), indices[i]) - values.begin());
    dense.vertex_count = static_cast<VertexId>(values.size());
    return dense;
}

// For every vertex, the triangles that use it, once per corner (a triangle that
// repeats a vertex is listed twice): compressed rows.
struct Adjacency {
    std::vector<std::uint32_t> first;  // vertex_count + 1 offsets into `triangles`
    std::vector<TriangleId> triangles;

    Adjacency(const std::vector<VertexId>& corners, VertexId vertex_count)
        : first(static_cast<std::size_t>(vertex_count) + 1, 0), triangles(corners.size()) {
        for (VertexId v : corners) ++first[v + 1];
        for (std::size_t v = 0; v < vertex_count; ++v) first[v + 1] += first[v];
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (std::size_t corner = 0; corner < corners.size(); ++corner)
            triangles[next[corners[corner]]++] = static_cast<TriangleId>(corner / 3);
    }

    std::size_t largest_valence() const {
        std::uint32_t largest = 0;
        for (std::size_t v = 0; v + 1 < first.size(); ++v) largest = std::max(largest, first[v + 1] - first[v]);
        return largest;
    }

    std::span<const TriangleId> of(VertexId v) const {
        return {triangles.data() + first[v], triangles.data() + first[v + 1]};
    }
};

// The remaining triangles grouped by how many of their corners are cached (0 to 3).
// Groups are unordered; each triangle knows its place in its group, so moving it
// between groups takes constant time. Keeping the triangles with no cached corner in
// a group of their own spares the walk a branch at every change that the processor
// mispredicts on irregular meshes: every change is one removal and one addition. A
// triangle also knows whether it has been taken, which the walk asks at every
// neighbour: one read instead of two.
class ScoreGroups {
public:
    // The groups of cached triangles are allocated for as many triangles as can be in
    // one at once, so that adding one is a plain store: `cached_capacity` is at most
    // the sum of the cached vertices' valences.
    ScoreGroups(std::size_t triangle_count, std::size_t cached_capacity) : entries_(triangle_count) {
        Group& uncached = groups_[0];
        uncached.members = std::make_unique_for_overwrite<TriangleId[]>(triangle_count);
        for (TriangleId t = 0; t < triangle_count; ++t) {
            uncached.members[t] = t;
            entries_[t].place = t;
        }
        uncached.size = static_cast<std::uint32_t>(triangle_count);
        for (std::size_t score = 1; score < groups_.size(); ++score)
            groups_[score].members = std::make_unique_for_overwrite<TriangleId[]>(cached_capacity);
    }

    bool taken(TriangleId t) const { return entries_[t].score == taken_mark; }

    // Changes the cached-corner count of `t` unless it has been taken.
    void add_if_remaining(TriangleId t, int delta) {
        Entry& entry = entries_[t];
        const std::uint8_t score = entry.score;
        if (score == taken_mark) return;
        erase_from(score, entry.place);
        const auto changed = static_cast<std::uint8_t>(score + delta);
        entry.score = changed;
        Group& group = groups_[changed];
        entry.place = group.size;
        group.members[group.size++] = t;
    }

    void take(TriangleId t) {
        Entry& entry = entries_[t];
        erase_from(entry.score, entry.place);
        entry.score = taken_mark;
    }

    // The first triangle (lowest number) among those with the most cached corners;
    // `none` when no remaining triangle has a cached corner.
    TriangleId best() const {
        for (int score = 3; score > 0; --score) {
            const Group& group = groups_[score];
            if (group.size != 0) return *std::min_element(group.members.get(), group.members.get() + group.size);
        }
        return none;
    }

    static constexpr TriangleId none = std::numeric_limits<TriangleId>::max();

private:
    // Beyond any count of cached corners.
    static constexpr std::uint8_t taken_mark = 0xff;

    // A triangle's count of cached corners and its place in the group of that count,
    // side by side: both are read at every change.
    struct Entry {
        std::uint32_t place = 0;
        std::uint8_t score = 0;
    };

    struct Group {
        std::unique_ptr<TriangleId[]> members;
        std::uint32_t size = 0;
    };

    void erase_from(std::uint8_t score, std::uint32_t place) {
        Group& group = groups_[score];
        const TriangleId moved = group.members[--group.size];
        group.members[place] = moved;
        entries_[moved].place = place;
    }

    std::vector<Entry> entries_;
    std::array<Group, 4> groups_;
};

// A FIFO of vertices with a membership flag per vertex; no refresh on a hit.
class FifoCache {
public:
    FifoCache(std::size_t capacity, VertexId vertex_count)
        : ring_(capacity), cached_(vertex_count, 0) {}

    bool contains(VertexId v) const { return cached_[v] != 0; }
    bool full() const { return size_ == ring_.size(); }

    // Removes and answers the oldest vertex; the cache must not be empty.
    VertexId evict_oldest() {
        const VertexId oldest = ring_[head_];
        if (++head_ == ring_.size()) head_ = 0;
        --size_;
        cached_[oldest] = 0;
        return oldest;
    }

    void push(VertexId v) {
        std::size_t slot = head_ + size_;
        if (slot >= ring_.size()) slot -= ring_.size();
        ring_[slot] = v;
        ++size_;
        cached_[v] = 1;
    }

private:
    std::vector<VertexId> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    // Bytes rather than bits: read and written at every step.
    std::vector<std::uint8_t> cached_;
};

// The order in which the walk takes the triangles.
std::vector<TriangleId> cache_walk(const DenseCorners& dense, std::size_t cache_size) {
    const std::size_t triangle_count = dense.corners.size() / 3;
    const Adjacency adjacency(dense.corners, dense.vertex_count);
    // A cache larger than the number of vertices never evicts: no need to allocate it.
    const std::size_t cache_capacity = std::min<std::size_t>(cache_size, dense.vertex_count);
    FifoCache cache(cache_capacity, dense.vertex_count);
    // A triangle in a group has a corner in the cache, so it is in one of the cached
    // vertices' rows.
    ScoreGroups groups(triangle_count, std::min(triangle_count, cache_capacity * adjacency.largest_valence()));
    std::size_t first_remaining = 0;

    // Inlined at both calls: it is the walk's inner loop.
    const auto touch_neighbours = [&](VertexId v, int delta) __attribute__((always_inline)) {
        for (TriangleId t : adjacency.of(v))
            groups.add_if_remaining(t, delta);
    };

    std::vector<TriangleId> order;
    order.reserve(triangle_count);
    for (std::size_t step = 0; step < triangle_count; ++step) {
        TriangleId chosen = groups.best();
        if (chosen == ScoreGroups::none) {
            while (groups.taken(static_cast<TriangleId>(first_remaining))) ++first_remaining;
            chosen = static_cast<TriangleId>(first_remaining);
        }
        groups.take(chosen);
        for (int corner = 0; corner < 3; ++corner) {
            const VertexId v = dense.corners[3 * std::size_t{chosen} + static_cast<std::size_t>(corner)];
            if (cache.contains(v)) continue;
            if (cache.full()) touch_neighbours(cache.evict_oldest(), -1);
            cache.push(v);
            touch_neighbours(v, +1);
        }
        order.push_back(chosen);
    }
    return order;
}

template <typename Index>
void reorder(std::span<Index> indices, std::size_t cache_size) {
    const std::size_t whole = indices.size() / 3 * 3;
    if (cache_size == 0 || whole < 6) return;
    const std::span<Index> triangles = indices.first(whole);
    const std::vector<TriangleId> order = cache_walk(dense_corners<Index>(triangles), cache_size);
    const std::vector<Index> original(triangles.begin(), triangles.end());
    for (std::size_t w = 0; w < order.size(); ++w)
        std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(3 * std::size_t{order[w]}), 3,
                    triangles.begin() + static_cast<std::ptrdiff_t>(3 * w));
}

}  // namespace

void reorder_triangles_for_vertex_cache(std::span<std::uint16_t> indices, std::size_t cache_size) {
    reorder(indices, cache_size);
}

void reorder_triangles_for_vertex_cache(std::span<std::uint32_t> indices, std::size_t cache_size) {
    reorder(indices, cache_size);
}
