#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ost {

// Capture-only call-stack walk: raw return addresses, no symbols, nothing
// allocated. Errors of the quiltmake flavour record their origin with it; naming
// the frames is StackWalker's job.
class StackCapture {
public:
    // The deepest walk one call makes.
    static constexpr std::size_t max_frames = 64;

    // Writes the calling thread's return addresses into `out`, nearest first: the
    // first is the return address into the function that called capture. At most
    // min(out.size(), max_frames) are written; every entry after the last one
    // written is set to 0. Returns the number written.
    static std::size_t capture(std::span<std::uintptr_t> out);
};

}  // namespace ost
