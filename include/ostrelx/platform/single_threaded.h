#pragma once

// Whether the process runs one thread only. While it does, nothing else can hold a
// lock, so a lock taken on every allocation may skip its atomic exchange.
namespace ost::sys {

// True while the process has never had a second thread. Once it turns false it stays
// false for as long as other threads may run; it turns false before a new thread starts.
bool process_is_single_threaded();

}  // namespace ost::sys
