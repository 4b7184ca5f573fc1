/*
 * Serves the fuzzer's bytes as the content of every path, so an image parser handed this file
 * system reads the input whatever name it opens. It never creates, removes or lists anything.
 */
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ostrelx/utility/file_system.h"

namespace fuzz {

// A file system that serves the fuzzer's bytes under any name, as the image parsers
// read their files.
class InputFileSystem : public ost::FileSystem {
public:
    // Only the span is kept, not the bytes. The caller's buffer must outlive this file system and
    // every archive it opens.
    explicit InputFileSystem(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool exists(std::string_view) override { return true; }
    std::string system_path(std::string_view path, std::uint64_t*, std::uint32_t*) override { return std::string(path); }
    std::string system_path(std::string_view path) override { return std::string(path); }
    std::string full_path(std::string_view path) override { return std::string(path); }
    // Each call gives a fresh archive over the same bytes, named by the path asked for.
    ost::Archive open(std::string_view path, std::string_view) override { return archive_over(bytes_, std::string(path)); }
    // Changes are refused, listings stay empty and every file reports time 0.
    bool make_dir(std::string_view) override { return false; }
    bool remove(std::string_view) override { return false; }
    void list_dir(std::vector<std::string>&, std::string_view, std::string_view, bool) override {}
    std::uint64_t last_write_time(std::string_view) override { return 0; }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace fuzz
