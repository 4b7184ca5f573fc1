#pragma once

// What some file systems do not do, made so for the calling process on any file
// system: FUSE mounts and network disks answer a rename that is to keep its new name
// free (RENAME_NOREPLACE) with EINVAL, some of them make no hard link (EPERM), and a
// FAT file system through FUSE keeps no permissions (ENOSYS); a disk that fails
// answers a rename with EIO. A filter of the process's system calls gives those
// answers, so that a test reaches what a program does there without mounting such a
// file system.
namespace test_support {

struct RefusedCalls {
    bool rename_keeping_the_name_free = false;  // renameat2 with RENAME_NOREPLACE fails with EINVAL
    bool hard_links = false;                    // linkat fails with EPERM
    bool other_renames = false;                 // every other rename fails with EIO
    bool permission_changes = false;            // fchmod fails with ENOSYS
};

// Puts the filter in place for the rest of the process's life and for the processes
// it starts; there is no way back, so call it in a child process (run_in_child).
// False when the system refuses the filter.
bool refuse_calls(const RefusedCalls& refused);

}  // namespace test_support
