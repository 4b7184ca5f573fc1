#pragma once

#include <cstdint>
#include <string>

// The engine speaks of operating-system failures in Windows error codes (2 = file
// not found, 5 = access denied ...): messages show them and callers branch on them.
// Each failing system call records its errno here at once, already mapped, in a
// per-thread "last error", so nothing in between can change it.
namespace ost::sys {

// Win32 codes the engine branches on.
inline constexpr std::uint32_t error_file_not_found = 2;
inline constexpr std::uint32_t error_path_not_found = 3;
inline constexpr std::uint32_t error_too_many_open_files = 4;
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_invalid_handle = 6;
inline constexpr std::uint32_t error_not_enough_memory = 8;
inline constexpr std::uint32_t error_write_protect = 19;
inline constexpr std::uint32_t error_sharing_violation = 0x20;
inline constexpr std::uint32_t error_file_exists = 80;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_disk_full = 112;
inline constexpr std::uint32_t error_dir_not_empty = 145;
inline constexpr std::uint32_t error_already_exists = 183;
inline constexpr std::uint32_t error_filename_too_long = 206;
inline constexpr std::uint32_t error_io_device = 1117;
// Codes with this bit carry an errno that has no Windows counterpart.
inline constexpr std::uint32_t errno_code_bit = 0x20000000;

// Maps an errno value to the Windows code. `exclusive_create` turns EEXIST into 80
// (an exclusive create of an existing file) instead of 183.
std::uint32_t win32_code_from_errno(int error_number, bool exclusive_create = false);

// The calling thread's last error.
std::uint32_t last_error();
void set_last_error(std::uint32_t code);

// Records errno as the last error, mapped. ENOENT becomes 3 when `path` is given and
// one of its parent directories is missing; the parent is looked at only when the
// code is read, since most failed lookups never read it.
void record_errno(int error_number, const std::string& path = {}, bool exclusive_create = false);

// The system's text for a code, without a trailing line break; empty when the
// system has none.
std::string error_text(std::uint32_t code);

}  // namespace ost::sys
