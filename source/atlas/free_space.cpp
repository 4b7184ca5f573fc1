#include "ostrelx/atlas/free_space.h"

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>
#include <vector>

namespace {

using Rect = FreeSpace::Rect;

// A run of rectangles this long is cut in two halves of this length; a run stays
// below 64, so one bit per rectangle of a run fits a word.
constexpr std::size_t bucket_split_size = 32;
static_assert(2 * bucket_split_size <= 64);

// Without branches (`&` on ints, not `&&`): the searches test long runs of rectangles, and
// which pass depends on sizes that vary at random, so branches would mostly be mispredicted.
bool overlaps(const Rect& a, const Rect& b) {
    return int{a.x < b.right()} & int{b.x < a.right()} & int{a.y < b.bottom()} & int{b.y < a.bottom()};
}

bool large_enough_for(const Rect& rect, const FreeSpace::Query& query) {
    return (rect.width >= query.width) & (rect.height >= query.height);
}

bool contains(const Rect& outer, const Rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

// The smallest multiple of `step` at or above `value` (value >= 0, step >= 1). The
// pixel step is 1, which needs no division: searches round several corners per block.
std::int64_t round_up(std::int64_t value, std::int64_t step) {
    return step == 1 ? value : (value + step - 1) / step * step;
}

// The largest rectangles of `free` that `taken` leaves: the strips left of, right of,
// above and below it, each as long as `free` itself. Each side has a list of its own:
// a strip lies inside no strip of another side (the one left of `taken` ends where
// `taken` starts, and every other strip reaches past that line or lies wholly above
// or below `taken`, where the left strip does not), so pieces need only be checked
// against those of their side.
void pieces_left_free(const Rect& free, const Rect& taken, std::array<std::vector<Rect>, 4>& by_side) {
    if (taken.x > free.x) by_side[0].push_back({free.x, free.y, taken.x - free.x, free.height});
    if (taken.right() < free.right())
        by_side[1].push_back({taken.right(), free.y, free.right() - taken.right(), free.height});
    if (taken.y > free.y) by_side[2].push_back({free.x, free.y, free.width, taken.y - free.y});
    if (taken.bottom() < free.bottom())
        by_side[3].push_back({free.x, taken.bottom(), free.width, free.bottom() - taken.bottom()});
}

// Appends the pieces of one side that lie inside no other piece; of pieces that are
// equal, the first.
void append_maximal(const std::vector<Rect>& pieces, std::vector<Rect>& out) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        bool inside_piece = false;
        for (std::size_t j = 0; j < pieces.size() && !inside_piece; ++j)
            inside_piece = j != i && contains(pieces[j], pieces[i]) && (!contains(pieces[i], pieces[j]) || j < i);
        if (!inside_piece) out.push_back(pieces[i]);
    }
}

}  // namespace

bool FreeSpace::TopLeftFirst::operator()(const Rect& a, const Rect& b) const {
    return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
}

void FreeSpace::Bucket::summarise() {
    Summary made;
    for (const Rect& rect : rects) made.add(rect);
    summary = made;
}

std::uint64_t FreeSpace::Bucket::large_enough(const Query& query) const {
    std::uint64_t large = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) large |= std::uint64_t{large_enough_for(rects[i], query)} << i;
    return large;
}

std::uint64_t FreeSpace::Bucket::overlapping(const Rect& taken) const {
    std::uint64_t overlapping = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) overlapping |= std::uint64_t{overlaps(rects[i], taken)} << i;
    return overlapping;
}

std::size_t FreeSpace::size() const {
    std::size_t count = 0;
    for (const Bucket& bucket : buckets_) count += bucket.rects.size();
    return count;
}

void FreeSpace::reset(std::int32_t width, std::int32_t height) {
    buckets_.clear();
    if (width > 0 && height > 0) insert({0, 0, width, height});
}

void FreeSpace::occupy(const Rect& taken) {
    for (std::vector<Rect>& side : pieces_) side.clear();
    // The runs that lost rectangles: only they and their neighbours can have become short.
    std::size_t first_changed = buckets_.size(), last_changed = 0;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        Bucket& bucket = buckets_[b];
        // Only rectangles that start above the taken one's bottom can overlap it.
        if (bucket.rects.front().y >= taken.bottom()) break;
        const Summary& box = bucket.summary;
        if (box.left >= taken.right() || box.right <= taken.x || box.bottom <= taken.y) continue;
        const std::uint64_t overlapping = bucket.overlapping(taken);
        if (!overlapping) continue;
        bucket.remove_overlapping(overlapping, taken, pieces_);
        first_changed = std::min(first_changed, b);
        last_changed = b;
    }
    if (first_changed < buckets_.size()) join_short_runs(first_changed, last_changed);
    // A piece inside another free rectangle is not maximal. Pieces are checked against
    // each other and, below the taken rectangle, against the rectangles of their row;
    // finding the few others that lie inside an older rectangle would mean a walk over
    // most of the list at every insert, and keeping them costs the searches less.
    std::vector<Rect>& survivors = survivors_;
    survivors.clear();
    for (const std::vector<Rect>& side : pieces_) append_maximal(side, survivors);
    drop_contained(survivors, taken.bottom());
    for (const Rect& piece : survivors) insert(piece);
}

void FreeSpace::Bucket::remove_overlapping(std::uint64_t overlapping, const Rect& taken,
                                           std::array<std::vector<Rect>, 4>& pieces) {
    // The summary is made again only when a rectangle that goes held one of its
    // extremes: the others leave every maximum and minimum as it was.
    bool extreme_removed = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const Rect rect = rects[i];
        if (overlapping >> i & 1) {
            pieces_left_free(rect, taken, pieces);
            extreme_removed |= summary.held_by(rect);
        } else {
            rects[kept++] = rect;
        }
    }
    rects.resize(kept);
    if (extreme_removed) summarise();
}

void FreeSpace::join_short_runs(std::size_t first_changed, std::size_t last_changed) {
    // Runs that removals left short join the next one, or go when empty. Every other
    // pair of neighbours was long enough together before, and joining only makes runs
    // longer, so the pass starts at the run before the first that changed and ends
    // after the last.
    std::size_t i = first_changed > 0 ? first_changed - 1 : 0;
    std::size_t end = last_changed + 1;
    while (i < end && i < buckets_.size()) {
        if (i + 1 < buckets_.size() && buckets_[i].rects.size() + buckets_[i + 1].rects.size() <= bucket_split_size) {
            Bucket& next = buckets_[i + 1];
            next.rects.insert(next.rects.begin(), buckets_[i].rects.begin(), buckets_[i].rects.end());
            next.summarise();
            buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(i));
            --end;
        } else if (buckets_[i].rects.empty()) {
            buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(i));
            --end;
        } else {
            ++i;
        }
    }
}

void FreeSpace::insert(const Rect& rect) {
    if (buckets_.empty()) {
        Bucket& first = buckets_.emplace_back();
        first.rects.push_back(rect);
        first.summarise();
        return;
    }
    // Into the last run whose first rectangle does not come after it (or the first run).
    auto run = std::upper_bound(buckets_.begin(), buckets_.end(), rect,
                                [](const Rect& r, const Bucket& b) { return TopLeftFirst()(r, b.rects.front()); });
    if (run != buckets_.begin()) --run;
    run->rects.insert(std::upper_bound(run->rects.begin(), run->rects.end(), rect, TopLeftFirst()), rect);
    run->summary.add(rect);
    if (run->rects.size() < 2 * bucket_split_size) return;
    Bucket second;
    second.rects.assign(run->rects.begin() + bucket_split_size, run->rects.end());
    run->rects.resize(bucket_split_size);
    run->summarise();
    second.summarise();
    buckets_.insert(run + 1, std::move(second));
}

std::size_t FreeSpace::first_bucket_from_row(std::int32_t y) const {
    const auto after = std::partition_point(buckets_.begin(), buckets_.end(),
                                            [&](const Bucket& bucket) { return bucket.rects.front().y < y; });
    return after == buckets_.begin() ? 0 : static_cast<std::size_t>(after - buckets_.begin()) - 1;
}

void FreeSpace::drop_contained(std::vector<Rect>& pieces, std::int32_t taken_bottom) const {
    // A piece below the taken rectangle lies inside another free rectangle only if that
    // one starts on the same row: one that starts higher and reaches as low would
    // overlap the taken rectangle, and none of those is left.
    for (std::size_t b = first_bucket_from_row(taken_bottom); b < buckets_.size(); ++b) {
        if (buckets_[b].rects.front().y > taken_bottom) return;
        for (const Rect& free : buckets_[b].rects) {
            if (free.y < taken_bottom) continue;
            if (free.y > taken_bottom) return;
            std::erase_if(pieces, [&](const Rect& piece) { return piece.y == taken_bottom && contains(free, piece); });
        }
    }
}

std::optional<FreeSpace::Position> FreeSpace::grid_corner(const Rect& rect, const Query& query) {
    // Most rectangles are slivers too small for the block: refuse them before dividing.
    if (rect.width < query.width || rect.height < query.height) return std::nullopt;
    const std::int64_t x = round_up(rect.x, query.step_u), y = round_up(rect.y, query.step_v);
    if (x + query.width > rect.right() || y + query.height > rect.bottom()) return std::nullopt;
    return Position{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::optional<FreeSpace::Position> FreeSpace::first_fit(const Query& query) const {
    std::optional<Position> best;
    // Rectangles come top row first; once one starts below the best row found, no
    // later one can give an earlier position.
    for (const Bucket& bucket : buckets_) {
        if (best && bucket.rects.front().y > best->y) break;
        if (!bucket.may_hold(query)) continue;
        for (std::uint64_t large = bucket.large_enough(query); large; large &= large - 1) {
            const Rect& rect = bucket.rects[static_cast<std::size_t>(std::countr_zero(large))];
            if (best && rect.y > best->y) break;
            const std::optional<Position> corner = grid_corner(rect, query);
            if (!corner || std::int64_t{corner->x} + query.width > query.bound_u ||
                std::int64_t{corner->y} + query.height > query.bound_v)
                continue;
            if (!best || std::tie(corner->y, corner->x) < std::tie(best->y, best->x)) best = corner;
        }
    }
    return best;
}

std::optional<FreeSpace::Position> FreeSpace::first_fit_in_squares(const Query& query,
                                                                    std::span<const Position> square_bounds) const {
    // The squares grow in both directions, so the first one that admits a position is
    // found by a binary search along each axis.
    const auto first_square = [&](std::int64_t needed_u, std::int64_t needed_v) {
        const auto u = std::partition_point(square_bounds.begin(), square_bounds.end(),
                                            [&](const Position& bound) { return bound.x < needed_u; });
        const auto v = std::partition_point(square_bounds.begin(), square_bounds.end(),
                                            [&](const Position& bound) { return bound.y < needed_v; });
        return static_cast<std::size_t>(std::max(u, v) - square_bounds.begin());
    };
    std::optional<Position> best;
    std::size_t best_square = square_bounds.size();
    for (const Bucket& bucket : buckets_) {
        if (!bucket.may_hold(query)) continue;
        for (std::uint64_t large = bucket.large_enough(query); large; large &= large - 1) {
            const Rect& rect = bucket.rects[static_cast<std::size_t>(std::countr_zero(large))];
            const std::optional<Position> corner = grid_corner(rect, query);
            if (!corner) continue;
            const std::size_t square =
                first_square(std::int64_t{corner->x} + query.width, std::int64_t{corner->y} + query.height);
            if (square >= square_bounds.size()) continue;
            if (square < best_square ||
                (square == best_square && std::tie(corner->y, corner->x) < std::tie(best->y, best->x))) {
                best = corner;
                best_square = square;
            }
        }
    }
    return best;
}
