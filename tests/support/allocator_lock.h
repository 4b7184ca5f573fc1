#pragma once

namespace test_support {

// Makes a thread of its own stop inside the C library's allocator, holding the lock
// of the main heap until the process ends, and returns once it is held: from then
// on, an allocation on the main thread that the thread's cache cannot serve waits
// for good. This is where a crash finds the allocator when it comes while another
// thread allocates. For a child process only (see run_in_child); a sanitizer's
// allocator has no such lock.
void hold_allocator_lock_on_another_thread();

}  // namespace test_support
