#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/platform/child_process.h"
#include "ostrelx/platform/stream_socket.h"
#include "ostrelx/utility/locks.h"

// The two sinks a debug channel can hand its lines to besides the debugger output.
// A program that wants one creates it and sets the process-wide pointer; nothing
// sets them by default. A sink never blocks the program and never takes it down:
// a peer that cannot be reached, or goes away, loses the lines meant for it.
namespace ost {

// One connection of the command sink: sends one text at a time.
class DebugConnection {
public:
    DebugConnection() = default;
    DebugConnection(const DebugConnection&) = delete;
    DebugConnection& operator=(const DebugConnection&) = delete;
    virtual ~DebugConnection() = default;

    virtual void send(std::string_view text) = 0;
    // How many clients the connection reaches now; 0 sends the lines elsewhere.
    virtual int client_count() = 0;
};

// A command program started from an argument vector (never through a shell) that
// reads the texts on its standard input, one a line. Once the program has gone,
// the connection has no client.
class CommandProcessConnection final : public DebugConnection {
public:
    // Empty when the program cannot be started.
    static std::unique_ptr<CommandProcessConnection> start(std::span<const std::string> argv);

    void send(std::string_view text) override;
    int client_count() override;

private:
    CommandProcessConnection(sys::StreamSocket input, sys::ChildProcess process)
        : process_(std::move(process)), input_(std::move(input)) {}

    sys::ChildProcess process_;
    // Declared after the process, so it closes first: the program sees the end of
    // its input and can finish before it is ended.
    sys::StreamSocket input_;
    bool broken_ = false;
};

// Sends each line as a "/print" command: "/print " 0xA4 channel 0xA4 text, in
// packets of at most 1000 characters behind "<tag>!", with line feeds turned into
// 0xB6; a longer message is framed by "<tag>!packets_start" and "<tag>!packets_end".
class DebugCommandSink {
public:
    static constexpr std::size_t packet_size = 1000;

    // `skip_command_channel` keeps the lines of the "CMD" channel out.
    DebugCommandSink(std::unique_ptr<DebugConnection> connection, std::string tag, bool skip_command_channel);

    int client_count();
    void print(std::string_view channel, std::string_view text);
    void send_packets(std::string_view message);

private:
    CriticalSection lock_;
    std::unique_ptr<DebugConnection> connection_;
    std::string tag_;
    bool skip_command_channel_;
};

// Sends every line to its clients as a record of big-endian 32-bit words: 0, the
// byte count of what follows, the channel's length and bytes, the text's length and
// bytes; and writes "<channel>\t<text>" to the streams listening to that channel.
class DebugNetworkSink {
public:
    // A client whose bytes have waited past this many is dropped.
    static constexpr std::size_t max_pending_bytes = 4 * 1024 * 1024;

    // Waits `throttle_ms` milliseconds before each send when positive.
    explicit DebugNetworkSink(std::int32_t throttle_ms = 0);

    // Connects to `host` (a numeric address) and `port` without waiting; false when
    // the address is not valid or the connection is refused at once.
    bool connect(const std::string& host, std::uint16_t port);
    // Takes a connected socket as a client.
    void add_client(sys::StreamSocket socket);
    // `stream` (not owned) receives the lines of `channel` until the sink goes.
    void add_listener(const std::string& channel, std::ostream& stream);

    void publish(std::string_view channel, std::string_view text);
    void flush_clients();

    // Clients connected now, and clients dropped because a send failed or their
    // bytes piled up past max_pending_bytes.
    std::size_t client_count();
    std::size_t failed_client_count();

    // Appends the value as 4 bytes, most significant first.
    static void write_u32(std::vector<std::uint8_t>& buffer, std::uint32_t value);

private:
    struct Client {
        sys::StreamSocket socket;
        std::vector<std::uint8_t> pending;
        bool failed = false;
    };

    CriticalSection lock_;
    std::int32_t throttle_ms_;
    std::vector<Client> clients_;
    std::size_t failed_clients_ = 0;
    std::multimap<std::string, std::ostream*, std::less<>> listeners_;
};

// The process-wide sinks the debug channels hand their lines to; null for none.
extern std::atomic<DebugCommandSink*> debug_command_sink;
extern std::atomic<DebugNetworkSink*> debug_network_sink;

}  // namespace ost
