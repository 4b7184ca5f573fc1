/*
 * Geometry of an oriented bounding box stored as a frame matrix and half extents. Rows 0 to 2 of
 * the frame act as the box's axes, and from_box puts the box centre into the frame's translation.
 * Points enter the box's frame by subtracting the centre and taking dot products with those rows.
 * Containment, distance and raycast all work on such local coordinates against the half extents.
 * Corners are numbered by three bits, and corner, debug_draw and quad_on_plane share that
 * numbering. operator< gives a lexicographic order over every number in a box.
 */
#include "ostrelx/scene/oobb.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/line_object.h"

namespace ost {

namespace {

// Below this a direction has no usable length and becomes zero.
constexpr float shortest_direction = 0.0001f;

float component(const Vector3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
float& component(Vector3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

bool within(const Vector3& local, const Vector3& extents, int axis) {
    const float value = component(local, axis);
    const float extent = component(extents, axis);
    return -extent <= value && value <= extent;
}

bool within_box(const Vector3& local, const Vector3& extents) {
    return within(local, extents, 0) && within(local, extents, 1) && within(local, extents, 2);
}

// A vector shorter than 0.0001 becomes zero instead of being normalized, so a near-zero length is
// never divided by.
Vector3 unit_or_zero(const Vector3& v) { return length(v) < shortest_direction ? Vector3{} : normalized(v); }

// A direction in the box's frame, turned into world space (no translation).
Vector3 frame_direction(const Matrix4& frame, const Vector3& d) {
    // Uses the same rows as axes as to_local does, so this maps local directions back to world
    // space.
    return frame.row(0) * d.x + frame.row(1) * d.y + frame.row(2) * d.z;
}

}  // namespace

OOBB OOBB::from_box(const Matrix4& m, const std::array<float, 3>& min, const std::array<float, 3>& max) {
    // min and max are given in m's space. For example, min (0,0,0) and max (2,4,6) give local
    // centre (1,2,3), mapped through m, and half extents (1,2,3). The frame keeps m's axes.
    OOBB box;
    box.frame = m;
    Vector3 c{(min[0] + max[0]) / 2.0f, (min[1] + max[1]) / 2.0f, (min[2] + max[2]) / 2.0f};
    box.frame.set_translation(transform_point(c, m));
    box.half_extents = {0.5f * (max[0] - min[0]), 0.5f * (max[1] - min[1]), 0.5f * (max[2] - min[2])};
    return box;
}

// A full edge is twice the half extent, hence the factor 8. For example, half extents (1,2,3) give
// 48.
float OOBB::volume() const { return 8.0f * half_extents.x * half_extents.y * half_extents.z; }

float OOBB::area() const {
    const Vector3& e = half_extents;
    return 4.0f * (e.x * e.y + e.z * e.x + e.z * e.y);
}

Vector3 OOBB::to_local(const Vector3& p) const {
    Vector3 d = p - center();
    // Each dot product gives the coordinate along one axis row. These are world lengths when the
    // rows are unit length.
    return {dot(d, frame.row(0)), dot(d, frame.row(1)), dot(d, frame.row(2))};
}

float OOBB::distance(const Vector3& p) const {
    Vector3 l = to_local(p);
    // Per axis, excess is how far a local coordinate lies beyond the half extent, and it is zero
    // inside. For example, half extents (1,1,1) and local (3,0,0) give excess (2,0,0), so the
    // distance is 2. Any point inside the box gives 0.
    auto excess = [](float v, float e) { return std::max(std::fabs(v) - e, 0.0f); };
    Vector3 e{excess(l.x, half_extents.x), excess(l.y, half_extents.y), excess(l.z, half_extents.z)};
    return std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z);
}

bool OOBB::point_inside(const Vector3& p) const { return within_box(to_local(p), half_extents); }

Vector3 OOBB::corner(int index) const {
    // Bit 4 picks the sign along x, bit 2 along y and bit 1 along z. Index 0 is (-,-,-), 7 is
    // (+,+,+), and 5 (binary 101) is +x, -y, +z.
    auto sign = [index](int bit) { return (index & bit) != 0 ? 1.0f : -1.0f; };
    return center() + frame.row(0) * (sign(4) * half_extents.x) + frame.row(1) * (sign(2) * half_extents.y) +
           frame.row(2) * (sign(1) * half_extents.z);
}

Vector3 OOBB::edge(int axis) const {
    if (axis < 0 || axis > 2) throw std::out_of_range("Box edge axis " + std::to_string(axis) + " is not 0, 1 or 2.");
    // Returns the half-length vector along the axis, not the full edge.
    return frame.row(axis) * component(half_extents, axis);
}

std::array<Vector3, 4> OOBB::quad_on_plane(const Vector3& n) const {
    // Picks the box axis with the smallest absolute dot product with n, the one closest to lying
    // in the plane. It then removes that axis's component along n to get u, and takes v = n × u.
    int least = 0;
    for (int axis = 1; axis < 3; ++axis)
        if (std::fabs(dot(frame.row(axis), n)) < std::fabs(dot(frame.row(least), n))) least = axis;
    Vector3 u = unit_or_zero(frame.row(least) - n * dot(frame.row(least), n));
    Vector3 v = cross(n, u);

    constexpr float inf = std::numeric_limits<float>::infinity();
    float umin = inf, umax = -inf, vmin = inf, vmax = -inf, zmin = inf;
    // The extremes of all 8 corners along u and v bound the quad.
    for (int i = 0; i < 8; ++i) {
        Vector3 c = corner(i);
        umin = std::min(umin, dot(c, u));
        umax = std::max(umax, dot(c, u));
        vmin = std::min(vmin, dot(c, v));
        vmax = std::max(vmax, dot(c, v));
        zmin = std::min(zmin, c.z);
    }
    // Corners go around the rectangle in order: (umin,vmin), (umin,vmax), (umax,vmax),
    // (umax,vmin).
    std::array<Vector3, 4> quad{u * umin + v * vmin, u * umin + v * vmax, u * umax + v * vmax, u * umax + v * vmin};
    // Every quad point takes the lowest world z among the corners.
    for (Vector3& point : quad) point.z = zmin;
    return quad;
}

BoxHit OOBB::raycast(const Vector3& from, const Vector3& to) const {
    const Vector3 start = to_local(from);
    const Vector3 d = to_local(to) - start;
    // A segment that starts inside hits at its start. The normal points from the centre to the
    // start, and is zero when the start is at the centre.
    if (within_box(start, half_extents)) return {true, from, unit_or_zero(from - center())};

    // The segment runs for t in 0..1; a little slack past 1 is searched, then refused
    // below, so a face met only just beyond the end does not count.
    float best = 1.0001f;
    BoxHit local;
    for (int i = 0; i < 3; ++i) {
        const float di = component(d, i);
        if (di == 0.0f) continue;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        for (float side : {-1.0f, 1.0f}) {
            // d is in local coordinates, so t is the fraction of the segment at which it reaches
            // the face plane at ±half extent on axis i.
            const float t = (side * component(half_extents, i) - component(start, i)) / di;
            if (t < 0.0f || t > best) continue;
            const Vector3 p = start + d * t;
            // The crossing lies on the face only if it is within the extents of the other two
            // axes.
            if (!within(p, half_extents, j) || !within(p, half_extents, k)) continue;
            // An equal t replaces the earlier face: later faces win ties.
            best = t;
            local.hit = true;
            local.point = p;
            local.normal = {};
            component(local.normal, i) = side;
        }
    }
    if (!local.hit || best > 1.0f) return {};
    // The local point and normal go back to world space through the frame rows, and the point then
    // gets the centre added.
    return {true, frame_direction(frame, local.point) + center(), frame_direction(frame, local.normal)};
}

void OOBB::debug_draw(std::uint32_t colour) const {
    LineObject3D* lines = LineObject3D::instance();
    if (lines == nullptr) return;
    // For each corner below 7 and each bit it lacks, draws a line to the corner with that bit set.
    // That draws all 12 edges once each. Corner 7 has every bit set, so it adds nothing.
    for (int i = 0; i < 7; ++i)
        for (int bit : {1, 2, 4})
            if ((i | bit) != i) lines->add_line(corner(i), corner(i | bit), colour);
}

bool operator<(const OOBB& a, const OOBB& b) {
    // Rows 0..3 by their first three components, then the fourth column, then the
    // half extents; the first pair that differs decides.
    std::array<float, 19> left{}, right{};
    std::size_t at = 0;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column, ++at) {
            left[at] = a.frame.at(row, column);
            right[at] = b.frame.at(row, column);
        }
    for (int row = 0; row < 4; ++row, ++at) {
        left[at] = a.frame.at(row, 3);
        right[at] = b.frame.at(row, 3);
    }
    for (int axis = 0; axis < 3; ++axis, ++at) {
        left[at] = component(a.half_extents, axis);
        right[at] = component(b.half_extents, axis);
    }
    for (std::size_t i = 0; i < left.size(); ++i)
        if (left[i] != right[i]) return left[i] < right[i];
    // Equal boxes compare false both ways, as a strict ordering requires.
    return false;
}

}  // namespace ost
