#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/atlas/free_space.h"
#include "ostrelx/atlas/texture.h"

// One texture of a set with the settings it is packed with.
struct Placement {
    std::int32_t forced_width = -1;   // as given; forced_size says what the pair forces
    std::int32_t forced_height = -1;
    std::int32_t pad_u = 0;           // texels added left and right
    std::int32_t pad_v = 0;           // texels added above and below
    std::int32_t rotation = 0;        // 0, 90, 180 or 270
    std::int32_t mip_filter = KAISER_GAMMA;
    std::string category;
    std::string rename_to;
    Texture* texture = nullptr;  // not owned
    float texel_offset = 0.5f;
};

using PlacementSize = TextureSize;

// The size a placement takes in the atlas, padding left out: the size its entry gives
// the texture (entry_size: the forced size, else the image size, so loading gives it
// the same), turned for 90 and 270 degrees. Raises as entry_size does.
PlacementSize placement_size(const Placement& placement);

// A rectangle of the atlas (padding included) and the texture in it.
struct PlacedArea {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool tiled_u = false;
    bool tiled_v = false;
    Placement placement;
};

struct NodeRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Area of the intersection; 0 when the two only touch or are apart.
std::int32_t overlap_area(const NodeRect& node, const NodeRect& area);
std::int32_t overlap_area(const NodeRect& node, const PlacedArea& area);
bool areas_overlap(const PlacedArea& a, const PlacedArea& b);
// The rectangle a placed area takes, padding included.
inline NodeRect rect_of(const PlacedArea& area) { return {area.x, area.y, area.width, area.height}; }

enum class FitResult { fits, collides, outside };

// A node of the partition of the atlas area. It knows its free texels and every
// placed area that overlaps it, so a fit test rarely needs to look at the areas.
class TreeNode {
public:
    TreeNode(NodeRect rect, std::int32_t depth);

    // On collides, `clear_x` may be set to how far the candidate can jump right.
    FitResult test_fit(const PlacedArea& candidate, std::int32_t& clear_x) const;
    void add_area(const PlacedArea& area) { add_area(rect_of(area)); }
    void add_area(const NodeRect& area);
    void rebalance();
    void clear();

    const NodeRect& rect() const { return rect_; }
    const TreeNode* left() const { return left_.get(); }
    const TreeNode* right() const { return right_.get(); }
    std::int32_t free_area() const { return free_area_; }
    std::int32_t depth() const { return depth_; }
    // The rectangles of the placed areas that overlap the node, in the order they came.
    const std::vector<NodeRect>& areas() const { return areas_; }

private:
    friend void split_node(TreeNode& node);
    bool should_split() const;

    NodeRect rect_;
    std::unique_ptr<TreeNode> left_;
    std::unique_ptr<TreeNode> right_;
    std::int32_t free_area_ = 0;
    std::int32_t depth_ = 0;
    std::vector<NodeRect> areas_;
};

// Splits a leaf in two along the cut that frees the largest strip or, when the node
// is mostly occupied, along the best balanced cut; hands its areas to both halves.
void split_node(TreeNode& node);

// An atlas under construction.
class IntersectionTree {
public:
    IntersectionTree(std::int32_t width, std::int32_t height);

    void reset();
    // Places one texture at the first free position of the strategy's scan; false
    // when none is free. Raises std::runtime_error for cube textures, textures tiled
    // both ways and textures tiled with padding along their tiling axis.
    bool insert_texture(const Placement& placement, bool pixel_step, bool expanding_square);

    // Texels the placed textures use with their padding, tiling bands left out.
    std::int32_t used_area() const;
    void adjust_tiling_extent();
    void shrink();
    std::int32_t shrunk_area();

    std::vector<PlacedArea> placed;
    std::set<Texture*> textures;
    std::int32_t width, height;
    std::int32_t full_width, full_height;
    std::int32_t smallest_width = -1, smallest_height = -1;

    // The partition of the atlas: every placed area added in turn, rebuilt where
    // `rebalance` was called. Placing does not need it (the free-space index finds the
    // positions), so it is brought up to date only when asked for.
    const TreeNode& partition() const;
    // Rebuilds the partition from the areas placed so far.
    void rebalance();
    // Whether insert_texture tests position after position against the partition
    // rather than asking the free-space index; both place every texture alike, the
    // position scan is kept as the plain reference.
    bool plain_scan = false;

private:
    std::optional<FreeSpace::Position> find_position(const PlacedArea& candidate, std::int32_t step_u,
                                                     std::int32_t step_v, bool expanding_square) const;
    bool fits_at(PlacedArea& candidate, std::int32_t x, std::int32_t y, std::int32_t& clear_x) const;
    bool scan(PlacedArea& candidate, std::int32_t bound_u, std::int32_t bound_v, std::int32_t step_u,
              std::int32_t step_v) const;
    void place(const PlacedArea& candidate);

    FreeSpace free_space_;
    // What the partition has still to do: an area to add, or a rebalance (no area).
    struct PartitionStep {
        std::optional<NodeRect> added;
    };
    mutable std::vector<PartitionStep> pending_;
    mutable TreeNode root_;
};
