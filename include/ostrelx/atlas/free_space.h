#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

// The free part of an atlas as a list of free rectangles that holds all its maximal
// free rectangles (every free rectangle of the atlas lies inside one of them), and
// some that lie inside others, which never change an answer. It answers where the scan of the
// insertion tree would first find room without testing position after position:
// the first free position of a raster scan (topmost row first, leftmost in it, on a
// grid of steps) is the top-left grid point of one of these rectangles.
class FreeSpace {
public:
    struct Rect {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        std::int32_t right() const { return x + width; }
        std::int32_t bottom() const { return y + height; }
    };
    struct Position {
        std::int32_t x = 0, y = 0;
    };
    // What a block of `width` x `height` needs of the scan: positions on multiples of
    // the steps, the block inside (0, 0) to (bound_u, bound_v).
    struct Query {
        std::int32_t width, height, step_u, step_v, bound_u, bound_v;
    };

    // All of (0, 0, width, height) free.
    void reset(std::int32_t width, std::int32_t height);
    // Marks a rectangle of the atlas as taken.
    void occupy(const Rect& taken);

    // The first position of the raster scan where the block is free, if any.
    std::optional<Position> first_fit(const Query& query) const;
    // The same for the growing squares of the expanding-square scan: the first square
    // of `square_bounds` (in order) in which the block has a position wins, and in it
    // the first position of the raster scan.
    std::optional<Position> first_fit_in_squares(const Query& query, std::span<const Position> square_bounds) const;

    std::size_t size() const;

private:
    struct TopLeftFirst {
        bool operator()(const Rect& a, const Rect& b) const;
    };
    // What a search needs to pass a run of rectangles by: the widest and tallest of
    // them and the box around them all.
    struct Summary {
        std::int32_t max_width = 0, max_height = 0;
        // The largest area: the widest and tallest alone let through blocks that fit in
        // none of the run, when its wide rectangles are flat and its tall ones narrow.
        std::int64_t max_area = 0;
        std::int32_t left = std::numeric_limits<std::int32_t>::max();
        std::int32_t right = std::numeric_limits<std::int32_t>::min();
        std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
        void add(const Rect& rect) {
            max_width = std::max(max_width, rect.width);
            max_height = std::max(max_height, rect.height);
            max_area = std::max(max_area, std::int64_t{rect.width} * rect.height);
            left = std::min(left, rect.x);
            right = std::max(right, rect.right());
            bottom = std::max(bottom, rect.bottom());
        }
        // Whether the rectangle reaches one of the extremes (`|` on ints: without branches).
        bool held_by(const Rect& rect) const {
            return int{rect.width == max_width} | int{rect.height == max_height} |
                   int{std::int64_t{rect.width} * rect.height == max_area} | int{rect.x == left} |
                   int{rect.right() == right} | int{rect.bottom() == bottom};
        }
    };
    // A run of the sorted rectangles and its summary.
    struct Bucket {
        std::vector<Rect> rects;
        Summary summary;
        void summarise();
        bool may_hold(const Query& query) const {
            return (summary.max_width >= query.width) & (summary.max_height >= query.height) &
                   (summary.max_area >= std::int64_t{query.width} * query.height);
        }
        // One bit per rectangle, in order, set where the block's size fits in it.
        std::uint64_t large_enough(const Query& query) const;
        // One bit per rectangle, in order, set where it overlaps `taken`.
        std::uint64_t overlapping(const Rect& taken) const;
        // Takes out the rectangles marked in `overlapping` and adds what `taken` leaves
        // of each to `pieces`, one list per side of `taken`.
        void remove_overlapping(std::uint64_t overlapping, const Rect& taken, std::array<std::vector<Rect>, 4>& pieces);
    };
    // The top-left grid point of `rect` where the block fits inside it, if any.
    static std::optional<Position> grid_corner(const Rect& rect, const Query& query);
    // Leaves out of `pieces` (what splitting left of rectangles that a rectangle ending
    // at `taken_bottom` was taken from) those below it that lie inside a rectangle.
    void drop_contained(std::vector<Rect>& pieces, std::int32_t taken_bottom) const;
    void insert(const Rect& rect);
    // Joins runs, from the one before `first_changed` to the one after `last_changed`,
    // that removals left short.
    void join_short_runs(std::size_t first_changed, std::size_t last_changed);
    // The first bucket that may hold a rectangle starting on row `y` or below.
    std::size_t first_bucket_from_row(std::int32_t y) const;

    // The rectangles sorted top row first, then leftmost, in runs of a few dozen: a
    // search passes over a whole run of slivers too small for its block, or far from a
    // taken rectangle, at once, and an insert or removal moves only its own run.
    std::vector<Bucket> buckets_;
    // What an occupy splits off, kept between calls so that inserts do not allocate.
    std::array<std::vector<Rect>, 4> pieces_;
    std::vector<Rect> survivors_;
};
