/*
 * Wraps a stream socket descriptor that closes itself, and opens such sockets either to a numeric
 * IPv4 or IPv6 address or as a connected local pair. A descriptor of -1 marks a socket that owns
 * nothing, and a move hands the descriptor over and leaves -1 behind. Sending never waits: a full
 * buffer is reported as would_block.
 */
#include "ostrelx/platform/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ost::sys {
namespace {

// Keeps the existing status flags and adds O_NONBLOCK; gives false if reading or writing them
// fails.
bool set_non_blocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<StreamSocket> connect_to(const sockaddr* address, socklen_t size) {
    StreamSocket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.is_open()) return std::nullopt;
    // The socket is non-blocking, so connect usually answers EINPROGRESS; the socket is still
    // returned, with the handshake possibly still running.
    if (::connect(socket.descriptor(), address, size) == 0 || errno == EINPROGRESS) return socket;
    return std::nullopt;
}

}  // namespace

StreamSocket::~StreamSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

StreamSocket::SendResult StreamSocket::send(std::span<const std::byte> bytes, std::size_t& sent) const {
    sent = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not the end of the process.
        const ssize_t count = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A partial write counts as sent, so `sent` may be smaller than the span.
        if (count >= 0) {
            sent = static_cast<std::size_t>(count);
            return SendResult::sent;
        }
        // A signal interrupted the call before anything was sent, so it is retried.
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::would_block : SendResult::failed;
    }
}

// Only numeric addresses are taken, tried as IPv4 first and then IPv6; a host name gives nullopt,
// as no lookup is done.
std::optional<StreamSocket> connect_stream(const std::string& host, std::uint16_t port) {
    sockaddr_in ipv4{};
    if (::inet_pton(AF_INET, host.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        return connect_to(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4);
    }
    sockaddr_in6 ipv6{};
    if (::inet_pton(AF_INET6, host.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        return connect_to(reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6);
    }
    return std::nullopt;
}

std::optional<std::pair<StreamSocket, StreamSocket>> stream_socket_pair() {
    int descriptors[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) != 0) return std::nullopt;
    std::pair<StreamSocket, StreamSocket> pair{StreamSocket(descriptors[0]), StreamSocket(descriptors[1])};
    // Only the first end is made non-blocking; the second stays blocking.
    set_non_blocking(pair.first.descriptor());
    return pair;
}

}  // namespace ost::sys
