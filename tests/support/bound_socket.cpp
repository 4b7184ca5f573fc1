/*
 * Binds a Unix stream socket at a path for as long as the object lives, and closes its descriptor
 * at the end; bound() stays false when any step fails.
 */
#include "support/bound_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace test_support {

BoundSocket::BoundSocket(const std::filesystem::path& path)
    : descriptor_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, so its length has to be below sizeof
    // sun_path; a longer one leaves the socket unbound.
    if (descriptor_ < 0 || path.native().size() >= sizeof address.sun_path) return;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

BoundSocket::~BoundSocket()
{
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace test_support
