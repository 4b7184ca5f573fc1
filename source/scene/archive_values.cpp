/*
 * Reads and writes fixed-size values as little-endian 32-bit words: floats by their bit pattern,
 * vectors, quaternions and matrices as runs of floats in member order. Every read goes through
 * read_u32, which throws a range_error naming the position when fewer than four bytes remain, so a
 * short archive fails at its first missing field.
 */
#include "ostrelx/scene/archive_values.h"

#include <bit>
#include <limits>
#include <stdexcept>
#include <string>

namespace ost {

void write_u32(Archive& archive, std::uint32_t value) {
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    // Least significant byte first: 0x11223344 is written as 44 33 22 11.
    archive.checked_write(bytes, 4);
}

void write_f32(Archive& archive, float value) { write_u32(archive, std::bit_cast<std::uint32_t>(value)); }
void write_value(Archive& archive, float value) { write_f32(archive, value); }
void write_value(Archive& archive, const Vector3& value) {
    write_f32(archive, value.x);
    write_f32(archive, value.y);
    write_f32(archive, value.z);
}
void write_value(Archive& archive, const GQuat& value) {
    write_f32(archive, value.x);
    write_f32(archive, value.y);
    write_f32(archive, value.z);
    write_f32(archive, value.w);
}

void write_value(Archive& archive, const Matrix4& value) {
    for (float element : value.m) write_f32(archive, element);
}

std::uint32_t read_u32(Archive& archive) {
    std::uint8_t bytes[4] = {};
    // Taken before reading, so the error names where the field began.
    std::uint64_t at = archive.position();
    if (bytes_left(archive) < 4 || archive.checked_read(bytes, 4) != 4)
        throw std::range_error("Field at " + std::to_string(at) + " runs past the end of " + archive.name());
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

float read_f32(Archive& archive) { return std::bit_cast<float>(read_u32(archive)); }
void read_value(Archive& archive, float& value) { value = read_f32(archive); }
void read_value(Archive& archive, Vector3& value) {
    value.x = read_f32(archive);
    value.y = read_f32(archive);
    value.z = read_f32(archive);
}
void read_value(Archive& archive, GQuat& value) {
    value.x = read_f32(archive);
    value.y = read_f32(archive);
    value.z = read_f32(archive);
    value.w = read_f32(archive);
}

void read_value(Archive& archive, Matrix4& value) {
    for (float& element : value.m) element = read_f32(archive);
}

void read_terminated_string(Archive& archive, std::string& text) {
    std::uint64_t start = archive.position();
    archive.read_string(text);
    // A string read with its terminator moves the position one past its length: "abc" must advance
    // it by 4, or the zero was missing.
    if (archive.position() - start != text.size() + 1)
        throw std::range_error("String at " + std::to_string(start) + " without its terminating zero in " +
                               archive.name());
}

std::uint64_t bytes_left(const Archive& archive) {
    // A growable archive has no fixed end, so it never limits a count.
    if (archive.is_growable()) return std::numeric_limits<std::uint64_t>::max();
    return archive.size() > archive.position() ? archive.size() - archive.position() : 0;
}

}  // namespace ost
