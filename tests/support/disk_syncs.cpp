/*
 * Replaces fdatasync and fsync so that one atomic counter counts each call, failed ones too,
 * before the system call is made.
 */
#include "support/disk_syncs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> sync_count{0};

}  // namespace

extern "C" int fdatasync(int descriptor) {
    ++sync_count;
    return static_cast<int>(::syscall(SYS_fdatasync, descriptor));
}

extern "C" int fsync(int descriptor) {
    ++sync_count;
    return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

int test_support::disk_syncs() { return sync_count.load(); }
