#pragma once

#include <cstddef>
#include <functional>

// Room for work that recurses as deep as its input goes, such as a reader of nested
// files that are not ours: more stack than a thread is given.
namespace ost::platform {

// Runs `work` to its end on a thread of its own whose stack holds `stack_size` bytes,
// while the calling thread waits. Only the pages of the stack that are used take
// memory. The thread has an alternate signal stack of its own, as the thread that
// installs the crash handling has, so that a fault there, running off the end of the
// stack too, is reported like any other. What `work` throws is thrown again here.
// Throws std::system_error when the thread cannot be made.
void run_on_large_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace ost::platform
