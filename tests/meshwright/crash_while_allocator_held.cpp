// Preloaded into a program under test: once the program has put its crash handling in
// place, a thread of this library stops inside the allocator, holding its lock, and
// the main thread is sent SIGSEGV, as when the model reader faults while another
// thread allocates. The program should be kept waiting (on a FIFO) until then.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "support/allocator_lock.h"

namespace {

pthread_t main_thread;

bool crash_handling_in_place() {
    struct sigaction current {};
    return ::sigaction(SIGSEGV, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
}

void* crash_main_thread_once_handled(void*) {
    while (!crash_handling_in_place()) ::usleep(1000);
    test_support::hold_allocator_lock_on_another_thread();
    ::pthread_kill(main_thread, SIGSEGV);
    return nullptr;
}

__attribute__((constructor)) void start_watching() {
    main_thread = ::pthread_self();
    pthread_t watcher;
    if (::pthread_create(&watcher, nullptr, crash_main_thread_once_handled, nullptr) == 0) ::pthread_detach(watcher);
}

}  // namespace
