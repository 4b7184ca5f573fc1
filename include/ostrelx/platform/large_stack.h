#pragma once

#include <cstddef>
#include <functional>

// Room for work that recurses as deep as its input goes, such as a reader of nested
// files that are not ours: more stack than a thread is given.
namespace ost::platform {

// Runs `work` to its end on a thread of its own whose stack holds `stack_size` bytes,
// while the calling thread waits. Only the pages of the stack that are used take
// memory, but under an address-space limit the whole stack counts: there the stack
// and its signal stack take no more than a share of the room the limit leaves, so
// that the work has the rest. Where the system refuses a stack, it is halved, down to
// the stack a new thread is given by default. The thread has an alternate signal stack
// of its own, as the thread that installs the crash handling has, so that a fault
// there, running off the end of the stack too, is reported like any other. When no
// such thread can be started, the share holding not even the default stack included,
// `work` runs on the calling thread with the stack it has, as it would without this.
// What `work` throws is thrown again here.
void run_on_large_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace ost::platform
