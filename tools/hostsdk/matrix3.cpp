/*
 * Implements the host's affine matrix as three linear rows and a translation row, acting on row
 * vectors. It gives rotation from a quaternion, point transforms, composition and inversion. It
 * also has the pre-multiplying helpers for translation, rotation and scaling along an axis.
 */
#include "ostrelx/hostsdk/matrix3.h"

namespace hostsdk {

Matrix3 Matrix3::rotation(const Quat& q) {
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    // The column-vector matrix of q read as rows: the host's sense of rotation.
    return Matrix3(Point3{1 - 2 * (yy + zz), 2 * (xy - wz), 2 * (xz + wy)},
                   Point3{2 * (xy + wz), 1 - 2 * (xx + zz), 2 * (yz - wx)},
                   Point3{2 * (xz - wy), 2 * (yz + wx), 1 - 2 * (xx + yy)}, Point3{});
}

Point3 Matrix3::transform_point(const Point3& p) const {
    // A point is a row vector: x times row 0, plus y times row 1, plus z times row 2, plus the
    // translation row.
    const auto& [r0, r1, r2, r3] = rows_;
    return Point3{p.x * r0.x + p.y * r1.x + p.z * r2.x + r3.x, p.x * r0.y + p.y * r1.y + p.z * r2.y + r3.y,
                  p.x * r0.z + p.y * r1.z + p.z * r2.z + r3.z};
}

Matrix3& Matrix3::operator*=(const Matrix3& other) {
    // The three axis rows are directions and must not pick up other's translation; only row 3, a
    // point, is moved by other in full.
    Matrix3 linear = other;
    linear.rows_[3] = Point3{};
    for (int r = 0; r < 3; ++r) rows_[r] = linear.transform_point(rows_[r]);
    rows_[3] = other.transform_point(rows_[3]);
    return *this;
}

Matrix3 Matrix3::Inverse() const {
    const auto& [a, b, c, t] = rows_;
    // Cofactors of the linear part, transposed; the determinant is expanded along row a.
    const float c00 = b.y * c.z - b.z * c.y, c01 = a.z * c.y - a.y * c.z, c02 = a.y * b.z - a.z * b.y;
    const float c10 = b.z * c.x - b.x * c.z, c11 = a.x * c.z - a.z * c.x, c12 = a.z * b.x - a.x * b.z;
    const float c20 = b.x * c.y - b.y * c.x, c21 = a.y * c.x - a.x * c.y, c22 = a.x * b.y - a.y * b.x;
    const float inv = 1.0f / (a.x * c00 + a.y * c10 + a.z * c20);
    Matrix3 result(Point3{c00 * inv, c01 * inv, c02 * inv}, Point3{c10 * inv, c11 * inv, c12 * inv},
                   Point3{c20 * inv, c21 * inv, c22 * inv}, Point3{});
    // Undoing p*L + t gives p'*inv(L) - t*inv(L), so the translation row is minus t carried
    // through the inverse.
    const Point3 moved = result.transform_point(t);
    result.rows_[3] = Point3{-moved.x, -moved.y, -moved.z};
    return result;
}

void Matrix3::PreTranslate(const Point3& p) {
    Matrix3 translation;
    translation.rows_[3] = p;
    *this = translation * *this;
}

void PreRotateMatrix(Matrix3& m, const Quat& q) { m = Matrix3::rotation(q) * m; }

void ApplyScaling(Matrix3& m, const ScaleValue& scale) {
    const Matrix3 axis = Matrix3::rotation(scale.axis);
    const Matrix3 stretch(Point3{scale.s.x, 0, 0}, Point3{0, scale.s.y, 0}, Point3{0, 0, scale.s.z}, Point3{});
    m = axis.Inverse() * stretch * axis * m;
}

}  // namespace hostsdk
