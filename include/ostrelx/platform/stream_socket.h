#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

// Stream sockets that never block the program and never raise SIGPIPE: the debug
// output's network and command sinks send through them.
namespace ost::sys {

class StreamSocket {
public:
    StreamSocket() = default;
    explicit StreamSocket(int descriptor) : descriptor_(descriptor) {}
    ~StreamSocket();
    StreamSocket(StreamSocket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    StreamSocket& operator=(StreamSocket&& other) noexcept;
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    bool is_open() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(descriptor_, -1); }

    enum class SendResult {
        sent,         // `sent` bytes went (possibly fewer than given)
        would_block,  // nothing could go now; try again later
        failed,       // the peer is gone or the socket is broken
    };
    SendResult send(std::span<const std::byte> bytes, std::size_t& sent) const;

private:
    int descriptor_ = -1;
};

// Starts a TCP connection to `host` (a numeric IPv4 or IPv6 address) and `port`
// without waiting for it: bytes sent before it is made are refused with
// would_block. Empty when the address is not valid or the connection is refused
// at once.
std::optional<StreamSocket> connect_stream(const std::string& host, std::uint16_t port);

// A connected pair of local stream sockets: the first does not block (the end the
// program sends on), the second is an ordinary one (for a child process to read).
// Empty when the system has none to give.
std::optional<std::pair<StreamSocket, StreamSocket>> stream_socket_pair();

}  // namespace ost::sys
