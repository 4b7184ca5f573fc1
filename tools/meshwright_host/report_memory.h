#pragma once

// Memory of its own for the host's crash report.
//
// A crash can come inside the memory allocator while it holds its lock: a model
// reader that recurses as deep as its model goes runs off the end of its stack
// wherever the stack ends, inside the allocator too. The report then cannot take
// memory from the allocator (it would wait for good on the lock the crashed thread
// holds), and its call stack needs memory to name the frames. So the host takes the
// allocator's place: it serves every allocation from the system's allocator until the
// report begins, and from then on from memory set aside for the report, which never
// waits. Memory freed after that is left as it is: the process ends with the report.
namespace report_memory {

// Sets memory aside for the rest of the process and serves every allocation from
// it. Allocates nothing and waits for nothing, so it may be called from a signal
// handler. Where no memory can be set aside (an address-space limit that leaves no
// room) or the allocator cannot be replaced (under a sanitizer, whose own allocator
// stays), the system's allocator goes on serving, and false is answered.
bool serve_from_reserve();

}  // namespace report_memory
