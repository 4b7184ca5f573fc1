/*
 * Carries debug text out of the program through two sinks, each guarded by its own lock. The
 * command sink formats a channel and its text as a "/print" message, cuts it into tagged one-line
 * packets and writes them to a child process through a socket pair. Once that connection breaks it
 * reports no clients and drops everything sent to it. The network sink copies each line to ostream
 * listeners registered for the channel. It also queues a length-framed record for every connected
 * client, then sends as much as each socket takes. Clients that fail or fall too far behind are
 * removed and counted.
 */
#include "ostrelx/debug_output/debug_sinks.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace ost {

// Both pointers start null, meaning no sink is installed.
std::atomic<DebugCommandSink*> debug_command_sink{nullptr};
std::atomic<DebugNetworkSink*> debug_network_sink{nullptr};

namespace {

// The first byte brackets the channel name in a /print message, and the second stands in for line
// feeds inside packets.
constexpr char channel_separator = static_cast<char>(0xA4);
constexpr char line_feed_replacement = static_cast<char>(0xB6);

// The span views the text's characters as bytes without copying them.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

}  // namespace

// --- Command process ---

std::unique_ptr<CommandProcessConnection> CommandProcessConnection::start(std::span<const std::string> argv) {
    // The child is given the descriptor of the socket pair's second end. If the pair or the
    // process cannot be made, the result is nullptr.
    auto sockets = sys::stream_socket_pair();
    if (!sockets) return nullptr;
    auto process = sys::ChildProcess::start(argv, sockets->second.descriptor());
    if (!process) return nullptr;
    // The child holds its own copy of the reading end now.
    sockets->second = sys::StreamSocket();
    return std::unique_ptr<CommandProcessConnection>(
        new CommandProcessConnection(std::move(sockets->first), std::move(*process)));
}

void CommandProcessConnection::send(std::string_view text) {
    // Once broken_ is set, every later line is dropped.
    if (broken_) return;
    std::string line(text);
    // Every call writes exactly one line. send_packets replaces the newlines inside each piece so
    // that each piece arrives as a single line.
    line += '\n';
    std::size_t sent = 0;
    // What the program cannot take at once is dropped: the sink never waits for it.
    if (input_.send(bytes_of(line), sent) == sys::StreamSocket::SendResult::failed) broken_ = true;
}

// Process exit is detected here and makes broken_ permanent, so the count is 1 at most and 0 from
// then on.
int CommandProcessConnection::client_count() {
    if (!broken_ && !process_.running()) broken_ = true;
    return broken_ ? 0 : 1;
}

// --- Command sink ---

DebugCommandSink::DebugCommandSink(std::unique_ptr<DebugConnection> connection, std::string tag,
                                   bool skip_command_channel)
    : connection_(std::move(connection)), tag_(std::move(tag)), skip_command_channel_(skip_command_channel) {}

int DebugCommandSink::client_count() {
    ScopedLock lock(lock_);
    return connection_ ? connection_->client_count() : 0;
}

void DebugCommandSink::print(std::string_view channel, std::string_view text) {
    if (!connection_) return;
    ScopedLock lock(lock_);
    if (skip_command_channel_ && channel == "CMD") return;
    std::string message = "/print ";
    message += channel_separator;
    message += channel;
    message += channel_separator;
    message += text;
    send_packets(message);
}

// Nothing is sent while no client is connected. Example: a message of 2.5 times packet_size goes
// out as five lines: the start marker, three "tag!" pieces and the end marker. A message of
// exactly packet_size is sent as one piece without markers.
void DebugCommandSink::send_packets(std::string_view message) {
    if (!connection_) return;
    ScopedLock lock(lock_);
    if (connection_->client_count() < 1) return;
    const bool framed = message.size() > packet_size;
    if (framed) connection_->send(tag_ + "!packets_start");
    for (std::size_t offset = 0; offset < message.size(); offset += packet_size) {
        std::string piece = tag_ + "!";
        piece += message.substr(offset, packet_size);
        // Replacement starts after the tag and its '!', so only newlines in the payload are
        // changed.
        std::replace(piece.begin() + static_cast<std::ptrdiff_t>(tag_.size() + 1), piece.end(), '\n',
                     line_feed_replacement);
        connection_->send(piece);
    }
    if (framed) connection_->send(tag_ + "!packets_end");
}

// --- Network sink ---

DebugNetworkSink::DebugNetworkSink(std::int32_t throttle_ms) : throttle_ms_(throttle_ms) {}

bool DebugNetworkSink::connect(const std::string& host, std::uint16_t port) {
    auto socket = sys::connect_stream(host, port);
    if (!socket) return false;
    add_client(std::move(*socket));
    return true;
}

void DebugNetworkSink::add_client(sys::StreamSocket socket) {
    ScopedLock lock(lock_);
    clients_.push_back({std::move(socket), {}});
}

// Several streams can share a channel. Only the stream's address is kept, so the stream must stay
// alive while the sink can publish.
void DebugNetworkSink::add_listener(const std::string& channel, std::ostream& stream) {
    ScopedLock lock(lock_);
    listeners_.emplace(channel, &stream);
}

// Writes most significant byte first, so 13 becomes 00 00 00 0D.
void DebugNetworkSink::write_u32(std::vector<std::uint8_t>& buffer, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(value >> shift));
}

void DebugNetworkSink::publish(std::string_view channel, std::string_view text) {
    ScopedLock lock(lock_);
    const auto [first, last] = listeners_.equal_range(channel);
    for (auto listener = first; listener != last; ++listener) {
        *listener->second << channel << '\t' << text;
        listener->second->flush();
    }
    for (Client& client : clients_) {
        std::vector<std::uint8_t>& buffer = client.pending;
        write_u32(buffer, 0);
        // The length counts the two size fields (8 bytes) plus the channel and text, but not the
        // leading zero word or itself. Example: channel "CMD" and text "hi" give 0, 13, 3, "CMD",
        // 2, "hi", which is 21 bytes.
        write_u32(buffer, static_cast<std::uint32_t>(8 + channel.size() + text.size()));
        write_u32(buffer, static_cast<std::uint32_t>(channel.size()));
        buffer.insert(buffer.end(), channel.begin(), channel.end());
        write_u32(buffer, static_cast<std::uint32_t>(text.size()));
        buffer.insert(buffer.end(), text.begin(), text.end());
    }
    flush_clients();
}

void DebugNetworkSink::flush_clients() {
    ScopedLock lock(lock_);
    // The sleep runs on every publish, while the lock is held.
    if (throttle_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(throttle_ms_));
    for (Client& client : clients_) {
        if (client.pending.empty()) continue;
        std::size_t sent = 0;
        switch (client.socket.send(std::as_bytes(std::span(client.pending)), sent)) {
            case sys::StreamSocket::SendResult::sent:
                // A partial send removes only the bytes sent; the rest waits for the next line.
                client.pending.erase(client.pending.begin(), client.pending.begin() + static_cast<std::ptrdiff_t>(sent));
                break;
            case sys::StreamSocket::SendResult::would_block:
                break;  // the bytes wait for the next line
            case sys::StreamSocket::SendResult::failed:
                client.failed = true;
                break;
        }
        // A backlog larger than max_pending_bytes drops the client even when its socket has not
        // failed.
        if (client.pending.size() > max_pending_bytes) client.failed = true;
    }
    // A client that failed is closed: its lines would only pile up.
    const auto failed = std::remove_if(clients_.begin(), clients_.end(), [](const Client& client) { return client.failed; });
    // The count accumulates over the sink's life and is never reset.
    failed_clients_ += static_cast<std::size_t>(clients_.end() - failed);
    clients_.erase(failed, clients_.end());
}

std::size_t DebugNetworkSink::client_count() {
    ScopedLock lock(lock_);
    return clients_.size();
}

std::size_t DebugNetworkSink::failed_client_count() {
    ScopedLock lock(lock_);
    return failed_clients_;
}

}  // namespace ost
