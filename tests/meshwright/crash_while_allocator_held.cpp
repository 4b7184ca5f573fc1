// Preloaded into a program under test: once the program has put its crash handling in
// place, a thread of this library stops inside the allocator, holding its lock, and
// the main thread is sent SIGSEGV, as when the model reader faults while another
// thread allocates. The program should be kept waiting (on a FIFO) until then.
//
// With CRASH_HANDLER_LIBRARY set, the crash waits for the crash handling of the
// library whose file name contains that text (a plug-in's, put in place over the
// program's), so that it comes while the program runs the plug-in's code.
//
// With CRASH_INSIDE_ALLOCATOR set, the thread faults itself inside the allocator while
// it holds the lock, as a model reader that runs off the end of its stack there does.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/allocator_lock.h"

namespace {

pthread_t main_thread;
const char* handler_library = nullptr;

bool handler_comes_from(const struct sigaction& action, const char* library) {
    Dl_info where{};
    return ::dladdr(reinterpret_cast<void*>(action.sa_sigaction), &where) != 0 && where.dli_fname != nullptr &&
           std::strstr(where.dli_fname, library) != nullptr;
}

bool crash_handling_in_place() {
    struct sigaction current {};
    if (::sigaction(SIGSEGV, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) return false;
    return handler_library == nullptr || handler_comes_from(current, handler_library);
}

std::FILE* error_output = nullptr;

// Written to while the allocator's statistics are printed, with its lock held.
ssize_t fault_while_allocator_held(void*, const char*, std::size_t) {
    stderr = error_output;
    int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
}

void crash_inside_allocator() {
    const cookie_io_functions_t faulting{nullptr, fault_while_allocator_held, nullptr, nullptr};
    std::FILE* const statistics = ::fopencookie(nullptr, "w", faulting);
    if (statistics == nullptr) return;
    // Unbuffered: the first character goes straight to the write function.
    std::setvbuf(statistics, nullptr, _IONBF, 0);
    error_output = stderr;
    stderr = statistics;
    ::malloc_stats();
}

void* crash_once_handled(void*) {
    while (!crash_handling_in_place()) ::usleep(1000);
    if (std::getenv("CRASH_INSIDE_ALLOCATOR") != nullptr) {
        crash_inside_allocator();
        return nullptr;
    }
    test_support::hold_allocator_lock_on_another_thread();
    ::pthread_kill(main_thread, SIGSEGV);
    return nullptr;
}

__attribute__((constructor)) void start_watching() {
    main_thread = ::pthread_self();
    handler_library = std::getenv("CRASH_HANDLER_LIBRARY");
    pthread_t watcher;
    if (::pthread_create(&watcher, nullptr, crash_once_handled, nullptr) == 0) ::pthread_detach(watcher);
}

}  // namespace
