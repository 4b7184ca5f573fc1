/*
 * Lists, reads and writes a file's extended attributes without following a final link, and builds
 * access-control list values in the system's byte form. attributes_of first lists the names, then
 * reads each value by its name.
 */
#include "support/file_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

void put_little_endian(std::string& bytes, std::uint32_t value, int size) {
    // Lowest byte first: the value 0x0102 with size 2 gives the bytes 0x02, 0x01.
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

FileAttributes attributes_of(const std::filesystem::path& path) {
    std::string names(4096, '\0');
    const ssize_t listed = ::llistxattr(path.c_str(), names.data(), names.size());
    if (listed < 0) {
        // A file system without extended attributes gives an empty map instead of an error.
        if (errno == ENOTSUP) return {};
        fail("listxattr", path);
    }
    names.resize(static_cast<std::size_t>(listed));
    FileAttributes attributes;
    // The list holds names that each end with a zero byte; each step takes one name and skips its
    // terminator.
    for (std::size_t start = 0; start < names.size();) {
        const std::string name(names.c_str() + start);
        start += name.size() + 1;
        std::string value(65536, '\0');
        const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0) fail("getxattr " + name, path);
        value.resize(static_cast<std::size_t>(got));
        attributes.emplace(name, value);
    }
    return attributes;
}

bool set_attribute(const std::filesystem::path& path, const std::string& name, std::string_view value) {
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::string access_list(std::initializer_list<AccessEntry> entries) {
    constexpr std::uint32_t version = 2;
    std::string bytes;
    // After the 4-byte version, each entry takes 8 bytes: a 2-byte tag, 2 bytes of permissions and
    // a 4-byte id.
    put_little_endian(bytes, version, 4);
    for (const AccessEntry& entry : entries) {
        put_little_endian(bytes, entry.tag, 2);
        put_little_endian(bytes, entry.permissions, 2);
        put_little_endian(bytes, entry.id, 4);
    }
    return bytes;
}

}  // namespace test_support
