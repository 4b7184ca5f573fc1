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

// Where a segment first meets a box, and the face's outward normal there.
struct BoxHit {
    bool hit = false;
    Vector3 point;
    Vector3 normal;
};

// An oriented box in world space: rows 0..2 of `frame` are its axis directions and
// row 3 its centre. The fourth column takes part only in comparisons.
struct OOBB {
    Matrix4 frame;
    Vector3 half_extents;

    // The box min..max of a space whose transform is `m`, in world space.
    static OOBB from_box(const Matrix4& m, const std::array<float, 3>& min, const std::array<float, 3>& max);

    Vector3 center() const { return frame.translation(); }
    // Twice the half extents.
    Vector3 size() const { return half_extents * 2.0f; }
    float volume() const;
    // Half the surface area: scripts have always been given this figure.
    float area() const;
    // The point in the box's frame: its offset from the centre projected on each axis.
    Vector3 to_local(const Vector3& p) const;
    // From the point to the box; 0 inside.
    float distance(const Vector3& p) const;
    // Inside or on the faces.
    bool point_inside(const Vector3& p) const;
    // Corner by index: bits 4, 2 and 1 choose + (set) or - (clear) along x, y, z;
    // higher bits are ignored.
    Vector3 corner(int index) const;
    // The axis (0, 1 or 2; anything else raises std::out_of_range) scaled by its half
    // extent.
    Vector3 edge(int axis) const;
    // The box's footprint rectangle on the plane through the origin perpendicular to
    // the unit normal n, at the height of the box's lowest corner.
    std::array<Vector3, 4> quad_on_plane(const Vector3& n) const;
    // The first point of the segment from..to inside the box. A segment that starts
    // inside hits at `from`, its normal pointing away from the centre.
    BoxHit raycast(const Vector3& from, const Vector3& to) const;
    // The twelve edges into the process-wide debug line buffer, when there is one.
    void debug_draw(std::uint32_t colour) const;

    // All nineteen floats equal.
    friend bool operator==(const OOBB&, const OOBB&) = default;
    // Lexicographic: the frame's rows 0..3 (x, y, z), their fourth components, then
    // the half extents.
    friend bool operator<(const OOBB& a, const OOBB& b);
};

}  // namespace ost
