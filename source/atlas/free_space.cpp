#include "ostrelx/atlas/free_space.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>
#include <vector>

namespace {

using Rect = FreeSpace::Rect;

// A run of rectangles this long is cut in two halves of this length; a run stays
// below 64, so one bit per rectangle of a run fits a word.
constexpr std::size_t bucket_split_size = 32;
static_assert(2 * bucket_split_size <= 64);

// Without branches (`&`, not `&&`): the searches test long runs of rectangles, and
// which pass depends on sizes that vary at random, so branches would mostly be mispredicted.
bool overlaps(const Rect& a, const Rect& b) {
    return (a.x < b.right()) & (b.x < a.right()) & (a.y < b.bottom()) & (b.y < a.bottom());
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
// above and below it, each as long as `free` itself.
void pieces_left_free(const Rect& free, const Rect& taken, std::vector<Rect>& out) {
    if (taken.x > free.x) out.push_back({free.x, free.y, taken.x - free.x, free.height});
    if (taken.right() < free.right()) out.push_back({taken.right(), free.y, free.right() - taken.right(), free.height});
    if (taken.y > free.y) out.push_back({free.x, free.y, free.width, taken.y - free.y});
    if (taken.bottom() < free.bottom())
        out.push_back({free.x, taken.bottom(), free.width, free.bottom() - taken.bottom()});
}

}  // namespace

bool FreeSpace::TopLeftFirst::operator()(const Rect& a, const Rect& b) const {
    return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
}

void FreeSpace::Bucket::summarise() {
    max_width = max_height = 0;
    max_area = 0;
    left = std::numeric_limits<std::int32_t>::max();
    right = bottom = std::numeric_limits<std::int32_t>::min();
    for (const Rect& rect : rects) add_to_summary(rect);
}

void FreeSpace::Bucket::add_to_summary(const Rect& rect) {
    max_width = std::max(max_width, rect.width);
    max_height = std::max(max_height, rect.height);
    max_area = std::max(max_area, std::int64_t{rect.width} * rect.height);
    left = std::min(left, rect.x);
    right = std::max(right, rect.right());
    bottom = std::max(bottom, rect.bottom());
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
    std::vector<Rect>& pieces = pieces_;
    pieces.clear();
    for (Bucket& bucket : buckets_) {
        // Only rectangles that start above the taken one's bottom can overlap it.
        if (bucket.rects.front().y >= taken.bottom()) break;
        if (bucket.left >= taken.right() || bucket.right <= taken.x || bucket.bottom <= taken.y) continue;
        const std::uint64_t overlapping = bucket.overlapping(taken);
        if (!overlapping) continue;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < bucket.rects.size(); ++i) {
            if (overlapping >> i & 1) pieces_left_free(bucket.rects[i], taken, pieces);
            else bucket.rects[kept++] = bucket.rects[i];
        }
        bucket.rects.resize(kept);
        bucket.summarise();
    }
    // Runs that removals left short join the next one.
    for (std::size_t i = 0; i < buckets_.size();) {
        if (i + 1 < buckets_.size() && buckets_[i].rects.size() + buckets_[i + 1].rects.size() <= bucket_split_size) {
            Bucket& next = buckets_[i + 1];
            next.rects.insert(next.rects.begin(), buckets_[i].rects.begin(), buckets_[i].rects.end());
            next.summarise();
            buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (buckets_[i].rects.empty()) {
            buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // A piece inside another free rectangle is not maximal. Pieces are checked against
    // each other and, below the taken rectangle, against the rectangles of their row;
    // finding the few others that lie inside an older rectangle would mean a walk over
    // most of the list at every insert, and keeping them costs the searches less.
    std::vector<Rect>& survivors = survivors_;
    survivors.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        bool inside_piece = false;
        for (std::size_t j = 0; j < pieces.size() && !inside_piece; ++j)
            inside_piece = j != i && contains(pieces[j], pieces[i]) && (!contains(pieces[i], pieces[j]) || j < i);
        if (!inside_piece) survivors.push_back(pieces[i]);
    }
    drop_contained(survivors, taken.bottom());
    for (const Rect& piece : survivors) insert(piece);
}

void FreeSpace::insert(const Rect& rect) {
    if (buckets_.empty()) {
        buckets_.push_back({{rect}});
        buckets_.back().summarise();
        return;
    }
    // Into the last run whose first rectangle does not come after it (or the first run).
    auto run = std::upper_bound(buckets_.begin(), buckets_.end(), rect,
                                [](const Rect& r, const Bucket& b) { return TopLeftFirst()(r, b.rects.front()); });
    if (run != buckets_.begin()) --run;
    run->rects.insert(std::upper_bound(run->rects.begin(), run->rects.end(), rect, TopLeftFirst()), rect);
    run->add_to_summary(rect);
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
