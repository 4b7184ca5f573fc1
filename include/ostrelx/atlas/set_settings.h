#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrelx/atlas/intersection_tree.h"
#include "ostrelx/atlas/vocabulary.h"

// What the set definition says about one set: its place among the sets, its atlas
// size and formats, the defaults of its textures, how it is packed and split, and its
// textures. A copy is independent of its source.
struct SetSettings {
    std::string path;
    std::int32_t width = 2048;
    std::int32_t height = 2048;
    std::int32_t nr_mips = 0;
    AtlasFormat texel_format = AF_A8R8G8B8;
    TextureFileFormat file_format = DDS;
    std::int32_t pad_texels_u = 0;
    std::int32_t pad_texels_v = 0;
    float texel_offset = 0.5f;
    bool allow_autoload = true;
    MipFilter mip_filter = KAISER_GAMMA;
    std::vector<std::string> textures_roots = std::vector<std::string>(10);
    std::vector<Placement> placements;
    std::string category;
    std::int32_t drop_mips = 0;
    std::string autofill;
    bool autosplit = false;
    bool has_positions = false;
    PrecookStrategy precook_strat = NO_PRECOOKING;
    PackingOrder packing_order_strat = DESC_DIM;
    InsertionStrategy insertion_strat = PIXEL_STEP;
    std::vector<RemovalStrategyKind> removal_strats;
    float min_usage = 0.0f;
    bool try_alt_insertion = true;
    bool try_rotate = true;
    std::int32_t rebalancing_interval = 70;

    void add_placement(const Placement& placement) { placements.push_back(placement); }
};
