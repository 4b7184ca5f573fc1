#pragma once

#include <cstdint>
#include <span>

#include "ostrelx/atlas/intersection_tree.h"

// Fills the tree with all the placements or with none. The placements are sorted by
// the packing order (stable, so ties keep the set's order) and inserted one by one
// with the insertion strategy; a failed insert may be retried turned by 90 degrees,
// the partition is rebuilt every `rebalancing_interval` inserts, and the packed atlas
// must use at least `min_usage` of its shrunk area. On failure the whole packing may
// run once more with the other expanding-square setting. False leaves the tree empty.
// Progress goes to the debug stream. Raises "Unknown packing order" for an order other
// than DESC_DIM, DESC_UDIM_ASC_VDIM or DESC_VDIM_ASC_UDIM.
bool pack_textures(IntersectionTree& tree, std::span<const Placement> placements, float min_usage,
                   std::int32_t packing_order, std::int32_t insertion_strategy, bool try_alt_insertion,
                   bool try_rotate, std::int32_t rebalancing_interval);
