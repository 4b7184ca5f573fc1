#include "ostrelx/platform/terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ost::sys {
namespace {

// Opens a device for writing: without waiting (a serial line waits for its carrier
// otherwise), and without it becoming the process's controlling terminal.
int open_without_waiting(const std::string& os_path) {
    int descriptor = -1;
    do {
        descriptor = ::open(os_path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

}  // namespace

bool is_terminal(const std::string& os_path) {
    struct stat info {};
    if (::stat(os_path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    struct Closed {
        int descriptor;
        ~Closed() { if (descriptor >= 0) ::close(descriptor); }
    } const device{open_without_waiting(os_path)};
    return device.descriptor >= 0 && ::isatty(device.descriptor) == 1;
}

}  // namespace ost::sys
