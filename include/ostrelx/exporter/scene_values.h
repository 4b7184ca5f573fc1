#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "ostrelx/scene/math.h"

// The exporter's scene tree values: the id every tree object carries, vectors and
// 4x4 matrices of doubles, and the text forms that the dumps and the dialogs share.
namespace st {

// Base of every tree object with an identity. Ids come from one counter for the
// whole process, in construction order, never reused: they give the tree a stable
// order where a pointer value would not.
class IdTagged {
public:
    IdTagged();
    virtual ~IdTagged() = default;
    IdTagged(const IdTagged&) = delete;
    IdTagged& operator=(const IdTagged&) = delete;

    std::uint32_t id() const { return id_; }

private:
    std::uint32_t id_;
};

template <std::size_t N>
struct Vector {
    std::array<double, N> v{};

    double& operator[](std::size_t i) { return v[i]; }
    double operator[](std::size_t i) const { return v[i]; }
    friend bool operator==(const Vector&, const Vector&) = default;

    double length() const
        requires(N == 3);
    std::string to_string() const;
};

// Rows 0..2 are the axes (0 in column 3), row 3 the translation (1 in column 3);
// points are row vectors multiplied on the left.
class Matrix {
public:
    Matrix();
    Matrix(const Vector<4>& r0, const Vector<4>& r1, const Vector<4>& r2, const Vector<4>& r3);

    Vector<4> row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    double& at(int r, int c) { return rows_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]; }
    double at(int r, int c) const { return rows_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]; }
    friend bool operator==(const Matrix&, const Matrix&) = default;

    // Exact comparison with the identity.
    bool is_identity() const;
    // True when a column of the upper 3x3 block is shorter than 0.99 or longer than 1.01.
    bool has_scaling() const;

private:
    std::array<Vector<4>, 4> rows_;
};

ost::Matrix4 to_matrix4(const Matrix& matrix);
Matrix from_matrix4(const ost::Matrix4& matrix);

// General notation, six significant digits, the classic locale.
std::string to_string(double value);
std::string to_string(int value);
std::string to_lower(std::string text);

template <std::size_t N>
std::ostream& operator<<(std::ostream& out, const Vector<N>& vector) {
    return out << vector.to_string();
}
// Four lines, one row each.
std::ostream& operator<<(std::ostream& out, const Matrix& matrix);

template <std::size_t N>
double Vector<N>::length() const
    requires(N == 3)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

template <std::size_t N>
std::string Vector<N>::to_string() const {
    std::string text = "(";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) text += ", ";
        text += st::to_string(v[i]);
    }
    return text + ")";
}

}  // namespace st
