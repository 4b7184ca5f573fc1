#pragma once

// Whether the process runs one thread only. While it does, nothing else can hold a
// lock, so a lock taken on every allocation may skip its atomic exchange.
namespace ost::sys {

// The system's flag, nonzero while the process has never had a second thread. It is
// read through this pointer so that the check is a load inline at every lock, while
// where the flag lives stays with the platform's implementation.
extern const char* const single_threaded_flag;

// True while the process has never had a second thread. Once it turns false it stays
// false for as long as other threads may run; it turns false before a new thread starts.
inline bool process_is_single_threaded() { return *single_threaded_flag != 0; }

}  // namespace ost::sys
