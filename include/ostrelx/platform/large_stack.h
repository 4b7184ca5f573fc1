#pragma once

#include <cstddef>
#include <functional>

// Room for work that recurses as deep as its input goes, such as a reader of nested
// files that are not ours: more stack than a thread is given.
namespace ost::platform {

// What a piece of work asks of the stack it runs on.
struct StackRequest {
    // The stack it is given where the stack costs only the pages that are used.
    std::size_t size = 0;
    // Under an address-space limit, which counts the whole stack, used or not: the
    // most stack the work can use (no more than `size`), and the room it needs beside
    // the stack, which the stack leaves it where the limit leaves room for both.
    std::size_t most_used = 0;
    std::size_t room_beside = 0;
    // Whether the work may be run a second time after it failed (see below).
    bool may_run_again = false;
};

// Runs `work` to its end on a thread of its own whose stack holds `request.size`
// bytes, while the calling thread waits. Only the pages of the stack that are used
// take memory, but under an address-space limit the whole stack counts. There the
// stack holds what the work can use: as much of the room the limit leaves as the room
// the work needs beside it lets it have, and at least an eighth of the room. Work that
// can use no more than the stack a new thread is given by default runs on the calling
// thread. Where the stack took more than the eighth, the work beside it may have run
// short of memory: when it fails there and may run again, it runs once more with the
// eighth of the room for its stacks. Where the system refuses a stack, it is halved,
// down to the stack a new thread is given by default. The thread has an alternate
// signal stack of its own, as the thread that installs the crash handling has, so
// that a fault there, running off the end of the stack too, is reported like any
// other. When no such thread can be started, the room for the stacks holding not even
// the default stack included, `work` runs on the calling thread with the stack it
// has, as it would without this. What `work` throws (the last time it runs) is thrown
// again here.
void run_on_large_stack(const StackRequest& request, const std::function<void()>& work);

}  // namespace ost::platform
