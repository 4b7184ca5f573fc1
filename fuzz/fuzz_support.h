#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ostrelx/utility/archive.h"

namespace ost {
class XMLDocument;
}

// What the harnesses share: archives over the fuzzer's bytes, a scratch folder on
// disk for the commands that read and write files, and a quiet standard output.
namespace fuzz {

// The fuzzer's input as a byte span.
inline std::span<const std::uint8_t> input(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// The input as text (the fuzzer's bytes, unchanged).
inline std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A bounded, read-only archive named `name` over `bytes`, which must outlive it.
ost::Archive archive_over(std::span<const std::uint8_t> bytes, std::string name);

// Sends everything written to std::cout nowhere, for the rest of the process: the
// commands print banners and listings that would drown the fuzzer's own report.
void silence_standard_output();

// A folder of this process under the system's temporary folder, made on first use
// and removed when the process ends.
const std::filesystem::path& scratch_folder();

// Writes `bytes` as the whole content of `path`; aborts when it cannot.
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A description of everything under `root` (the root itself included), in name
// order: each entry's relative path, its kind, and a file's size and hash or a
// link's target. Links are described, never followed. Two equal descriptions mean that
// nothing was created, removed or changed. The folder `skipped` (relative to the
// root), when given, is described itself but not what it holds.
std::string describe_tree(const std::filesystem::path& root, const std::filesystem::path& skipped = {});

// Writes the document's binary form, reads it back and writes that again: both
// forms must be the same bytes. Aborts when they are not or when the written form
// cannot be read.
void check_binary_round_trip(const ost::XMLDocument& document);

// Prints `what` to standard error and aborts, so that the fuzzer keeps the input.
[[noreturn]] void fail(std::string_view what);

}  // namespace fuzz
