#pragma once

#include <array>
#include <cstdint>
#include <ostream>

// The scene model's value types: vectors, quaternions and 4x4 matrices in single
// precision, and the table-driven square root that normalisation uses.
//
// Matrices take row vectors multiplied on the left (p' = p * M): rows 0..2 are the
// images of the X, Y and Z axes and row 3 holds the translation, so a child's world
// matrix is its local matrix times its parent's world matrix.
namespace ost {

// Fills the mantissa table of fast_sqrt. Runs once before any fast square root or
// fast normalisation; running it again refills the same values.
void init_fast_sqrt_tables();
// Square root of v > 0 read from the mantissa table: the exact root's exponent and a
// mantissa good to 15 bits of the input.
float fast_sqrt(float v);

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    friend bool operator==(const Vector3&, const Vector3&) = default;
};

Vector3 operator+(const Vector3& a, const Vector3& b);
Vector3 operator-(const Vector3& a, const Vector3& b);
Vector3 operator-(const Vector3& a);
Vector3 operator*(const Vector3& a, float s);
Vector3 operator/(const Vector3& a, float s);
float dot(const Vector3& a, const Vector3& b);
Vector3 cross(const Vector3& a, const Vector3& b);
// Euclidean length with the library square root.
float length(const Vector3& v);
// The unit vector of v; a zero vector stays zero.
Vector3 normalized(const Vector3& v);

// "(" x " ," y " ," z ")"
std::ostream& operator<<(std::ostream& out, const Vector3& v);

struct Matrix4;

// A quaternion with the scalar part last; the identity is (0, 0, 0, 1).
struct GQuat {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    friend bool operator==(const GQuat&, const GQuat&) = default;

    // Library square root of the four squares; a length of exactly 0 reads as 1.
    float length() const;
    // Scales to unit length through fast_sqrt; a zero quaternion becomes the identity.
    void normalize();
    // Replaces the quaternion by its inverse (a zero one is only conjugated).
    void invert();

    // (axis * sin(angle/2), cos(angle/2)); the axis is taken as it is.
    static GQuat from_axis_angle(const Vector3& axis, float angle);
    // The rotation part of a matrix in the row-vector convention.
    static GQuat from_matrix(const Matrix4& m);
    // Like from_matrix, after the first three rows are scaled to unit length.
    static GQuat from_scaled_matrix(const Matrix4& m);
    // The shortest rotation that takes unit vector u onto unit vector v; opposite
    // vectors give the half turn about X.
    static GQuat from_two_vectors(const Vector3& u, const Vector3& v);
    // Takes direction a onto c, then the carried direction b onto d.
    static GQuat from_two_frames(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);
};

GQuat add(const GQuat& a, const GQuat& b);
GQuat subtract(const GQuat& a, const GQuat& b);
GQuat scale(const GQuat& q, float s);
GQuat divide(const GQuat& q, float s);
// The Hamilton product: rotating by a*b rotates by b first, then by a.
GQuat multiply(const GQuat& a, const GQuat& b);
// The four-component dot product.
float dot(const GQuat& a, const GQuat& b);
// The vector part of q * (v, 0) * conjugate(q); q is not normalised first.
Vector3 rotate(const GQuat& q, const Vector3& v);
GQuat nlerp(const GQuat& q0, const GQuat& q1, float t);
// Spherical blend on the shorter arc; the result is not normalised.
GQuat slerp(const GQuat& q0, const GQuat& q1, float t);
// Spherical blend with `spin` extra half turns; the result is not normalised.
GQuat slerp_spin(const GQuat& q0, const GQuat& q1, float t, int spin);
// Whether two quaternions stand for different rotations, component by component
// within eps; q and -q count as the same.
bool differs(const GQuat& q0, const GQuat& q1, float eps);

// "( {" x ", " y ", " z "}, " w ")"
std::ostream& operator<<(std::ostream& out, const GQuat& q);

struct Matrix4 {
    // m[r][c] at index 4r + c.
    std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    float& at(int row, int column) { return m[static_cast<std::size_t>(4 * row + column)]; }
    float at(int row, int column) const { return m[static_cast<std::size_t>(4 * row + column)]; }

    friend bool operator==(const Matrix4&, const Matrix4&) = default;

    static const Matrix4& identity();
    static Matrix4 from_rotation_translation(const GQuat& q, const Vector3& t);
    // The rotation part of q; row 3 and the fourth column as the identity's.
    static Matrix4 from_quaternion(const GQuat& q);

    // Replaces the matrix by its inverse. A singular matrix is not detected: the
    // result is not finite.
    void inverse();

    Vector3 translation() const { return {at(3, 0), at(3, 1), at(3, 2)}; }
    void set_translation(const Vector3& t);
    Vector3 row(int r) const { return {at(r, 0), at(r, 1), at(r, 2)}; }
};

// a * b: transforming by the result transforms by a first, then by b.
Matrix4 operator*(const Matrix4& a, const Matrix4& b);
// a * b taken as affine transforms: rows 0..2 of each are directions, row 3 a point,
// and the result's fourth column is (0, 0, 0, 1) whatever the inputs hold there.
Matrix4 affine_multiply(const Matrix4& a, const Matrix4& b);
// A copy of m replaced by its inverse (Matrix4::inverse).
Matrix4 inverted(Matrix4 m);
// (p, 1) * m
Vector3 transform_point(const Vector3& p, const Matrix4& m);
// (d, 0) * m
Vector3 transform_direction(const Vector3& d, const Matrix4& m);

// The rotation part of a quaternion as a matrix (same as Matrix4::from_quaternion).
inline Matrix4 to_matrix(const GQuat& q) { return Matrix4::from_quaternion(q); }

}  // namespace ost
