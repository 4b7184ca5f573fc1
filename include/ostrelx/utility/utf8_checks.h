#pragma once

#include <cstddef>
#include <cstdint>

// quiltmake's text decoders check what the other programs take on trust. A
// malformed sequence fails the engine assertion (ost::check_failed) with the
// message "Archive not utf-8 encoded" and the text of the failed test.
namespace ost {

// Whether the current flavour checks decoded text.
bool strict_text_decoding();

// Fails unless each of the `count` (1 to 3) continuation bytes has the form 10xxxxxx.
void check_utf8_continuations(const std::uint8_t* continuation, std::size_t count);

// Fails for a byte that cannot lead a sequence (10xxxxxx or 11111xxx).
[[noreturn]] void fail_utf8_lead_byte();

}  // namespace ost
