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

    std::size_t size() const { return rects_.size(); }

private:
    struct TopLeftFirst {
        bool operator()(const Rect& a, const Rect& b) const;
    };
    // The top-left grid point of `rect` where the block fits inside it, if any.
    static std::optional<Position> grid_corner(const Rect& rect, const Query& query);
    // Leaves out of `pieces` (what splitting left of rectangles that a rectangle ending
    // at `taken_bottom` was taken from) those below it that lie inside a rectangle.
    void drop_contained(std::vector<Rect>& pieces, std::int32_t taken_bottom) const;

    // Sorted top row first, then leftmost: a plain vector, since the searches walk it
    // from the front far more often than rectangles come and go.
    std::vector<Rect> rects_;
};
