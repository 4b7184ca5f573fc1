#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The triangle order that the model file's index lists are written in: a greedy walk
// that keeps vertices in a simulated FIFO vertex cache of `cache_size` entries.
//
// `indices` holds triangles, three indices each (a trailing partial triangle is left
// where it is). The walk starts with empty cache and takes, at every step, the first
// remaining triangle (in the order given) with the most of its three corners in the
// cache, or the first remaining triangle when none has any. Its corners then enter
// the cache in corner order; a corner already there changes nothing (no refresh), a
// new one evicts the oldest entry once the cache is full. The chosen triangles are
// written back in the order they were taken, each with its corners as they were.
//
// The walk only looks at the triangles next to the cached vertices, so its time
// grows with the number of triangles times their vertices' valence, not with the
// square of the number of triangles. A cache of size 0 holds nothing, so the order
// stays as it is.
void reorder_triangles_for_vertex_cache(std::span<std::uint16_t> indices, std::size_t cache_size);
void reorder_triangles_for_vertex_cache(std::span<std::uint32_t> indices, std::size_t cache_size);
