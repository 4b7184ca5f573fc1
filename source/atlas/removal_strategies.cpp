/*
 * Chooses which placement to drop from a list. Each pick_texture_to_remove returns an index into
 * the list, and the list's size means that strategy has no candidate. CompoundStrategy asks its
 * strategies in order and takes the first real pick. make_removal_strategy builds a single
 * strategy from its kind. Areas come from placement_size, so forced sizes count.
 */
#include "ostrelx/atlas/removal_strategies.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>

namespace {

// In 64 bits: a forced size may be as large as 65536 on a side.
std::int64_t area_of(const Placement& placement) {
    const PlacementSize size = placement_size(placement);
    return std::int64_t{size.width} * size.height;
}

// The first of the chosen placements whose area beats all before it; the list's size
// when no area is above 0.
template <typename Chosen>
std::size_t biggest_of(std::span<const Placement> placements, Chosen chosen) {
    // Starting at area 0 means a placement of area 0 is never picked. Only a strictly larger area
    // replaces the best, so ties keep the earliest: areas 16, 64, 64 pick index 1.
    std::size_t best = placements.size();
    std::int64_t best_area = 0;
    for (std::size_t i = 0; i < placements.size(); ++i)
        if (chosen(placements[i]) && area_of(placements[i]) > best_area) best = i, best_area = area_of(placements[i]);
    return best;
}

// The biggest of candidates that are known to exist.
template <typename Chosen>
std::size_t biggest_candidate(std::span<const Placement> placements, Chosen chosen) {
    const std::size_t best = biggest_of(placements, chosen);
    // A chosen placement of area 0 does not count, so a list whose chosen placements all have area
    // 0 raises here.
    if (best == placements.size()) throw std::runtime_error("RemoveBiggestItv: Failed finding biggest texture");
    return best;
}

}  // namespace

std::size_t RemoveBiggest::pick_texture_to_remove(std::span<const Placement> placements) const {
    return biggest_of(placements, [](const Placement&) { return true; });
}

std::size_t RemoveSmallest::pick_texture_to_remove(std::span<const Placement> placements) const {
    std::size_t best = placements.size();
    // Starting at the largest value lets any area, 0 included, be picked; only an empty list
    // returns its size. Ties keep the earliest.
    std::int64_t best_area = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < placements.size(); ++i)
        if (area_of(placements[i]) < best_area) best = i, best_area = area_of(placements[i]);
    return best;
}

std::size_t RemoveFurthest::pick_texture_to_remove(std::span<const Placement> placements) const {
    if (placements.empty()) return 0;
    // The corner is the per-axis maximum over all positions; it need not be any texture's own
    // position.
    std::array<float, 3> corner = placements.front().texture->position;
    for (const Placement& placement : placements)
        for (std::size_t axis = 0; axis < 3; ++axis)
            corner[axis] = std::max(corner[axis], placement.texture->position[axis]);
    std::size_t best = 0;
    float best_distance = 0;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const auto& p = placements[i].texture->position;
        const float dx = p[0] - corner[0], dy = p[1] - corner[1], dz = p[2] - corner[2];
        const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        // The >= lets a later placement win a tie, so when all positions are equal (distance 0)
        // the last index is picked.
        if (distance >= best_distance) best = i, best_distance = distance;
    }
    return best;
}

std::size_t RemoveTiling::pick_texture_to_remove(std::span<const Placement> placements) const {
    const auto tiled = [](const Placement& p) { return p.texture->tiled_u() || p.texture->tiled_v(); };
    // Returning the size lets a compound strategy move on to its next strategy.
    if (std::none_of(placements.begin(), placements.end(), tiled)) return placements.size();
    return biggest_candidate(placements, tiled);
}

std::size_t RemoveFromSmallestGroup::pick_texture_to_remove(std::span<const Placement> placements) const {
    std::map<std::int32_t, std::size_t> counts;  // ascending group numbers
    for (const Placement& placement : placements)
        for (std::int32_t group : placement.texture->groups) ++counts[group];
    std::int32_t smallest_group = 0;
    std::size_t smallest_count = std::numeric_limits<std::size_t>::max();
    for (const auto& [group, count] : counts)
        if (count < smallest_count) smallest_group = group, smallest_count = count;
    const auto in_group = [&](const Placement& p) { return p.texture->groups.count(smallest_group) > 0; };
    // Only when no placement has any group does smallest_group stay 0 with nothing in it; the pick
    // then falls back to the biggest overall.
    if (std::none_of(placements.begin(), placements.end(), in_group)) return RemoveBiggest().pick_texture_to_remove(placements);
    return biggest_candidate(placements, in_group);
}

std::size_t CompoundStrategy::pick_texture_to_remove(std::span<const Placement> placements) const {
    for (const auto& strategy : strategies_) {
        const std::size_t pick = strategy->pick_texture_to_remove(placements);
        if (pick != placements.size()) return pick;
    }
    throw std::runtime_error("CompoundStrategy::pick_texture_to_remove; all strategies failed finding candidate");
}

std::string CompoundStrategy::describe() const {
    std::string text = "CompoundStrategy:\n";
    for (std::size_t i = 0; i < strategies_.size(); ++i)
        text += "\t#" + std::to_string(i) + " - " + strategies_[i]->describe() + "\n";
    return text;
}

std::unique_ptr<RemovalStrategy> make_removal_strategy(RemovalStrategyKind kind) {
    switch (kind) {
    case FURTHEST: return std::make_unique<RemoveFurthest>();
    case BIGGEST: return std::make_unique<RemoveBiggest>();
    case SMALLEST: return std::make_unique<RemoveSmallest>();
    case TILING: return std::make_unique<RemoveTiling>();
    case SMALLEST_FROM_SMALLEST_GROUP: return std::make_unique<RemoveFromSmallestGroup>();
    }
    // A kind outside the listed enumerators falls out of the switch and raises with its number.
    throw std::runtime_error("Unknown removal strategy " + std::to_string(static_cast<int>(kind)));
}
