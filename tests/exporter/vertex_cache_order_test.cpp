/*
 * Checks reorder_triangles_for_vertex_cache, which reorders a triangle index list in place,
 * against reference_order, a direct form of the same greedy walk. At each step the remaining
 * triangle with the most corners in a FIFO cache of recently added vertices comes next, and ties
 * go to the earlier triangle. Random meshes with 32- and 16-bit indices, widely spread vertex
 * numbers and hand-worked cases must all give the reference's order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <random>
#include <set>
#include <vector>

#include "ostrelx/exporter/vertex_cache_order.h"

namespace {

using Indices = std::vector<std::uint32_t>;

// The walk as plainly as it can be written: every step scans all remaining triangles.
Indices reference_order(const Indices& indices, std::size_t cache_size) {
    using Triangle = std::array<std::uint32_t, 3>;
    std::list<Triangle> remaining;
    for (std::size_t t = 0; t + 3 <= indices.size(); t += 3)
        remaining.push_back({indices[t], indices[t + 1], indices[t + 2]});
    std::deque<std::uint32_t> fifo;
    std::set<std::uint32_t> cached;
    Indices result;
    while (!remaining.empty()) {
        auto chosen = remaining.begin();
        int best = 0;
        for (auto t = remaining.begin(); t != remaining.end(); ++t) {
            // A corner counts once per occurrence, so (9 9 9) with 9 cached scores 3. The strict >
            // keeps the earliest triangle on a tie, and when nothing scores, the first remaining
            // one.
            const int score = static_cast<int>(std::count_if(t->begin(), t->end(), [&](auto v) { return cached.contains(v); }));
            if (score > best) best = score, chosen = t;
        }
        for (std::uint32_t v : *chosen) {
            // A vertex already cached is not moved to the back of the FIFO. With cache size 0
            // nothing is cached, every score is 0 and the input order is kept.
            if (cache_size == 0 || cached.contains(v)) continue;
            if (fifo.size() == cache_size) {
                cached.erase(fifo.front());
                fifo.pop_front();
            }
            fifo.push_back(v);
            cached.insert(v);
        }
        result.insert(result.end(), chosen->begin(), chosen->end());
        remaining.erase(chosen);
    }
    // result holds every full triangle by now, so this appends the one or two trailing indices
    // that form no triangle, unchanged.
    result.insert(result.end(), indices.begin() + static_cast<std::ptrdiff_t>(result.size()), indices.end());
    return result;
}

Indices reordered(Indices indices, std::size_t cache_size) {
    reorder_triangles_for_vertex_cache(std::span<std::uint32_t>(indices), cache_size);
    return indices;
}

TEST(VertexCacheOrder, MatchesTheStraightforwardWalkOnRandomMeshes) {
    std::mt19937 random(20261214);
    for (int mesh = 0; mesh < 200; ++mesh) {
        const auto vertices = std::uniform_int_distribution<std::uint32_t>(1, 40)(random);
        const auto triangles = std::uniform_int_distribution<std::size_t>(0, 60)(random);
        // Vertex numbers from a window that may start far from 0; a few degenerate
        // triangles come by chance with few vertices.
        const std::uint32_t base = mesh % 3 == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, 60000)(random);
        std::uniform_int_distribution<std::uint32_t> vertex(base, base + vertices - 1);
        // Every fifth mesh gets one extra index that forms no triangle.
        Indices indices(3 * triangles + static_cast<std::size_t>(mesh % 5 == 0));
        for (auto& index : indices) index = vertex(random);
        for (std::size_t cache_size : {0, 1, 2, 3, 5, 16}) {
            const Indices expected = reference_order(indices, cache_size);
            ASSERT_EQ(reordered(indices, cache_size), expected) << "mesh " << mesh << ", cache " << cache_size;

            // base is at most 60000 and vertices at most 40, so every index fits in 16 bits and
            // the narrow copy must come out in the same order.
            std::vector<std::uint16_t> narrow(indices.begin(), indices.end());
            reorder_triangles_for_vertex_cache(std::span<std::uint16_t>(narrow), cache_size);
            ASSERT_TRUE(std::equal(narrow.begin(), narrow.end(), expected.begin(), expected.end())) << "mesh " << mesh;
        }
    }
}

TEST(VertexCacheOrder, SparseVertexNumbersWalkAsDenseOnes) {
    // Far-apart values take the ranked numbering; the order must not depend on it.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> pick(0, 11);
    const Indices spread{0, 1'000'000, 4'000'000'000u, 17, 3'000'000'000u, 99, 123'456'789, 5, 8, 2'000'000'000u, 42, 7};
    for (int mesh = 0; mesh < 50; ++mesh) {
        Indices indices(3 * 30);
        for (auto& index : indices) index = spread[pick(random)];
        EXPECT_EQ(reordered(indices, 4), reference_order(indices, 4)) << "mesh " << mesh;
    }
}

TEST(VertexCacheOrder, HandPickedWalks) {
    // Traced for the cache-of-3 case: (0 1 2) comes first and fills the cache. (2 3 4) and (0 5 6)
    // each score 1, so the earlier wins and pushes out 0 and then 1. Now (0 5 6) scores 0 and (4 7
    // 8) scores 1, so (4 7 8) comes before (0 5 6).
    const struct {
        const char* what;
        Indices in;
        std::size_t cache;
        Indices out;
    } cases[] = {
        {"triangles sharing nothing keep their order", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"three cached corners beat two, wherever they stand",
         {0, 1, 2, 9, 9, 9, 1, 2, 5, 2, 1, 0},
         16,
         {0, 1, 2, 2, 1, 0, 1, 2, 5, 9, 9, 9}},
        {"equal scores go to the earlier triangle", {0, 1, 2, 5, 6, 1, 7, 8, 2, 9, 1, 2}, 16, {0, 1, 2, 9, 1, 2, 5, 6, 1, 7, 8, 2}},
        {"an evicted vertex no longer counts (cache of 3, no refresh)",
         {0, 1, 2, 2, 3, 4, 0, 5, 6, 4, 7, 8},
         3,
         {0, 1, 2, 2, 3, 4, 4, 7, 8, 0, 5, 6}},
        {"corners keep their own order", {5, 4, 3, 3, 5, 4}, 16, {5, 4, 3, 3, 5, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reordered(c.in, c.cache), c.out) << c.what;
        EXPECT_EQ(reference_order(c.in, c.cache), c.out) << c.what << " (reference)";
    }
}

}  // namespace
