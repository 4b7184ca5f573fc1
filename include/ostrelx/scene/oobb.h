#pragma once

#include <array>
#include <cstdint>

#include "ostrelx/scene/math.h"

// Bounding volumes of scene objects: the axis-aligned box and sphere an object keeps
// in its own space, and the oriented box they make in world space.
namespace ost {

struct BoundingVolume {
    static constexpr std::uint32_t box_valid = 2;
    static constexpr std::uint32_t sphere_valid = 4;

    std::array<float, 3> min{};
    std::array<float, 3> max{};
    // Around the object's origin.
    float radius = 0.0f;
    std::uint32_t flags = 0;
};

// An oriented box in world space: rows 0..2 of `axes` are its axis directions and
// row 3 its centre.
struct OOBB {
    Matrix4 axes;
    Vector3 half_extent;

    // The box min..max of a space whose transform is `m`, in world space.
    static OOBB from_box(const Matrix4& m, const std::array<float, 3>& min, const std::array<float, 3>& max);

    Vector3 center() const { return axes.translation(); }
    // The point in the box's frame: its offset from the centre projected on each axis.
    Vector3 to_local(const Vector3& p) const;
    // From the point to the box; 0 inside.
    float distance(const Vector3& p) const;
    // Corner by index: bits 4, 2 and 1 choose + (set) or - (clear) along x, y, z.
    Vector3 corner(int index) const;
    // The box's footprint rectangle on the plane through the origin perpendicular to
    // the unit normal n, at the height of the box's lowest corner.
    std::array<Vector3, 4> quad_on_plane(const Vector3& n) const;
};

}  // namespace ost
