/*
 * Holds the value helpers: a creation-order id for each IdTagged object, a 4x4 double Matrix with
 * identity and scaling tests and float conversions, and text helpers that do not depend on the
 * user's locale.
 */
#include "ostrelx/exporter/scene_values.h"

#include <cctype>
#include <cmath>
#include <locale>
#include <sstream>

namespace st {

namespace {

// Each IdTagged construction takes the next value, so ids follow creation order. Face ordering
// relies on this for materials.
std::uint32_t next_id = 0;

}  // namespace

IdTagged::IdTagged() : id_(next_id++) {}

Matrix::Matrix() {
    for (int i = 0; i < 4; ++i) at(i, i) = 1.0;
}

Matrix::Matrix(const Vector<4>& r0, const Vector<4>& r1, const Vector<4>& r2, const Vector<4>& r3)
    : rows_{r0, r1, r2, r3} {}

bool Matrix::is_identity() const { return *this == Matrix(); }

// Reports scaling when a column of the upper 3x3 has length outside [0.99, 1.01]. A first column
// of (2, 0, 0) has length 2, so it returns true.
bool Matrix::has_scaling() const {
    for (int c = 0; c < 3; ++c) {
        const double length = std::sqrt(at(0, c) * at(0, c) + at(1, c) * at(1, c) + at(2, c) * at(2, c));
        if (length < 0.99 || length > 1.01) return true;
    }
    return false;
}

ost::Matrix4 to_matrix4(const Matrix& matrix) {
    ost::Matrix4 result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) result.at(r, c) = static_cast<float>(matrix.at(r, c));
    return result;
}

Matrix from_matrix4(const ost::Matrix4& matrix) {
    Matrix result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) result.at(r, c) = matrix.at(r, c);
    return result;
}

std::string to_string(double value) {
    std::ostringstream out;
    // The classic locale always prints '.' as the decimal point, whatever the global locale is.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string to_string(int value) { return std::to_string(value); }

std::string to_lower(std::string text) {
    // std::tolower is given an unsigned char value, because a negative char argument is undefined
    // behaviour.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::ostream& operator<<(std::ostream& out, const Matrix& matrix) {
    for (int r = 0; r < 4; ++r) out << matrix.row(r) << std::endl;
    return out;
}

}  // namespace st
