#pragma once

namespace test_support {

// How many times this process has asked for a file's bytes to be forced onto the
// disk (fdatasync or fsync) so far. A test program that calls this gets both
// functions from this support file, which count each call and then make the
// system's call.
int disk_syncs();

}  // namespace test_support
