/*
 * Provides the vector, quaternion and 4x4 matrix arithmetic used by the scene, plus a table-driven
 * square root. Matrices act on row vectors: a point is multiplied from the left and the
 * translation sits in row 3, which transform_point, affine_multiply and set_translation all
 * assume. init_fast_sqrt_tables must run before fast_sqrt is used, whether directly or through
 * GQuat::normalize, from_matrix, nlerp or slerp. Until then the table is all zeros and results
 * lose their mantissa.
 */
#include "ostrelx/scene/math.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ost {

namespace {

constexpr std::size_t fast_sqrt_entries = 65536;
constexpr std::uint32_t half_entries = 32768;

// Mantissas of sqrt(1 + i/32768) in the first half and of sqrt(2 * (1 + i/32768))
// in the second: the second half serves inputs whose biased exponent is even.
std::array<std::uint32_t, fast_sqrt_entries>& fast_sqrt_table() {
    // Filled only by init_fast_sqrt_tables.
    static std::array<std::uint32_t, fast_sqrt_entries> table{};
    return table;
}

std::uint32_t mantissa_of(float v) { return std::bit_cast<std::uint32_t>(v) & 0x007FFFFFu; }

}  // namespace

void init_fast_sqrt_tables() {
    auto& table = fast_sqrt_table();
    for (std::uint32_t i = 0; i < half_entries; ++i) {
        float fraction = 1.0f + static_cast<float>(i) / 32768.0f;
        table[i] = mantissa_of(std::sqrt(fraction));
        // For i = 0 the two halves hold the mantissas of 1 and of sqrt(2).
        table[half_entries + i] = mantissa_of(std::sqrt(2.0f * fraction));
    }
}

float fast_sqrt(float v) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    // Removing the bias of 1.0, halving, and restoring the bias halves the exponent, and the
    // exponent's low bit lands in mantissa bit 22. For 4.0, the bits 0x40800000 become 0x40000000,
    // which is 2.0.
    std::uint32_t r = ((bits - 0x3F800000u) >> 1) + 0x3F800000u;
    // Bits 7 to 22 of r form the index: bit 22 picks the half and the next 15 bits are the top of
    // the input's mantissa. For 2.0, r is 0x3FC00000, the index is 32768 and the table gives the
    // mantissa of sqrt(2), so the result is about 1.4142. Expects a positive normal float.
    std::uint32_t result = (r & 0x7F800000u) | fast_sqrt_table()[(r >> 7) & 0xFFFFu];
    return std::bit_cast<float>(result);
}

// ---- Vector3 ----------------------------------------------------------------

Vector3 operator+(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 operator-(const Vector3& a) { return {-a.x, -a.y, -a.z}; }
Vector3 operator*(const Vector3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
Vector3 operator/(const Vector3& a, float s) { return {a.x / s, a.y / s, a.z / s}; }
float dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float length(const Vector3& v) { return std::sqrt(dot(v, v)); }
Vector3 normalized(const Vector3& v) {
    float len = length(v);
    // A zero vector is returned unchanged rather than divided by zero.
    return len == 0.0f ? v : v / len;
}

std::ostream& operator<<(std::ostream& out, const Vector3& v) {
    return out << "(" << v.x << " ," << v.y << " ," << v.z << ")";
}

// ---- GQuat --------------------------------------------------------------------

GQuat add(const GQuat& a, const GQuat& b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
GQuat subtract(const GQuat& a, const GQuat& b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
GQuat scale(const GQuat& q, float s) { return {q.x * s, q.y * s, q.z * s, q.w * s}; }
GQuat divide(const GQuat& q, float s) { return {q.x / s, q.y / s, q.z / s, q.w / s}; }
float dot(const GQuat& a, const GQuat& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// Hamilton product, with components stored as x, y, z, w.
GQuat multiply(const GQuat& a, const GQuat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Vector3 rotate(const GQuat& q, const Vector3& v) {
    GQuat conjugate{-q.x, -q.y, -q.z, q.w};
    // Computes q v q*. The conjugate equals the inverse only for a unit q; otherwise the result is
    // also scaled by the squared length.
    GQuat r = multiply(multiply(q, GQuat{v.x, v.y, v.z, 0.0f}), conjugate);
    return {r.x, r.y, r.z};
}

float GQuat::length() const {
    float len = std::sqrt(x * x + y * y + z * z + w * w);
    // Reports 1 for the zero quaternion, so dividing by it never divides by zero.
    return len == 0.0f ? 1.0f : len;
}

void GQuat::normalize() {
    float s = x * x + y * y + z * z + w * w;
    float root = s == 0.0f ? 0.0f : fast_sqrt(s);
    // A zero quaternion is replaced by the default one instead of being divided by zero.
    if (root == 0.0f) {
        *this = GQuat{};
        return;
    }
    float reciprocal = 1.0f / root;
    *this = scale(*this, reciprocal);
}

void GQuat::invert() {
    float n = x * x + y * y + z * z + w * w;
    // The inverse is the conjugate divided by the squared norm, so for a unit quaternion it is
    // just the conjugate.
    if (n == 0.0f) n = 1.0f;
    *this = GQuat{-x / n, -y / n, -z / n, w / n};
}

GQuat GQuat::from_axis_angle(const Vector3& axis, float angle) {
    // The axis must have unit length for the result to be a unit quaternion.
    float s = std::sin(angle / 2.0f);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2.0f)};
}

GQuat GQuat::from_matrix(const Matrix4& m) {
    GQuat q;
    // The sum includes m(3,3). For a rotation matrix with m(3,3) = 1 it equals 4w², so the first
    // branch runs when |w| is at least 0.5. The identity gives d = 4, t = 4 and q = (0, 0, 0, -1).
    float d = m.at(0, 0) + m.at(1, 1) + m.at(2, 2) + m.at(3, 3);
    if (d >= 1.0f) {
        // This branch yields the negated quaternion: the same rotation.
        float t = 2.0f * fast_sqrt(d);
        q = {(m.at(2, 1) - m.at(1, 2)) / t, (m.at(0, 2) - m.at(2, 0)) / t, (m.at(1, 0) - m.at(0, 1)) / t, -t / 4.0f};
    } else {
        // Otherwise the largest diagonal entry picks i, which keeps the square-root argument
        // large; j and k follow i cyclically.
        int i = m.at(1, 1) >= m.at(0, 0) ? 1 : 0;
        if (m.at(2, 2) > m.at(i, i)) i = 2;
        int j = (i + 1) % 3;
        int k = (j + 1) % 3;
        float t = 2.0f * fast_sqrt(m.at(i, i) - m.at(j, j) - m.at(k, k) + 1.0f);
        std::array<float, 3> v{};
        v[static_cast<std::size_t>(i)] = t / 4.0f;
        v[static_cast<std::size_t>(j)] = (m.at(j, i) + m.at(i, j)) / t;
        v[static_cast<std::size_t>(k)] = (m.at(k, i) + m.at(i, k)) / t;
        q = {v[0], v[1], v[2], (m.at(j, k) - m.at(k, j)) / t};
    }
    // Normalising gives a unit result even when the matrix is not exactly orthonormal.
    q.normalize();
    return q;
}

GQuat GQuat::from_scaled_matrix(const Matrix4& m) {
    Matrix4 unit = m;
    for (int r = 0; r < 3; ++r) {
        Vector3 row = m.row(r);
        float len = ost::length(row);
        // Rows are made unit length so that scaling does not distort the rotation, and rows
        // shorter than 0.0001 become zero. Row 3 is copied untouched.
        Vector3 scaled = len < 0.0001f ? Vector3{} : row / len;
        unit.at(r, 0) = scaled.x;
        unit.at(r, 1) = scaled.y;
        unit.at(r, 2) = scaled.z;
    }
    return from_matrix(unit);
}

GQuat GQuat::from_two_vectors(const Vector3& u, const Vector3& v) {
    // For unit u and v, s is 2cos(θ/2), so cross(u, v)/s has length sin(θ/2) and the result
    // rotates u onto v. For u = (1, 0, 0) and v = (0, 1, 0), s is about 1.414 and q is about (0,
    // 0, 0.707, 0.707).
    float s = std::sqrt(2.0f * (dot(u, v) + 1.0f));
    // Opposite vectors give an s near 0, and NaN also fails the negated test; both cases return a
    // half turn about x.
    if (!(s > 1e-9f)) return {1.0f, 0.0f, 0.0f, 0.0f};
    Vector3 axis = cross(u, v) / s;
    return {axis.x, axis.y, axis.z, s / 2.0f};
}

GQuat GQuat::from_two_frames(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
    GQuat q1 = from_two_vectors(a, c);
    GQuat q2 = from_two_vectors(rotate(q1, b), d);
    // q1 takes a onto c, then q2 takes the rotated b onto d; the product q2 * q1 applies q1 first.
    return multiply(q2, q1);
}

GQuat nlerp(const GQuat& q0, const GQuat& q1, float t) {
    // Blends linearly without flipping any signs, so the caller chooses the hemisphere.
    GQuat q = add(q0, scale(subtract(q1, q0), t));
    q.normalize();
    return q;
}

GQuat slerp(const GQuat& q0, const GQuat& q1_in, float t) {
    GQuat q1 = q1_in;
    float c = dot(q0, q1);
    // Flipping q1 when the dot product is negative takes the shorter arc, since q and -q are the
    // same rotation.
    if (c < 0.0f) {
        q1 = scale(q1, -1.0f);
        c = -c;
    }
    // Close quaternions make sin(theta) small, so nlerp is used there instead of dividing by it.
    if (c >= 0.95f) return nlerp(q0, q1, t);
    c = std::clamp(c, -1.0f, 1.0f);
    float theta = std::acos(c);
    return divide(add(scale(q0, std::sin((1.0f - t) * theta)), scale(q1, std::sin(t * theta))), std::sin(theta));
}

GQuat slerp_spin(const GQuat& q0, const GQuat& q1, float t, int spin) {
    // The cosine is divided by both lengths, so the inputs need not be unit quaternions.
    float c = dot(q0, q1) / (q0.length() * q1.length());
    float a = std::fabs(c);
    float k0 = 0.0f;
    float k1 = 0.0f;
    // Nearly parallel inputs use linear weights, since sin(theta) would be near zero.
    if (1.0f - a < 1.1920929e-7f) {
        k0 = 1.0f - t;
        k1 = t;
    } else {
        a = std::min(a, 1.0f);
        float theta = std::acos(a);
        // Each unit of spin adds pi to the swept quaternion angle, which is one extra full turn of
        // rotation.
        float phi = theta + static_cast<float>(spin) * 3.1415927f;
        float sin_theta = std::sin(theta);
        k0 = std::sin(theta - t * phi) / sin_theta;
        k1 = std::sin(t * phi) / sin_theta;
    }
    // The angle was taken from |c|, so a negative c is handled by negating q1's weight.
    if (c < 0.0f) k1 = -k1;
    // The result is not normalised.
    return add(scale(q0, k0), scale(q1, k1));
}

bool differs(const GQuat& q0, const GQuat& q1, float eps) {
    // Comparing q0 against q1 or -q1, according to the sign of the w product, lets a quaternion
    // and its negation count as the same rotation.
    GQuat d = q0.w * q1.w > 0.0f ? subtract(q0, q1) : add(q0, q1);
    auto outside = [eps](float v) { return v < -eps || v > eps; };
    return outside(d.x) || outside(d.y) || outside(d.z) || outside(d.w);
}

std::ostream& operator<<(std::ostream& out, const GQuat& q) {
    return out << "( {" << q.x << ", " << q.y << ", " << q.z << "}, " << q.w << ")";
}

// ---- Matrix4 ------------------------------------------------------------------

const Matrix4& Matrix4::identity() {
    static const Matrix4 identity_matrix{};
    return identity_matrix;
}

Matrix4 Matrix4::from_quaternion(const GQuat& q) {
    float sum = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Scaling by 2 over the squared length lets a non-unit quaternion still produce a rotation,
    // and the zero quaternion gives the identity.
    float s = sum == 0.0f ? 1.0f : 2.0f / sum;
    Matrix4 r;
    r.m = {1 - s * (q.y * q.y + q.z * q.z), s * (q.x * q.y + q.w * q.z), s * (q.x * q.z - q.w * q.y), 0,
           s * (q.x * q.y - q.w * q.z), 1 - s * (q.x * q.x + q.z * q.z), s * (q.y * q.z + q.w * q.x), 0,
           s * (q.x * q.z + q.w * q.y), s * (q.y * q.z - q.w * q.x), 1 - s * (q.x * q.x + q.y * q.y), 0,
           0, 0, 0, 1};
    return r;
}

Matrix4 Matrix4::from_rotation_translation(const GQuat& q, const Vector3& t) {
    Matrix4 r = from_quaternion(q);
    // The translation goes into row 3, replacing the zero row left by from_quaternion.
    r.set_translation(t);
    return r;
}

void Matrix4::set_translation(const Vector3& t) {
    at(3, 0) = t.x;
    at(3, 1) = t.y;
    at(3, 2) = t.z;
    at(3, 3) = 1.0f;
}

void Matrix4::inverse() {
    // Cofactors by Cramer's rule. The reciprocal of the determinant is refined by one
    // Newton-Raphson step, as on hardware whose reciprocal is an estimate; with an
    // exact first guess the step leaves it as it is.
    const auto& a = m;
    // Results collect in inv because a refers to m, which is overwritten only at the end.
    std::array<float, 16> inv{};
    inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
             a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] -
             a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
             a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] -
              a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] -
             a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
             a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
             a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
              a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
             a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
             a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
              a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
              a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
             a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
             a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
              a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
              a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
    float det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
    float r = 1.0f / det;
    r = 2.0f * r - det * r * r;
    for (std::size_t i = 0; i < 16; ++i) m[i] = inv[i] * r;
}

Matrix4 operator*(const Matrix4& a, const Matrix4& b) {
    Matrix4 r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a.at(row, k) * b.at(k, col);
            r.at(row, col) = sum;
        }
    return r;
}

// Treats both matrices as affine: column 3 of each input is ignored, the result's column 3 is
// forced to (0, 0, 0, 1), and b's translation is added only to row 3.
Matrix4 affine_multiply(const Matrix4& a, const Matrix4& b) {
    Matrix4 r;
    for (int row = 0; row < 4; ++row) {
        Vector3 v = b.row(0) * a.at(row, 0) + b.row(1) * a.at(row, 1) + b.row(2) * a.at(row, 2);
        if (row == 3) v = v + b.row(3);
        r.at(row, 0) = v.x;
        r.at(row, 1) = v.y;
        r.at(row, 2) = v.z;
        r.at(row, 3) = row == 3 ? 1.0f : 0.0f;
    }
    return r;
}

Matrix4 inverted(Matrix4 m) {
    m.inverse();
    return m;
}

Vector3 transform_point(const Vector3& p, const Matrix4& m) {
    // Multiplies p as a row vector with w = 1, so row 3 adds the translation.
    return {p.x * m.at(0, 0) + p.y * m.at(1, 0) + p.z * m.at(2, 0) + m.at(3, 0),
            p.x * m.at(0, 1) + p.y * m.at(1, 1) + p.z * m.at(2, 1) + m.at(3, 1),
            p.x * m.at(0, 2) + p.y * m.at(1, 2) + p.z * m.at(2, 2) + m.at(3, 2)};
}

Vector3 transform_direction(const Vector3& d, const Matrix4& m) {
    // The same product with w = 0, so the translation is ignored.
    return {d.x * m.at(0, 0) + d.y * m.at(1, 0) + d.z * m.at(2, 0),
            d.x * m.at(0, 1) + d.y * m.at(1, 1) + d.z * m.at(2, 1),
            d.x * m.at(0, 2) + d.y * m.at(1, 2) + d.z * m.at(2, 2)};
}

}  // namespace ost
