#pragma once

#include <cstdint>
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
    // A run of the sorted rectangles with what a search needs to pass it by: the
    // widest and tallest of them and the box around them all.
    struct Bucket {
        std::vector<Rect> rects;
        std::int32_t max_width = 0, max_height = 0;
        // The largest area: the widest and tallest alone let through blocks that fit in
        // none of the run, when its wide rectangles are flat and its tall ones narrow.
        std::int64_t max_area = 0;
        std::int32_t left = 0, right = 0, bottom = 0;
        void summarise();
        void add_to_summary(const Rect& rect);
        bool may_hold(const Query& query) const {
            return (max_width >= query.width) & (max_height >= query.height) &
                   (max_area >= std::int64_t{query.width} * query.height);
        }
        // One bit per rectangle, in order, set where the block's size fits in it.
        std::uint64_t large_enough(const Query& query) const;
        // One bit per rectangle, in order, set where it overlaps `taken`.
        std::uint64_t overlapping(const Rect& taken) const;
    };
    // The top-left grid point of `rect` where the block fits inside it, if any.
    static std::optional<Position> grid_corner(const Rect& rect, const Query& query);
    // Leaves out of `pieces` (what splitting left of rectangles that a rectangle ending
    // at `taken_bottom` was taken from) those below it that lie inside a rectangle.
    void drop_contained(std::vector<Rect>& pieces, std::int32_t taken_bottom) const;
    void insert(const Rect& rect);
    // The first bucket that may hold a rectangle starting on row `y` or below.
    std::size_t first_bucket_from_row(std::int32_t y) const;

    // The rectangles sorted top row first, then leftmost, in runs of a few dozen: a
    // search passes over a whole run of slivers too small for its block, or far from a
    // taken rectangle, at once, and an insert or removal moves only its own run.
    std::vector<Bucket> buckets_;
    // What an occupy splits off, kept between calls so that inserts do not allocate.
    std::vector<Rect> pieces_, survivors_;
};
