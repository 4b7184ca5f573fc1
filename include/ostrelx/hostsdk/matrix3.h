#pragma once

#include <array>

// The host's math values: points, quaternions, scale values and the 4x3 matrix.
//
// Matrices take row vectors multiplied on the left (p' = p * M): rows 0..2 are the
// images of the X, Y and Z axes, row 3 is the translation. `a * b` applies a first,
// then b.
//
// Host quaternions rotate the other way round from the usual convention: the matrix
// of (x, y, z, w) in row-vector form is the usual column-vector matrix of the same
// four numbers. A quaternion of the usual convention enters the host as (x, y, z, -w).
namespace hostsdk {

struct Point3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    friend bool operator==(const Point3&, const Point3&) = default;
};

struct Quat {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    friend bool operator==(const Quat&, const Quat&) = default;
};

// A scale along the axes of a rotation: s.x, s.y and s.z apply along the axes that
// `axis` turns the X, Y and Z axes into.
struct ScaleValue {
    Point3 s{1.0f, 1.0f, 1.0f};
    Quat axis;
};

class Matrix3 {
public:
    // The identity.
    Matrix3() = default;
    Matrix3(const Point3& row0, const Point3& row1, const Point3& row2, const Point3& row3)
        : rows_{row0, row1, row2, row3} {}

    static Matrix3 IdentityMatrix() { return Matrix3(); }
    static Matrix3 rotation(const Quat& q);

    const Point3& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    void set_row(int index, const Point3& row) { rows_[static_cast<std::size_t>(index)] = row; }
    Point3 transform_point(const Point3& p) const;

    Matrix3& operator*=(const Matrix3& other);
    friend Matrix3 operator*(Matrix3 a, const Matrix3& b) { return a *= b; }
    friend bool operator==(const Matrix3&, const Matrix3&) = default;

    // The inverse; a singular matrix gives a matrix that is not finite.
    Matrix3 Inverse() const;
    // Translation by p before the matrix: M = T(p) * M.
    void PreTranslate(const Point3& p);

private:
    std::array<Point3, 4> rows_{Point3{1, 0, 0}, Point3{0, 1, 0}, Point3{0, 0, 1}, Point3{0, 0, 0}};
};

// m = R(q) * m.
void PreRotateMatrix(Matrix3& m, const Quat& q);
// m = S * m, with S the scale of `scale` about its axis.
void ApplyScaling(Matrix3& m, const ScaleValue& scale);

}  // namespace hostsdk
