#include "support/allocator_lock.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

int held_signal[2] = {-1, -1};

// The allocator's statistics are written while it holds the heap's lock: a stream
// whose writes never return keeps it held.
ssize_t say_held_and_wait_forever(void*, const char*, std::size_t) {
    const char held = 1;
    [[maybe_unused]] const ssize_t written = ::write(held_signal[1], &held, 1);
    for (;;) ::pause();
}

}  // namespace

void hold_allocator_lock_on_another_thread() {
    if (::pipe(held_signal) != 0) throw std::runtime_error("pipe failed");
    const cookie_io_functions_t never_returns{nullptr, say_held_and_wait_forever, nullptr, nullptr};
    std::FILE* const blocking = ::fopencookie(nullptr, "w", never_returns);
    if (blocking == nullptr) throw std::runtime_error("fopencookie failed");
    // Unbuffered: the first character written goes straight to the write function,
    // and no buffer is allocated with the lock held.
    std::setvbuf(blocking, nullptr, _IONBF, 0);
    std::FILE* const error_output = stderr;
    stderr = blocking;  // where the statistics go
    std::thread([] { ::malloc_stats(); }).detach();
    char held = 0;
    const ssize_t got = ::read(held_signal[0], &held, 1);
    stderr = error_output;
    if (got != 1) throw std::runtime_error("the allocator's lock was not taken");
}

}  // namespace test_support
