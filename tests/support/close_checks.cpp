/*
 * Replaces the C library's fcntl and fstatfs in the test program, each forwarding straight to the
 * system call. fcntl counts its F_DUPFD_CLOEXEC copies, and fstatfs can report a chosen file
 * system type in place of the real one.
 */
#include "support/close_checks.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace {

std::atomic<int> copy_count{0};
std::atomic<long> pretended_type{0};

}  // namespace

// Every command's argument is one machine word (an int or a pointer).
extern "C" int fcntl(int descriptor, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    // A command that takes no argument still reads one word here, which the system call then
    // ignores.
    void* const argument = va_arg(arguments, void*);
    va_end(arguments);
    if (command == F_DUPFD_CLOEXEC) ++copy_count;
    return static_cast<int>(::syscall(SYS_fcntl, descriptor, command, argument));
}

extern "C" int fstatfs(int descriptor, struct statfs* info) {
    const int result = static_cast<int>(::syscall(SYS_fstatfs, descriptor, info));
    // Only a successful call is changed, and a stored 0 means the real type is reported.
    if (result == 0 && pretended_type.load() != 0) info->f_type = pretended_type.load();
    return result;
}

int test_support::descriptor_copies() { return copy_count.load(); }

void test_support::pretend_file_system_type(long type) { pretended_type.store(type); }
