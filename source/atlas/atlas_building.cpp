/*
 * Packs a set's textures into atlases and bakes each one. build_atlas fills a single intersection
 * tree, whose size is the set's width and height shifted right by drop_mips, and stops at the
 * first insert that fails. build_split_atlases first moves textures tiled in both u and v into
 * their own texture set, and rotates the others as the precook strategy asks. It then packs them
 * over several rounds, each round moving textures that do not fit into the next atlas. Every bake
 * first claims its output files through SetOutputs.
 */
#include "ostrelx/atlas/atlas_building.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "ostrelx/atlas/atlas_baking.h"
#include "ostrelx/atlas/float_format.h"
#include "ostrelx/atlas/mapping_files.h"
#include "ostrelx/atlas/packing.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/removal_strategies.h"

namespace {

IntersectionTree tree_for(const SetSettings& set) {
    // drop_mips must lie in [0, 31) so that the shift is defined, and must leave each side at
    // least 1 texel: width 1024 with drop_mips 3 gives 128, while width 4 with drop_mips 3 gives 0
    // and throws.
    const bool valid = set.drop_mips >= 0 && set.drop_mips < 31 && (set.width >> set.drop_mips) >= 1 &&
                       (set.height >> set.drop_mips) >= 1;
    if (!valid)
        throw std::runtime_error("Invalid drop_mips " + std::to_string(set.drop_mips) + " for atlas " + set.path);
    return IntersectionTree(set.width >> set.drop_mips, set.height >> set.drop_mips);
}

// A padding the texture does not set takes the set's; a negative one would shrink
// the texture's area below its texels, so none goes below 0.
Placement with_set_padding(Placement placement, const SetSettings& set) {
    if (placement.pad_u < 0) placement.pad_u = set.pad_texels_u;
    if (placement.pad_v < 0) placement.pad_v = set.pad_texels_v;
    placement.pad_u = std::max(placement.pad_u, 0);
    placement.pad_v = std::max(placement.pad_v, 0);
    return placement;
}

// An atlas that holds a texture writes its files: they are claimed for the set first,
// so that none of them replaces what another set of the run writes. A bitmap that
// another set writes is left out, and the atlas is baked without it.
void bake(IntersectionTree& tree, const SetSettings& set, const std::string& output_root, const std::string& atlas_name,
          const SetOutputs& outputs) {
    // The bitmap follows the global output_bitmaps setting unless the claim below refuses it. A
    // tree with no placements claims no files but is still passed to bake_atlas.
    bool with_bitmap = output_bitmaps;
    if (!tree.placed.empty()) {
        const AtlasFiles files = atlas_files(output_root, atlas_name, set.file_format, output_bitmaps, bitmap_path);
        outputs.claim(files.image);
        outputs.claim(files.mapping);
        if (!files.bitmap.empty()) {
            // A returned string means the bitmap path is already claimed; that text goes to the
            // error stream and the bake goes on without a bitmap.
            if (const std::optional<std::string> taken = outputs.claim_bitmap(files.bitmap)) {
                *error_stream << *taken << std::endl;
                with_bitmap = false;
            }
        }
    }
    bake_atlas(tree, output_root, atlas_name, set.category, set.nr_mips, set.texel_format, set.file_format,
               with_bitmap, bitmap_path, set.allow_autoload);
}

void report_failed_insert(const Placement& placement, const std::string& atlas_path) {
    *error_stream << "Insert of " << placement.texture->name() << " in atlas " << atlas_path
                  << " failed, packing aborted" << std::endl;
}

bool tiled_both_ways(const Placement& placement) {
    return placement.texture->tiled_u() && placement.texture->tiled_v();
}

CompoundStrategy removal_strategy_of(const SetSettings& set) {
    CompoundStrategy compound;
    for (RemovalStrategyKind kind : set.removal_strats) {
        // Kinds outside FURTHEST..SMALLEST_FROM_SMALLEST_GROUP throw before any strategy is added.
        // The others join the compound in the order the set lists them.
        if (kind < FURTHEST || kind > SMALLEST_FROM_SMALLEST_GROUP)
            throw std::runtime_error("Unrecognized removal strategy");
        compound.add(make_removal_strategy(kind));
    }
    return compound;
}

// Turns every placement so that the axis the strategy names is the longer one.
void precook_rotation(std::vector<Placement>& placements, PrecookStrategy strategy) {
    if (strategy == NO_PRECOOKING) {
        *verbose_stream << "Not performing rotation of textures." << std::endl;
        return;
    }
    *verbose_stream << "Rotating textures so that " << (strategy == MAJOR_UDIM ? "u" : "v")
                    << " has the largest dimension." << std::endl;
    for (Placement& placement : placements) {
        const PlacementSize size = placement_size(placement);
        // Only a strictly longer wrong axis turns a texture, so squares are never rotated. For
        // example, 64 wide by 256 high under MAJOR_UDIM gets rotation 90.
        if ((strategy == MAJOR_UDIM && size.height > size.width) ||
            (strategy == MAJOR_VDIM && size.width > size.height))
            placement.rotation = 90;
    }
}

const char* insertion_text(InsertionStrategy strategy) {
    switch (strategy) {
    case PIXEL_STEP: return "pixel step";
    case PIXEL_STEP_EXPANDING_SQUARE: return "pixel step, expanding square";
    case SMALL_STEP: return "small step";
    // Any strategy value not listed above is reported with this text.
    default: return "small step, expanding square";
    }
}

PackingOrder resolved_packing_order(PackingOrder order, PrecookStrategy precook) {
    // BY_PRECOOK takes the order that matches the precooked axis, and throws with NO_PRECOOKING,
    // since there is then no longer axis to sort by.
    if (order != BY_PRECOOK) return order;
    if (precook == MAJOR_UDIM) return DESC_UDIM_ASC_VDIM;
    if (precook == MAJOR_VDIM) return DESC_VDIM_ASC_UDIM;
    throw std::runtime_error("No precooking set but packing order is set to by precooking order");
}

const char* packing_order_text(PackingOrder order) {
    switch (order) {
    case DESC_DIM: return "descending dimension";
    case DESC_UDIM_ASC_VDIM: return "descending u-dimension, ascending v-dimension";
    case DESC_VDIM_ASC_UDIM: return "descending v-dimension, ascending u-dimension";
    // The only orders given empty text are those not named above; BY_PRECOOK never reaches here
    // because it is resolved first.
    default: return "";
    }
}

void describe_usage_and_insertion(const SetSettings& set) {
    std::ostream& verbose = *verbose_stream;
    verbose << "Generating atlases with a min usage ratio of " << format_float6(set.min_usage) << "." << std::endl;
    verbose << "Inserting textures using " << insertion_text(set.insertion_strat) << std::endl;
}

void describe_order_and_retries(const SetSettings& set, PackingOrder order) {
    std::ostream& verbose = *verbose_stream;
    verbose << "Inserting textures in " << packing_order_text(order) << std::endl;
    verbose << (set.try_alt_insertion ? "Will try" : "Will not try") << " alternative insertion strategy on failure"
            << std::endl;
    verbose << (set.try_rotate ? "Will try" : "Will not try") << " rotating failed inserts" << std::endl;
    verbose << "Rebalancing tree every " << set.rebalancing_interval << " successful inserts" << std::endl;
}

// Summed in 64 bits: a few hundred large textures overflow 32.
std::int64_t summed_area(const std::vector<Placement>& placements) {
    std::int64_t area = 0;
    for (const Placement& placement : placements) {
        const PlacementSize size = placement_size(placement);
        area += std::int64_t{size.width} * size.height;
    }
    return area;
}

}  // namespace

// This builds one atlas with no splitting. After a failed insert the remaining textures are left
// out, but the tree is still baked with whatever was placed.
void build_atlas(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs) {
    *verbose_stream << "Creating atlas " << set.path << "..." << std::endl;
    IntersectionTree tree = tree_for(set);
    for (const Placement& listed : set.placements) {
        const Placement placement = with_set_padding(listed, set);
        if (!tree.insert_texture(placement, true, false)) {
            report_failed_insert(placement, set.path);
            break;
        }
    }
    bake(tree, set, output_root, set.path, outputs);
    *verbose_stream << "Done." << std::endl;
}

void build_split_atlases(const SetSettings& set, const std::string& output_root, const SetOutputs& outputs) {
    *verbose_stream << "Creating splitted atlas, output root: " << output_root
                    << ", number of textures: " << set.placements.size() << std::endl;
    // FURTHEST needs position data, so its absence is refused before the removal strategy is
    // built.
    const bool wants_positions =
        std::find(set.removal_strats.begin(), set.removal_strats.end(), FURTHEST) != set.removal_strats.end();
    if (!set.has_positions && wants_positions)
        throw std::runtime_error("Furthest specified as removal strategy, but no position data is present");
    const CompoundStrategy removal = removal_strategy_of(set);
    *verbose_stream << "Removal strategy:" << std::endl << removal.describe() << std::endl;

    std::vector<Placement> uv_tiling, remaining;
    for (const Placement& placement : set.placements)
        (tiled_both_ways(placement) ? uv_tiling : remaining).push_back(with_set_padding(placement, set));
    // Only textures that are not uv-tiling are counted here; the check after the loop compares
    // this count with what was baked.
    const std::size_t to_bake = remaining.size();
    precook_rotation(remaining, set.precook_strat);
    // The order is resolved, and may be refused, only once the usage and insertion
    // settings were told.
    describe_usage_and_insertion(set);
    const PackingOrder order = resolved_packing_order(set.packing_order_strat, set.precook_strat);
    describe_order_and_retries(set, order);

    IntersectionTree tree = tree_for(set);
    std::size_t baked = 0;
    for (int atlas_number = 0; !remaining.empty(); ++atlas_number) {
        // The clear gives remaining a defined empty state after the move, so it can collect the
        // textures taken out during this round.
        std::vector<Placement> current = std::move(remaining);
        remaining.clear();
        while (!current.empty()) {
            // If the summed area exceeds the tree, the pack cannot succeed and is skipped, so a
            // texture is removed straight away. A 1024 by 1024 tree allows at most 1048576 texels.
            const bool may_fit = summed_area(current) <= std::int64_t{tree.width} * tree.height;
            if (may_fit && pack_textures(tree, current, set.min_usage, order, set.insertion_strat,
                                         set.try_alt_insertion, set.try_rotate, set.rebalancing_interval))
                break;
            // Each failed attempt moves one texture to the next round, so current shrinks by one
            // each time. The loop ends with either a successful pack or an empty list.
            const std::size_t removed = removal.pick_texture_to_remove(current);
            remaining.push_back(current[removed]);
            current.erase(current.begin() + static_cast<std::ptrdiff_t>(removed));
        }
        // Nothing packed: what is left fits into no atlas even on its own, and every
        // further round would end the same way.
        if (tree.placed.empty()) {
            for (const Placement& placement : remaining) report_failed_insert(placement, set.path);
            break;
        }
        // This adds up the textures that were actually baked across all rounds.
        baked += tree.placed.size();
        // Atlases are named atlas0, atlas1 and so on under the set's path, numbered by the round.
        bake(tree, set, output_root, set.path + "/atlas" + std::to_string(atlas_number), outputs);
        // The tree is emptied so the next round starts from its full area.
        tree.reset();
    }
    // This is reached when a round placed nothing and left textures unbaked.
    if (baked != to_bake)
        throw std::runtime_error("Failed to bake all textures that were supplied; only baked " +
                                 std::to_string(baked) + " of " + std::to_string(set.placements.size()));

    if (!uv_tiling.empty()) {
        *verbose_stream << "There were " << uv_tiling.size()
                        << " uv-tiling textures which will be placed in a separate texture set" << std::endl;
        // The copy keeps every setting of the set and changes only its placements and path.
        SetSettings texture_set = set;
        texture_set.placements = std::move(uv_tiling);
        texture_set.path += "/uv_tiling";
        write_texture_set(texture_set, output_root, outputs);
    }
    *verbose_stream << "Done." << std::endl;
}
