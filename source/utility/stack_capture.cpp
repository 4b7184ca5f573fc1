#include "ostrelx/utility/stack_capture.h"

#include <algorithm>
#include <array>

#include "ostrelx/platform/call_stack.h"

namespace ost {

std::size_t StackCapture::capture(std::span<std::uintptr_t> out) {
    // One frame more than is kept: the unwinder starts inside this function, whose
    // own frame is not part of the answer.
    std::array<platform::CapturedFrame, max_frames + 1> frames;
    const std::size_t wanted = std::min(out.size(), max_frames);
    const std::size_t walked = platform::capture_call_stack(std::span(frames.data(), wanted + 1), nullptr).count;
    const std::size_t count = walked > 0 ? walked - 1 : 0;
    for (std::size_t i = 0; i < count; ++i) out[i] = frames[i + 1].address;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), std::uintptr_t{0});
    return count;
}

}  // namespace ost
