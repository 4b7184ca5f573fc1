#include "ostrelx/scene/oobb.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ost {

OOBB OOBB::from_box(const Matrix4& m, const std::array<float, 3>& min, const std::array<float, 3>& max) {
    OOBB box;
    box.axes = m;
    Vector3 c{(min[0] + max[0]) / 2.0f, (min[1] + max[1]) / 2.0f, (min[2] + max[2]) / 2.0f};
    box.axes.set_translation(transform_point(c, m));
    box.half_extent = {0.5f * (max[0] - min[0]), 0.5f * (max[1] - min[1]), 0.5f * (max[2] - min[2])};
    return box;
}

Vector3 OOBB::to_local(const Vector3& p) const {
    Vector3 d = p - center();
    return {dot(d, axes.row(0)), dot(d, axes.row(1)), dot(d, axes.row(2))};
}

float OOBB::distance(const Vector3& p) const {
    Vector3 l = to_local(p);
    auto excess = [](float v, float e) { return std::max(std::fabs(v) - e, 0.0f); };
    Vector3 e{excess(l.x, half_extent.x), excess(l.y, half_extent.y), excess(l.z, half_extent.z)};
    return std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z);
}

Vector3 OOBB::corner(int index) const {
    auto sign = [index](int bit) { return (index & bit) != 0 ? 1.0f : -1.0f; };
    return center() + axes.row(0) * (sign(4) * half_extent.x) + axes.row(1) * (sign(2) * half_extent.y) +
           axes.row(2) * (sign(1) * half_extent.z);
}

std::array<Vector3, 4> OOBB::quad_on_plane(const Vector3& n) const {
    int least = 0;
    for (int axis = 1; axis < 3; ++axis)
        if (std::fabs(dot(axes.row(axis), n)) < std::fabs(dot(axes.row(least), n))) least = axis;
    Vector3 u = axes.row(least) - n * dot(axes.row(least), n);
    u = length(u) < 0.0001f ? Vector3{} : normalized(u);
    Vector3 v = cross(n, u);

    constexpr float inf = std::numeric_limits<float>::infinity();
    float umin = inf, umax = -inf, vmin = inf, vmax = -inf, zmin = inf;
    for (int i = 0; i < 8; ++i) {
        Vector3 c = corner(i);
        umin = std::min(umin, dot(c, u));
        umax = std::max(umax, dot(c, u));
        vmin = std::min(vmin, dot(c, v));
        vmax = std::max(vmax, dot(c, v));
        zmin = std::min(zmin, c.z);
    }
    std::array<Vector3, 4> quad{u * umin + v * vmin, u * umin + v * vmax, u * umax + v * vmax, u * umax + v * vmin};
    for (Vector3& point : quad) point.z = zmin;
    return quad;
}

}  // namespace ost
