/*
 * Packs a list of placements into an intersection tree. pack_textures sorts them by the chosen
 * order and inserts them one by one through insert_all. It then checks that the used share of the
 * shrunk area reaches min_usage. A failed attempt, whether a placement fits nowhere or usage is
 * too low, may be retried once with the expanding-square flag flipped. The tree is reset before
 * every attempt and again after the final failure. Progress and outcomes go to the debug stream.
 */
#include "ostrelx/atlas/packing.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "ostrelx/atlas/float_format.h"
#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/atlas/vocabulary.h"

namespace {

// Widened before multiplying, so that two sides of 50000 texels do not overflow 32 bits.
std::int64_t area_of(const PlacementSize& size) { return std::int64_t{size.width} * size.height; }

// The placements in packing order; ties keep their order so atlases are
// reproducible. Each placement's size is worked out once, and only pointers are
// sorted with it: a placement is copied when it is placed.
std::vector<const Placement*> sorted_by_order(std::span<const Placement> placements, std::int32_t packing_order) {
    struct Sized {
        PlacementSize size;
        const Placement* placement;
    };
    std::vector<Sized> sized;
    sized.reserve(placements.size());
    for (const Placement& placement : placements) sized.push_back({placement_size(placement), &placement});
    // Stable-sorts the pairs with a comparison on sizes, so each comparison reads the sizes
    // computed once above instead of calling placement_size again.
    const auto by = [&](auto before) {
        std::stable_sort(sized.begin(), sized.end(), [&](const Sized& a, const Sized& b) { return before(a.size, b.size); });
    };
    switch (packing_order) {
    case DESC_DIM:
        by([](const PlacementSize& a, const PlacementSize& b) { return area_of(a) > area_of(b); });
        // Largest area first: 64x64 (4096) comes before 128x16 (2048).
        break;
    case DESC_UDIM_ASC_VDIM:
        by([](const PlacementSize& a, const PlacementSize& b) {
            // Widest first; among equal widths the shorter comes first, so 32x8 precedes 32x16.
            return a.width != b.width ? a.width > b.width : a.height < b.height;
        });
        break;
    case DESC_VDIM_ASC_UDIM:
        by([](const PlacementSize& a, const PlacementSize& b) {
            return a.height != b.height ? a.height > b.height : a.width < b.width;
        });
        break;
    default:
        // Any order value not listed in this switch raises here, before anything is inserted.
        throw std::runtime_error("Unknown packing order");
    }
    std::vector<const Placement*> sorted;
    sorted.reserve(sized.size());
    for (const Sized& entry : sized) sorted.push_back(entry.placement);
    return sorted;
}

struct InsertionFlags {
    bool pixel_step;
    bool expanding_square;
};

// Both PIXEL_STEP strategies set pixel_step and both EXPANDING_SQUARE strategies set
// expanding_square; any other value leaves both false.
InsertionFlags flags_of(std::int32_t insertion_strategy) {
    return {insertion_strategy == PIXEL_STEP || insertion_strategy == PIXEL_STEP_EXPANDING_SQUARE,
            insertion_strategy == PIXEL_STEP_EXPANDING_SQUARE || insertion_strategy == SMALL_STEP_EXPANDING_SQUARE};
}

// Writes a "*" each time another tenth of the list has been reached.
class ProgressMarks {
public:
    explicit ProgressMarks(std::size_t count) : count_(count) {}
    void at(std::size_t index) {
        // The percentage is truncated, so several indices can share a tenth; last_ keeps a mark
        // from repeating. With 1000 items, indices 100 to 109 all give 10, but only 100 writes a
        // mark.
        const int percent = static_cast<int>(static_cast<float>(index) / static_cast<float>(count_) * 100);
        if (percent % 10 == 0 && percent != last_) {
            *debug_stream << "*";
            last_ = percent;
        }
    }

private:
    std::size_t count_;
    int last_ = -1;
};

// One attempt: inserts every placement; false when one fits nowhere.
bool insert_all(IntersectionTree& tree, const std::vector<const Placement*>& working, InsertionFlags flags,
                bool try_rotate, std::int32_t rebalancing_interval) {
    ProgressMarks progress(working.size());
    tree.placed.reserve(working.size());
    for (std::size_t i = 0; i < working.size(); ++i) {
        progress.at(i);
        const Placement& placement = *working[i];
        if (tree.insert_texture(placement, flags.pixel_step, flags.expanding_square)) {
            // The count runs over all placements, not only the inserted ones, and only an
            // unrotated success checks it. With an interval of 280, the tree rebalances after the
            // 280th and 560th placement; 0 or less never rebalances.
            if (rebalancing_interval > 0 && (i + 1) % static_cast<std::size_t>(rebalancing_interval) == 0) {
                *debug_stream << "<";
                tree.rebalance();
                *debug_stream << ">";
            }
            continue;
        }
        if (!try_rotate) return false;
        // A copy is turned, so the caller's placement keeps its rotation; the copy gets 90
        // whatever rotation it had before.
        Placement turned = placement;
        turned.rotation = 90;
        if (!tree.insert_texture(turned, flags.pixel_step, flags.expanding_square)) return false;
        *debug_stream << "+";
    }
    return true;
}

}  // namespace

bool pack_textures(IntersectionTree& tree, std::span<const Placement> placements, float min_usage,
                   std::int32_t packing_order, std::int32_t insertion_strategy, bool try_alt_insertion,
                   bool try_rotate, std::int32_t rebalancing_interval) {
    InsertionFlags flags = flags_of(insertion_strategy);
    // Runs at most twice: the second pass sets alternative_tried, and a failure then returns at
    // the check below.
    for (bool alternative_tried = false;; alternative_tried = true) {
        tree.reset();
        const std::vector<const Placement*> working = sorted_by_order(placements, packing_order);
        *debug_stream << "Performing inserts (" << working.size() << ")... ";
        if (insert_all(tree, working, flags, try_rotate, rebalancing_interval)) {
            // Written so that a minimum that is no number (nan) asks for nothing, like 0.
            const bool usage_wanted = min_usage > 0;
            const float usage =
                usage_wanted ? static_cast<float>(tree.used_area()) / static_cast<float>(tree.shrunk_area()) : 0;
            if (!usage_wanted || usage >= min_usage) {
                *debug_stream << " success\n" << std::flush;
                return true;
            }
            *debug_stream << " failure (did not reach " << format_float6(min_usage) << " usage, only "
                          << format_float6(usage) << ")";
        } else {
            tree.reset();
            *debug_stream << " failure completing inserts";
        }
        if (!try_alt_insertion || alternative_tried) {
            tree.reset();
            *debug_stream << "\n" << std::flush;
            return false;
        }
        // Only the expanding-square choice flips; pixel_step stays as the strategy set it.
        flags.expanding_square = !flags.expanding_square;
        *debug_stream << ", trying alternative insertion strategy\n" << std::flush;
    }
}
