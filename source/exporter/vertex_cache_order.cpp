#include "ostrelx/exporter/vertex_cache_order.h"

#include <algorithm>
#include <array>
#include <limits>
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

    std::span<const TriangleId> of(VertexId v) const {
        return {triangles.data() + first[v], triangles.data() + first[v + 1]};
    }
};

// The remaining triangles with at least one cached corner, grouped by how many of
// their corners are cached (1, 2 or 3). Groups are unordered; each triangle knows its
// place in its group, so moving it between groups takes constant time.
class ScoreGroups {
public:
    explicit ScoreGroups(std::size_t triangle_count) : entries_(triangle_count) {}

    void add(TriangleId t, int delta) {
        Entry& entry = entries_[t];
        if (entry.score > 0) erase_from(entry.score, t);
        entry.score = static_cast<std::uint8_t>(entry.score + delta);
        if (entry.score > 0) {
            auto& group = groups_[entry.score];
            entry.place = static_cast<std::uint32_t>(group.size());
            group.push_back(t);
        }
    }

    void remove(TriangleId t) {
        Entry& entry = entries_[t];
        if (entry.score > 0) erase_from(entry.score, t);
        entry.score = 0;
    }

    // The first triangle (lowest number) among those with the most cached corners;
    // `none` when no remaining triangle has a cached corner.
    TriangleId best() const {
        for (int score = 3; score > 0; --score)
            if (!groups_[score].empty()) return *std::min_element(groups_[score].begin(), groups_[score].end());
        return none;
    }

    static constexpr TriangleId none = std::numeric_limits<TriangleId>::max();

private:
    // A triangle's count of cached corners and its place in the group of that count,
    // side by side: both are read at every change.
    struct Entry {
        std::uint32_t place = 0;
        std::uint8_t score = 0;
    };

    void erase_from(int score, TriangleId t) {
        auto& group = groups_[score];
        const TriangleId moved = group.back();
        group[entries_[t].place] = moved;
        entries_[moved].place = entries_[t].place;
        group.pop_back();
    }

    std::vector<Entry> entries_;
    std::array<std::vector<TriangleId>, 4> groups_;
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
    ScoreGroups groups(triangle_count);
    // A cache larger than the number of vertices never evicts: no need to allocate it.
    FifoCache cache(std::min<std::size_t>(cache_size, dense.vertex_count), dense.vertex_count);
    std::vector<std::uint8_t> taken(triangle_count, 0);
    std::size_t first_remaining = 0;

    // Inlined at both calls: it is the walk's inner loop.
    const auto touch_neighbours = [&](VertexId v, int delta) __attribute__((always_inline)) {
        for (TriangleId t : adjacency.of(v))
            if (!taken[t]) groups.add(t, delta);
    };

    std::vector<TriangleId> order;
    order.reserve(triangle_count);
    for (std::size_t step = 0; step < triangle_count; ++step) {
        TriangleId chosen = groups.best();
        if (chosen == ScoreGroups::none) {
            while (taken[first_remaining]) ++first_remaining;
            chosen = static_cast<TriangleId>(first_remaining);
        }
        taken[chosen] = 1;
        groups.remove(chosen);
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
