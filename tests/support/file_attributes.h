#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

// Extended attributes and access-control lists, set and read the way the system keeps
// them, with no tool of their own.
namespace test_support {

// A file's extended attributes by name, each value as the system keeps it.
using FileAttributes = std::map<std::string, std::string>;

// Every extended attribute of `path` (a link there is not followed); throws
// std::runtime_error when they cannot be read.
FileAttributes attributes_of(const std::filesystem::path& path);

// Sets one attribute; false (errno set) when the system refuses, as a file system
// that keeps no such attribute does with ENOTSUP.
bool set_attribute(const std::filesystem::path& path, const std::string& name, std::string_view value);

// One entry of an access-control list: whom it names and what it lets them do.
struct AccessEntry {
    enum Tag : std::uint16_t {
        owner = 0x01,
        user = 0x02,
        owning_group = 0x04,
        group = 0x08,
        mask = 0x10,
        other = 0x20,
    };
    Tag tag;
    std::uint16_t permissions;  // 4 read, 2 write, 1 execute
    std::uint32_t id = 0xFFFFFFFF;  // the user or group of a user or group entry; none for the others
};

// The bytes of an access-control list as system.posix_acl_access (or _default)
// holds them: a version, then each entry, little-endian. Entries go in the order
// the system keeps them: owner, users, owning group, groups, mask, other.
std::string access_list(std::initializer_list<AccessEntry> entries);

inline constexpr std::string_view access_list_attribute = "system.posix_acl_access";
inline constexpr std::string_view default_access_list_attribute = "system.posix_acl_default";

}  // namespace test_support
