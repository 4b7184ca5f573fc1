#include "ostrelx/atlas/free_space.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

using Rect = FreeSpace::Rect;

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

bool contains(const Rect& outer, const Rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

// The smallest multiple of `step` at or above `value` (value >= 0, step >= 1).
std::int64_t round_up(std::int64_t value, std::int64_t step) { return (value + step - 1) / step * step; }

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

void FreeSpace::reset(std::int32_t width, std::int32_t height) {
    rects_.clear();
    if (width > 0 && height > 0) rects_.push_back({0, 0, width, height});
}

void FreeSpace::occupy(const Rect& taken) {
    // Only rectangles that start above the taken one's bottom can overlap it.
    std::vector<Rect> pieces;
    const auto below = std::partition_point(rects_.begin(), rects_.end(),
                                            [&](const Rect& free) { return free.y < taken.bottom(); });
    const auto kept = std::remove_if(rects_.begin(), below, [&](const Rect& free) {
        if (!overlaps(free, taken)) return false;
        pieces_left_free(free, taken, pieces);
        return true;
    });
    rects_.erase(kept, below);
    // A piece inside another free rectangle is not maximal. Pieces are checked against
    // each other and, below the taken rectangle, against the rectangles of their row;
    // finding the few others that lie inside an older rectangle would mean a walk over
    // most of the list at every insert, and keeping them costs the searches less.
    std::vector<Rect> survivors;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        bool inside_piece = false;
        for (std::size_t j = 0; j < pieces.size() && !inside_piece; ++j)
            inside_piece = j != i && contains(pieces[j], pieces[i]) && (!contains(pieces[i], pieces[j]) || j < i);
        if (!inside_piece) survivors.push_back(pieces[i]);
    }
    drop_contained(survivors, taken.bottom());
    for (const Rect& piece : survivors)
        rects_.insert(std::upper_bound(rects_.begin(), rects_.end(), piece, TopLeftFirst()), piece);
}

void FreeSpace::drop_contained(std::vector<Rect>& pieces, std::int32_t taken_bottom) const {
    const auto first_at_or_below = [&](std::int32_t y) {
        return std::partition_point(rects_.begin(), rects_.end(), [&](const Rect& free) { return free.y < y; });
    };
    // A piece below the taken rectangle lies inside another free rectangle only if that
    // one starts on the same row: one that starts higher and reaches as low would
    // overlap the taken rectangle, and none of those is left.
    const auto same_row_end = first_at_or_below(taken_bottom + 1);
    for (auto it = first_at_or_below(taken_bottom); it != same_row_end; ++it)
        std::erase_if(pieces, [&](const Rect& piece) { return piece.y == taken_bottom && contains(*it, piece); });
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
    for (auto it = rects_.begin(); it != rects_.end() && (!best || it->y <= best->y); ++it) {
        const std::optional<Position> corner = grid_corner(*it, query);
        if (!corner || std::int64_t{corner->x} + query.width > query.bound_u ||
            std::int64_t{corner->y} + query.height > query.bound_v)
            continue;
        if (!best || std::tie(corner->y, corner->x) < std::tie(best->y, best->x)) best = corner;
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
    for (const Rect& rect : rects_) {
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
    return best;
}
