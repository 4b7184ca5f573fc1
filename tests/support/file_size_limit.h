#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace test_support {

// While it lives, no file this process writes can grow past `bytes`, as on a disk
// with that much room: a write beyond it fails (EFBIG) instead of ending the process
// with SIGXFSZ. Limits this process only; the previous limit comes back at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_limit_{};
    struct sigaction previous_action_ {};
};

}  // namespace test_support
