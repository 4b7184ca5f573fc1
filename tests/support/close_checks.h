#pragma once

namespace test_support {

// How many copies of a descriptor this process has made with fcntl(F_DUPFD_CLOEXEC)
// so far: an output makes one and closes it to collect the write failures that a
// file system reports only at a close. A test program that calls this gets fcntl
// and fstatfs from this support file, which count and then make the system's call.
int descriptor_copies();

// Makes fstatfs report `type` as the file system type of whatever it is asked
// about; 0 gives the system's answer again.
void pretend_file_system_type(long type);

}  // namespace test_support
