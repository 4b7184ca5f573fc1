/*
 * Packs padded rectangles for textures into an atlas and then measures how far the atlas can
 * shrink. IntersectionTree records each placement in three forms: the placed list, a FreeSpace
 * index that find_position searches, and a binary partition of TreeNodes that scan tests in
 * plain_scan mode. place and rebalance only queue partition steps in pending_, and partition()
 * applies them in order before the next query, so the tree stays stale until something asks it.
 * Each TreeNode keeps its free area and every area overlapping it, and a crowded leaf is cut by
 * split_node, either along its largest empty strip or where its areas divide most evenly.
 * adjust_tiling_extent and shrink halve the atlas while everything still fits, and shrunk_area
 * runs them as a trial.
 */
#include "ostrelx/atlas/intersection_tree.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "ostrelx/utility/errors.h"

namespace {

// A leaf splits once it holds this many areas, down to this depth.
constexpr std::size_t split_area_count = 6;
// Limits the tree: a leaf needs split_area_count areas to split, and nodes at max_split_depth
// never split.
constexpr std::int32_t max_split_depth = 10;

// Length shared by [start_a, start_a+length_a) and [start_b, start_b+length_b), or 0 when they are
// apart. Example: 0,10 and 5,10 give max 5 and min 10, so 5. It uses 64 bits so the sums cannot
// overflow.
std::int64_t overlap_length(std::int64_t start_a, std::int64_t length_a, std::int64_t start_b, std::int64_t length_b) {
    const std::int64_t start = std::max(start_a, start_b);
    const std::int64_t end = std::min(start_a + length_a, start_b + length_b);
    return std::max<std::int64_t>(0, end - start);
}

// A half-open span in node-local coordinates.
struct Interval {
    std::int32_t start, end;
};

enum class Axis { x, y };

struct Cut {
    Axis axis;
    // Offset of the cut from the node's origin along its axis.
    std::int32_t at;
};

// The areas of a node clipped to it, one interval list per axis.
struct ClippedAreas {
    std::vector<Interval> along_x, along_y;
};

// Moves each area into node-local coordinates and clamps it to [0, width) and [0, height).
// Example: a node at x 100, width 50, and an area at x 90, width 30 give [0, 20). Nodes store only
// areas that overlap them, so every interval is non-empty.
ClippedAreas clip_to_node(const NodeRect& n, const std::vector<NodeRect>& areas) {
    ClippedAreas clipped;
    clipped.along_x.reserve(areas.size());
    clipped.along_y.reserve(areas.size());
    for (const NodeRect& a : areas) {
        clipped.along_x.push_back({std::max(0, a.x - n.x), std::min(n.width, a.x - n.x + a.width)});
        clipped.along_y.push_back({std::max(0, a.y - n.y), std::min(n.height, a.y - n.y + a.height)});
    }
    return clipped;
}

// The largest free strip along one side of the node, if any.
struct Strip {
    std::int64_t area = 0;
    Cut cut{Axis::x, 0};
};

// Takes the bounding box of all clipped areas. The empty strips lie left of min_x, right of max_x,
// above min_y and below max_y, and the largest positive one wins, with the earlier one winning
// ties. Example: in a 100×100 node with areas spanning x 20..60 and the full height, left gives
// 2000 and right gives 4000, so the cut falls at x 60.
Strip best_free_strip(const NodeRect& n, const ClippedAreas& clipped) {
    std::int32_t min_x = std::numeric_limits<std::int32_t>::max(), max_x = std::numeric_limits<std::int32_t>::min();
    std::int32_t min_y = min_x, max_y = max_x;
    for (const Interval& i : clipped.along_x) min_x = std::min(min_x, i.start), max_x = std::max(max_x, i.end);
    for (const Interval& i : clipped.along_y) min_y = std::min(min_y, i.start), max_y = std::max(max_y, i.end);
    const Strip strips[] = {
        {std::int64_t{n.height} * min_x, {Axis::x, min_x}},
        {std::int64_t{n.width - max_x} * n.height, {Axis::x, max_x}},
        {std::int64_t{n.width} * min_y, {Axis::y, min_y}},
        {std::int64_t{n.height - max_y} * n.width, {Axis::y, max_y}},
    };
    // If no strip has positive area, the default of area 0 with a cut at x 0 is returned.
    Strip best;
    for (const Strip& strip : strips)
        if (strip.area > best.area) best = strip;
    return best;
}

// How unevenly a cut parts the intervals of one axis: those wholly before it count -1,
// those wholly after it +1, those it crosses 0. Sorted starts and ends answer each cut
// by two binary searches rather than a pass over every interval.
class Imbalance {
public:
    // Starts and ends are sorted separately; at() only counts them and never needs to pair them.
    explicit Imbalance(const std::vector<Interval>& intervals) {
        starts_.reserve(intervals.size());
        ends_.reserve(intervals.size());
        for (const Interval& i : intervals) starts_.push_back(i.start), ends_.push_back(i.end);
        std::sort(starts_.begin(), starts_.end());
        std::sort(ends_.begin(), ends_.end());
    }
    // Every interval is non-empty, so none is both wholly before and wholly after.
    std::int32_t at(std::int32_t cut) const {
        // before counts ends at or below the cut and after counts starts at or above it. Example:
        // for [0,4), [2,6), [5,9) and a cut at 5, before is 1 and after is 1, so the imbalance is
        // 0.
        const auto before = std::upper_bound(ends_.begin(), ends_.end(), cut) - ends_.begin();
        const auto after = starts_.end() - std::lower_bound(starts_.begin(), starts_.end(), cut);
        return static_cast<std::int32_t>(std::abs(after - before));
    }

private:
    std::vector<std::int32_t> starts_, ends_;
};

// The cut that leaves the areas most evenly on both sides.
Cut balanced_cut(const NodeRect& n, const ClippedAreas& clipped) {
    // Starts from the first x interval's start, which is kept only if every candidate lies on a
    // node edge.
    Cut best{Axis::x, clipped.along_x.front().start};
    std::int32_t best_imbalance = std::numeric_limits<std::int32_t>::max();
    const auto try_axis = [&](Axis axis, const std::vector<Interval>& intervals, std::int32_t extent) {
        const Imbalance imbalance(intervals);
        for (const Interval& i : intervals)
            for (std::int32_t cut : {i.start, i.end}) {
                // A cut at 0 or at the extent would leave one child with no area.
                if (cut == 0 || cut == extent) continue;
                const std::int32_t value = imbalance.at(cut);
                // A strict less-than keeps the first cut found at equal imbalance, and x is tried
                // before y.
                if (value < best_imbalance) best_imbalance = value, best = {axis, cut};
            }
    };
    try_axis(Axis::x, clipped.along_x, n.width);
    try_axis(Axis::y, clipped.along_y, n.height);
    return best;
}

}  // namespace

// Size of a texture from its image and forced sizes; without a texture, the forced size or zero. A
// rotation of 90 or 270 swaps width and height; padding is not included.
PlacementSize placement_size(const Placement& placement) {
    PlacementSize size = placement.texture
                             ? entry_size(placement.texture->image(), placement.forced_width, placement.forced_height)
                             : forced_size(placement.forced_width, placement.forced_height, "").value_or(PlacementSize{});
    if (placement.rotation == 90 || placement.rotation == 270) std::swap(size.width, size.height);
    return size;
}

std::int32_t overlap_area(const NodeRect& node, const NodeRect& area) {
    return static_cast<std::int32_t>(overlap_length(node.x, node.width, area.x, area.width) *
                                     overlap_length(node.y, node.height, area.y, area.height));
}

std::int32_t overlap_area(const NodeRect& node, const PlacedArea& area) { return overlap_area(node, rect_of(area)); }

// Half-open test, so rectangles that only touch do not overlap. Example: a at x 0, width 10, and b
// at x 10 fail b.x < a.x + a.width.
bool areas_overlap(const PlacedArea& a, const PlacedArea& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TreeNode::TreeNode(NodeRect rect, std::int32_t depth)
    : rect_(rect), free_area_(rect.width * rect.height), depth_(depth) {}

// outside means the candidate misses this node. collides is returned at once when the node has
// less free area than the candidate's overlap. A full node sets clear_x to the distance from
// candidate.x to its right edge, and in a leaf the first colliding area sets clear_x to the
// distance past its right edge. Example: candidate x 10 and area x 0, width 30 give clear_x 20. An
// inner node fits only if neither child collides.
FitResult TreeNode::test_fit(const PlacedArea& candidate, std::int32_t& clear_x) const {
    const std::int32_t overlap = overlap_area(rect_, candidate);
    if (overlap == 0) return FitResult::outside;
    if (free_area_ < overlap) {
        if (free_area_ == 0) clear_x = rect_.x + rect_.width - candidate.x;
        return FitResult::collides;
    }
    if (left_) {
        if (left_->test_fit(candidate, clear_x) == FitResult::collides) return FitResult::collides;
        if (right_->test_fit(candidate, clear_x) == FitResult::collides) return FitResult::collides;
        return FitResult::fits;
    }
    for (const NodeRect& area : areas_)
        if (area.x < candidate.x + candidate.width && candidate.x < area.x + area.width &&
            area.y < candidate.y + candidate.height && candidate.y < area.y + area.height) {
            clear_x = area.x + area.width - candidate.x;
            return FitResult::collides;
        }
    return FitResult::fits;
}

bool TreeNode::should_split() const {
    return free_area_ > 0 && areas_.size() >= split_area_count && depth_ < max_split_depth && rect_.width >= 2 &&
           rect_.height >= 2;
}

// Every overlapping node on the way records the area and loses the overlap from its free area, so
// inner nodes also keep their full area list. Left children are reached by recursion and right
// children by this loop. The walk stops at the first node the area misses, and a leaf that reaches
// the split limits splits right away.
void TreeNode::add_area(const NodeRect& area) {
    // Descends iteratively into right children: they are the second half of each step.
    for (TreeNode* node = this; node; node = node->right_.get()) {
        const std::int32_t overlap = overlap_area(node->rect_, area);
        if (overlap == 0) return;
        node->free_area_ -= overlap;
        node->areas_.push_back(area);
        if (!node->left_) {
            if (node->should_split()) split_node(*node);
            return;
        }
        node->left_->add_area(area);
    }
}

// Drops the children and splits again from this node's whole area list; children then split
// further only as add_area fills them. free_area_ and areas_ are kept.
void TreeNode::rebalance() {
    left_.reset();
    right_.reset();
    if (should_split()) split_node(*this);
}

void TreeNode::clear() {
    areas_.clear();
    free_area_ = rect_.width * rect_.height;
    left_.reset();
    right_.reset();
}

// If the occupied area exceeds the largest empty strip, the balanced cut is used; otherwise the
// strip becomes a child of its own, with all of its area free. Example: 100×100 with 2500 occupied
// and a 4000 strip takes the strip cut. A child with zero area fails the check. Every area is then
// offered to both children, which keep only the ones they overlap and may split in turn.
void split_node(TreeNode& node) {
    const NodeRect& n = node.rect_;
    const ClippedAreas clipped = clip_to_node(n, node.areas_);
    const Strip strip = best_free_strip(n, clipped);
    const std::int64_t occupied = std::int64_t{n.width} * n.height - node.free_area_;
    const Cut cut = occupied > strip.area ? balanced_cut(n, clipped) : strip.cut;

    NodeRect left_area, right_area;
    if (cut.axis == Axis::x) {
        left_area = {n.x, n.y, cut.at, n.height};
        right_area = {n.x + cut.at, n.y, n.width - cut.at, n.height};
    } else {
        left_area = {n.x, n.y, n.width, cut.at};
        right_area = {n.x, n.y + cut.at, n.width, n.height - cut.at};
    }
    if (std::int64_t{left_area.width} * left_area.height == 0 || std::int64_t{right_area.width} * right_area.height == 0)
        ost::check_failed(__FILE__, __LINE__,
                          "left_area.width*left_area.height && right_area.width*right_area.height", "Zero-area split");

    node.left_ = std::make_unique<TreeNode>(left_area, node.depth_ + 1);
    node.right_ = std::make_unique<TreeNode>(right_area, node.depth_ + 1);
    for (const NodeRect& area : node.areas_) {
        node.left_->add_area(area);
        node.right_->add_area(area);
    }
}

// full_width and full_height keep the starting size for reset, while width and height may shrink.
IntersectionTree::IntersectionTree(std::int32_t width_, std::int32_t height_)
    : width(width_), height(height_), full_width(width_), full_height(height_), root_({0, 0, width_, height_}, 0) {
    free_space_.reset(full_width, full_height);
}

void IntersectionTree::reset() {
    width = full_width;
    height = full_height;
    placed.clear();
    textures.clear();
    root_.clear();
    pending_.clear();
    free_space_.reset(full_width, full_height);
    smallest_width = smallest_height = -1;
}

// clear_x starts at 0 so that only a collision reports a skip; partition() first applies any
// queued steps.
bool IntersectionTree::fits_at(PlacedArea& candidate, std::int32_t x, std::int32_t y, std::int32_t& clear_x) const {
    candidate.x = x;
    candidate.y = y;
    clear_x = 0;
    return partition().test_fit(candidate, clear_x) == FitResult::fits;
}

// First fit in raster order (top row first, leftmost in the row) within the bounds.
bool IntersectionTree::scan(PlacedArea& candidate, std::int32_t bound_u, std::int32_t bound_v, std::int32_t step_u,
                            std::int32_t step_v) const {
    // Rows advance by step_v and columns by step_u; the coordinates are 64-bit so adding the
    // candidate's size cannot overflow.
    std::int32_t clear_x = 0;
    for (std::int64_t y = 0; y + candidate.height <= bound_v; y += step_v)
        for (std::int64_t x = 0; x + candidate.width <= bound_u;) {
            if (fits_at(candidate, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), clear_x)) return true;
            // The clear_x jump is used only when stepping one texel, since coarser steps must keep
            // x on multiples of step_u. Example: blocked at x 10 by an area ending at 40, the scan
            // resumes at x 40.
            x += (step_u == 1 && clear_x > 0) ? clear_x : step_u;
        }
    return false;
}

bool IntersectionTree::insert_texture(const Placement& placement, bool pixel_step, bool expanding_square) {
    Texture& texture = *placement.texture;
    if (texture.image().is_cube())
        throw std::runtime_error("Unable to insert cube texture in atlas; " + texture.image().path());
    if (texture.tiled_u() && texture.tiled_v())
        throw std::runtime_error("Unable to insert xy-tiling texture in atlas; " + texture.image().path());

    PlacedArea candidate;
    candidate.placement = placement;
    const PlacementSize size = placement_size(placement);
    candidate.width = size.width;
    candidate.height = size.height;
    candidate.tiled_u = texture.tiled_u();
    candidate.tiled_v = texture.tiled_v();
    // A quarter turn swaps which axis the texture tiles along.
    if (placement.rotation == 90 || placement.rotation == 270) std::swap(candidate.tiled_u, candidate.tiled_v);
    // Padding is added on both sides of each axis.
    candidate.width += 2 * placement.pad_u;
    candidate.height += 2 * placement.pad_v;
    if ((candidate.tiled_u && placement.pad_u != 0) || (candidate.tiled_v && placement.pad_v != 0))
        throw std::runtime_error("Texture " + texture.name() +
                                 " is tiled and has padding texels in the same direction");
    // A tiled candidate spans at least the full atlas along its tiled axis, so the scan can only
    // put it at 0 on that axis.
    if (candidate.tiled_u) candidate.width = std::max(candidate.width, full_width);
    if (candidate.tiled_v) candidate.height = std::max(candidate.height, full_height);
    // An empty texture or one that negative padding leaves without texels has no
    // position; placing it would also make the scan steps zero and never end.
    if (candidate.width < 1 || candidate.height < 1) return false;

    // Negative means nothing has been placed since reset; the first candidate sets the smallest
    // size.
    if (smallest_width < 0) {
        smallest_width = candidate.width;
        smallest_height = candidate.height;
    }
    // Coarse steps use the smaller of the candidate and the smallest placed area. Example: after a
    // 64×32 area, a 16×128 candidate steps 16 across and 32 down.
    const std::int32_t step_u = pixel_step ? 1 : std::min(candidate.width, smallest_width);
    const std::int32_t step_v = pixel_step ? 1 : std::min(candidate.height, smallest_height);

    // Outside plain_scan, the free-space index answers the scan's question without asking the
    // tree.
    if (!plain_scan) {
        const std::optional<FreeSpace::Position> position = find_position(candidate, step_u, step_v, expanding_square);
        if (!position) return false;
        candidate.x = position->x;
        candidate.y = position->y;
        place(candidate);
        return true;
    }
    if (!expanding_square) {
        if (!scan(candidate, width, height, step_u, step_v)) return false;
        place(candidate);
        return true;
    }
    // The search starts with bounds of an eighth of the atlas, at least 1, and each failed scan
    // grows them by the smaller of the smallest placed size and the candidate's size. Bounds are
    // clamped to the atlas, so the last try covers all of it, and the search ends only once both
    // have passed it. Example: 1024 wide with a growth of 16 tries 128, 144 and so on up to 1024.
    std::int64_t square_u = std::max(1, width / 8), square_v = std::max(1, height / 8);
    for (;;) {
        if (square_v > height && square_u > width) return false;
        square_u = std::min<std::int64_t>(square_u, width);
        square_v = std::min<std::int64_t>(square_v, height);
        if (scan(candidate, static_cast<std::int32_t>(square_u), static_cast<std::int32_t>(square_v), step_u, step_v)) {
            place(candidate);
            return true;
        }
        square_u += std::min(std::max(1, smallest_width), candidate.width);
        square_v += std::min(std::max(1, smallest_height), candidate.height);
    }
}

// Where the scan would first find the candidate free, from the free-space index.
std::optional<FreeSpace::Position> IntersectionTree::find_position(const PlacedArea& candidate, std::int32_t step_u,
                                                                   std::int32_t step_v, bool expanding_square) const {
    const FreeSpace::Query query{candidate.width, candidate.height, step_u, step_v, width, height};
    if (!expanding_square) return free_space_.first_fit(query);
    // The bounds of every square the scan would try, in order, as it grows them.
    std::vector<FreeSpace::Position> squares;
    const std::int64_t grow_u = std::min(std::max(1, smallest_width), candidate.width);
    const std::int64_t grow_v = std::min(std::max(1, smallest_height), candidate.height);
    std::int64_t square_u = std::max(1, width / 8), square_v = std::max(1, height / 8);
    while (!(square_v > height && square_u > width)) {
        square_u = std::min<std::int64_t>(square_u, width);
        square_v = std::min<std::int64_t>(square_v, height);
        squares.push_back({static_cast<std::int32_t>(square_u), static_cast<std::int32_t>(square_v)});
        square_u += grow_u;
        square_v += grow_v;
    }
    return free_space_.first_fit_in_squares(query, squares);
}

// Adds and rebalances are applied in the order they were queued. A const method can change root_
// and pending_ only if they are declared mutable.
const TreeNode& IntersectionTree::partition() const {
    for (const PartitionStep& step : pending_) {
        if (step.added) root_.add_area(*step.added);
        else root_.rebalance();
    }
    pending_.clear();
    return root_;
}

// Queues an empty step, which rebalances the root after the areas queued before it.
void IntersectionTree::rebalance() { pending_.push_back({std::nullopt}); }

void IntersectionTree::place(const PlacedArea& candidate) {
    pending_.push_back({rect_of(candidate)});
    // The free-space index is updated at once because find_position reads it directly, while the
    // tree waits for partition().
    free_space_.occupy({candidate.x, candidate.y, candidate.width, candidate.height});
    placed.push_back(candidate);
    textures.insert(candidate.placement.texture);
    smallest_width = std::min(smallest_width, candidate.width);
    smallest_height = std::min(smallest_height, candidate.height);
}

std::int32_t IntersectionTree::used_area() const {
    std::int32_t area = 0;
    for (const PlacedArea& a : placed) {
        const PlacementSize size = placement_size(a.placement);
        // Counts each area at its own texture size plus padding, so the stretched extent of tiled
        // areas is not included.
        area += (size.width + 2 * a.placement.pad_u) * (size.height + 2 * a.placement.pad_v);
    }
    return area;
}

// Finds, per axis, the farthest end of the tiled areas by their texture size and of the other
// areas by their stored size. A tiled-u area takes the larger of the two as its width, and a
// tiled-v area takes it as its height. Example: a tiled-u texture 64 wide next to areas reaching x
// 200 gets width 200.
void IntersectionTree::adjust_tiling_extent() {
    std::int32_t tiled_u_end = 0, other_u_end = 0, tiled_v_end = 0, other_v_end = 0;
    for (const PlacedArea& a : placed) {
        const PlacementSize size = placement_size(a.placement);
        if (a.tiled_u) tiled_u_end = std::max(tiled_u_end, a.x + size.width);
        else other_u_end = std::max(other_u_end, a.x + a.width);
        if (a.tiled_v) tiled_v_end = std::max(tiled_v_end, a.y + size.height);
        else other_v_end = std::max(other_v_end, a.y + a.height);
    }
    for (PlacedArea& a : placed) {
        if (a.tiled_u) a.width = std::max(tiled_u_end, other_u_end);
        else if (a.tiled_v) a.height = std::max(tiled_v_end, other_v_end);
    }
}

void IntersectionTree::shrink() {
    // Halves while no area ends past the half, stopping at the first halving that would cut one or
    // at 2. Example: width 1024 with areas reaching x 300 stops at 512.
    for (std::int32_t w = width >> 1; w >= 2; w >>= 1) {
        if (std::any_of(placed.begin(), placed.end(), [w](const PlacedArea& a) { return a.x + a.width > w; })) break;
        width = w;
    }
    for (std::int32_t h = height >> 1; h >= 2; h >>= 1) {
        if (std::any_of(placed.begin(), placed.end(), [h](const PlacedArea& a) { return a.y + a.height > h; })) break;
        height = h;
    }
    for (PlacedArea& a : placed) {
        // Tiled areas are stretched again to the new size.
        if (a.tiled_u) a.width = width;
        else if (a.tiled_v) a.height = height;
    }
}

std::int32_t IntersectionTree::shrunk_area() {
    // Trial run: width, height and the extents of tiled areas are set back afterwards, and only
    // the shrunk area is returned.
    const std::int32_t saved_width = width, saved_height = height;
    adjust_tiling_extent();
    shrink();
    const std::int32_t area = width * height;
    width = saved_width;
    height = saved_height;
    for (PlacedArea& a : placed) {
        if (a.tiled_u) a.width = width;
        else if (a.tiled_v) a.height = height;
    }
    return area;
}
