/*
 * Sets the soft file size limit and ignores SIGXFSZ while the object lives; the destructor
 * restores both.
 */
#include "support/file_size_limit.h"

#include <stdexcept>

namespace test_support {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &previous_action_) != 0) throw std::runtime_error("cannot ignore SIGXFSZ");
    if (::getrlimit(RLIMIT_FSIZE, &previous_limit_) != 0) throw std::runtime_error("cannot read the file size limit");
    // The hard limit that was read back is kept, so a value of bytes above it makes setrlimit fail
    // and the constructor throw.
    rlimit limit = previous_limit_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot set the file size limit");
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    ::sigaction(SIGXFSZ, &previous_action_, nullptr);
}

}  // namespace test_support
