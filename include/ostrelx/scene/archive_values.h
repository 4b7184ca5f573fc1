#pragma once

#include <cstdint>
#include <string>

#include "ostrelx/scene/math.h"
#include "ostrelx/utility/archive.h"

// Little-endian fields of persistent payloads. A read that finds fewer bytes than
// the field needs raises std::range_error naming the archive and the position.
namespace ost {

void write_u32(Archive& archive, std::uint32_t value);
void write_f32(Archive& archive, float value);
void write_value(Archive& archive, float value);
void write_value(Archive& archive, const Vector3& value);
void write_value(Archive& archive, const GQuat& value);
// The sixteen elements row by row.
void write_value(Archive& archive, const Matrix4& value);

std::uint32_t read_u32(Archive& archive);
float read_f32(Archive& archive);
void read_value(Archive& archive, float& value);
void read_value(Archive& archive, Vector3& value);
void read_value(Archive& archive, GQuat& value);
void read_value(Archive& archive, Matrix4& value);

// Reads a zero-terminated string; one that runs to the end of a bounded archive
// without its zero raises std::range_error.
void read_terminated_string(Archive& archive, std::string& text);

// Bytes between the position and the end of a bounded archive; for a growable one,
// the largest count there is.
std::uint64_t bytes_left(const Archive& archive);

}  // namespace ost
