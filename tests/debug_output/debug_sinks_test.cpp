/*
 * Exercises the debug output sinks: DebugCommandSink turns printed lines into tagged text commands
 * sent over a DebugConnection, and DebugNetworkSink writes length-prefixed big-endian records to
 * socket clients and plain-text lines to per-channel listeners. DebugStream picks a destination
 * from the process-wide atomic pointers debug_command_sink and debug_network_sink, which
 * ScopedSink sets for one scope and then clears. The DebugSinks fixture points the debugger output
 * at record_debugger_line and puts the previous function back afterwards. When the command sink
 * has no client, lines fall back to the debugger output. Connection and socket helpers stand in
 * for real peers: a recording connection, a loopback listener and a child program reading the
 * commands on its input.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrelx/debug_output/debug_sinks.h"
#include "ostrelx/debug_output/debug_stream.h"
#include "support/temp_dir.h"

namespace ost {
namespace {

using Texts = std::vector<std::string>;

// A connection that records what it is given.
class RecordingConnection final : public DebugConnection {
public:
    // sent_ refers to a vector the test owns, which must outlive the connection; the client count
    // is fixed when the connection is made, so a count of 0 models a sink nobody listens to.
    explicit RecordingConnection(Texts& sent, int clients = 1) : sent_(sent), clients_(clients) {}
    void send(std::string_view text) override { sent_.emplace_back(text); }
    int client_count() override { return clients_; }

private:
    Texts& sent_;
    int clients_;
};

// Sets a process-wide sink pointer for a scope.
template <typename Sink>
class ScopedSink {
public:
    // Destruction sets the pointer back to null, not to what it held before, so two nested scopes
    // on one pointer would leave it empty.
    ScopedSink(std::atomic<Sink*>& pointer, Sink& sink) : pointer_(pointer) { pointer_.store(&sink); }
    ~ScopedSink() { pointer_.store(nullptr); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::atomic<Sink*>& pointer_;
};

// The debugger output takes a plain function, which carries no state, so lines collect in this
// global; every DebugSinks test clears it first.
std::vector<std::string> debugger_lines;
void record_debugger_line(std::string_view text) { debugger_lines.emplace_back(text); }

class DebugSinks : public ::testing::Test {
protected:
    // The function in place before the test is kept and put back by the destructor, so the
    // redirection lasts exactly one test.
    DebugSinks() : previous_output_(set_debugger_output(&record_debugger_line)) { debugger_lines.clear(); }
    ~DebugSinks() override { set_debugger_output(previous_output_); }

private:
    DebuggerOutputFunction previous_output_;
};

TEST_F(DebugSinks, CommandSinkSendsPrintCommandsInPackets) {
    Texts sent;
    // Every command starts with the tag and '!'; the last argument true is what keeps CMD prints
    // out below, while the process test further down passes false and CMD lines are sent.
    DebugCommandSink sink(std::make_unique<RecordingConnection>(sent), "tag", true);

    sink.print("ERR", "hi\nthere");
    // A print is "/print", a separator byte, the channel, the separator again, then the text with
    // each line end replaced by a marker byte. The literal is split because "\xA4E" would read as
    // one longer hex escape.
    EXPECT_EQ(sent, (Texts{"tag!/print \xA4" "ERR\xA4hi\xB6there"}));
    sink.print("CMD", "kept out");
    EXPECT_EQ(sent.size(), 1u);

    sent.clear();
    std::string message(2500, 'm');
    message[1500] = '\n';
    // Packets carry 1000 characters of the message each, a line end counting as one and sent as
    // the marker: characters 0 to 999, then 1000 to 1999 holding the line end at 1500, then the
    // last 500, framed by start and end commands.
    sink.send_packets(message);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], "tag!packets_start");
    EXPECT_EQ(sent[1], "tag!" + std::string(1000, 'm'));
    EXPECT_EQ(sent[2], "tag!" + std::string(500, 'm') + "\xB6" + std::string(499, 'm'));
    EXPECT_EQ(sent[3], "tag!" + std::string(500, 'm'));
    EXPECT_EQ(sent[4], "tag!packets_end");

    sent.clear();
    // An empty message sends nothing, and one that fits a single packet goes out bare, without the
    // start and end commands.
    sink.send_packets("");
    sink.send_packets(std::string(1000, 'x'));
    EXPECT_EQ(sent, (Texts{"tag!" + std::string(1000, 'x')}));
}

TEST_F(DebugSinks, ChannelsUseTheCommandSinkOnlyWhileItHasAClient) {
    Texts sent;
    DebugCommandSink connected(std::make_unique<RecordingConnection>(sent, 1), "t", false);
    DebugStream stream("INF", nullptr);
    {
        // A stream with no forward target goes to the command sink while it is installed and has a
        // client; the trailing line end becomes the marker and nothing reaches the debugger.
        const ScopedSink use(debug_command_sink, connected);
        stream << "to the sink\n";
    }
    EXPECT_EQ(sent, (Texts{"t!/print \xA4INF\xA4to the sink\xB6"}));
    EXPECT_TRUE(debugger_lines.empty());

    // This sink shares sent with the first one but reports no client, so the line goes to the
    // debugger with its line end kept and sent stays at one entry.
    DebugCommandSink unreached(std::make_unique<RecordingConnection>(sent, 0), "t", false);
    const ScopedSink use(debug_command_sink, unreached);
    stream << "to the debugger\n";
    EXPECT_EQ(debugger_lines, (Texts{"to the debugger\n"}));
    EXPECT_EQ(sent.size(), 1u);

    // A forwarding channel reaches neither.
    std::ostringstream target;
    DebugStream forwarding("INF", &target);
    forwarding << "forwarded\n";
    EXPECT_EQ(target.str(), "forwarded\n");
    EXPECT_EQ(debugger_lines.size(), 1u);
}

// Reads what is there now from a socket, without waiting.
std::string read_available(int descriptor) {
    // A 64 KiB buffer per call; the loop ends when recv returns 0 (peer closed) or -1, which
    // MSG_DONTWAIT gives as soon as nothing is left to read.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Builds the record the network sink should send: a zero word, a length covering the rest (the two
// 4-byte lengths plus both strings), then each string after its own length. For "ERR" and "ab"
// that is 0, 13, 3, "ERR", 2, "ab", 21 bytes in all.
std::string record(const std::string& channel, const std::string& text) {
    std::vector<std::uint8_t> bytes;
    DebugNetworkSink::write_u32(bytes, 0);
    DebugNetworkSink::write_u32(bytes, static_cast<std::uint32_t>(8 + channel.size() + text.size()));
    DebugNetworkSink::write_u32(bytes, static_cast<std::uint32_t>(channel.size()));
    bytes.insert(bytes.end(), channel.begin(), channel.end());
    DebugNetworkSink::write_u32(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(DebugSinks, NetworkRecordsAreBigEndianAndWaitWhileTheSocketIsFull) {
    // 13 appears as 00 00 00 0D, most significant byte first; "\x03" is split from "ERR" because E
    // is a hex digit.
    EXPECT_EQ(record("ERR", "ab"), std::string("\0\0\0\0\0\0\0\x0D\0\0\0\x03" "ERR\0\0\0\x02" "ab", 21));

    auto sockets = sys::stream_socket_pair();
    ASSERT_TRUE(sockets);
    const int peer = sockets->second.descriptor();
    DebugNetworkSink sink;
    sink.add_client(std::move(sockets->first));
    std::ostringstream listener;
    sink.add_listener("ERR", listener);

    // More than the socket takes at once: the rest waits for later sends.
    const std::string big(1 << 20, 'b');
    // Publishing must not block: it writes what the socket takes and queues the rest, so the first
    // read finds less than the whole record.
    sink.publish("ERR", big);
    std::string received = read_available(peer);
    EXPECT_LT(received.size(), record("ERR", big).size());
    sink.publish("ERR", "ab");
    sink.publish("INF", "");
    const std::string expected = record("ERR", big) + record("ERR", "ab") + record("INF", "");
    // Later records wait behind the unfinished one; up to 1000 rounds of flush_clients and
    // draining the peer let the queue empty while the byte order of the three records is checked.
    for (int round = 0; round < 1000 && received.size() < expected.size(); ++round) {
        sink.flush_clients();
        received += read_available(peer);
    }
    EXPECT_TRUE(received == expected);
    // The listener gets "channel\ttext" for ERR only, with nothing between records; the INF record
    // reaches the socket but not this listener.
    EXPECT_EQ(listener.str(), "ERR\t" + big + "ERR\tab");
    // A full socket is not a failure: the client is still counted once everything is delivered.
    EXPECT_EQ(sink.client_count(), 1u);
}

TEST_F(DebugSinks, AClientThatGoesAwayIsDroppedWithoutHarm) {
    auto sockets = sys::stream_socket_pair();
    ASSERT_TRUE(sockets);
    DebugNetworkSink sink;
    sink.add_client(std::move(sockets->first));
    // Replacing the peer with an empty socket closes it, so the sink's next write meets a
    // connection with no reader.
    sockets->second = sys::StreamSocket();  // the peer closes

    const ScopedSink use(debug_network_sink, sink);
    DebugStream stream("ERR", nullptr);
    stream << "lost\n";  // would be SIGPIPE without care
    stream << "also lost\n";
    // The dead client is dropped and counted as failed, while both lines still reach the debugger
    // output, so the network sink sits beside the debugger fallback, not in place of it.
    EXPECT_EQ(sink.client_count(), 0u);
    EXPECT_EQ(sink.failed_client_count(), 1u);
    EXPECT_EQ(debugger_lines, (Texts{"lost\n", "also lost\n"}));
}

// A loopback listener on a free port.
class Listener {
public:
    // The zeroed address asks for port 0 so the system picks a free one, which getsockname then
    // reads back; SOCK_CLOEXEC keeps the descriptor out of programs started during the tests.
    Listener() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(descriptor_, 4);
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    sys::StreamSocket accept() const { return sys::StreamSocket(::accept(descriptor_, nullptr, nullptr)); }
    void close() {
        ::close(descriptor_);
        // -1 stops the destructor from closing the descriptor a second time.
        descriptor_ = -1;
    }

private:
    int descriptor_;
    std::uint16_t port_ = 0;
};

TEST_F(DebugSinks, NetworkSinkConnectsToTheAddressItIsGiven) {
    Listener listener;
    DebugNetworkSink sink;
    // A text that does not parse as an address makes connect return false before any socket work
    // is done.
    EXPECT_FALSE(sink.connect("not an address", listener.port()));
    ASSERT_TRUE(sink.connect("127.0.0.1", listener.port()));
    // The sink has already connected, so accept takes the pending connection from the backlog at
    // once.
    const sys::StreamSocket peer = listener.accept();
    sink.publish("WRN", "hello");
    std::string received;
    // Up to 200 rounds 5 ms apart, about one second, for the record to be flushed and arrive.
    for (int round = 0; round < 200 && received.size() < record("WRN", "hello").size(); ++round) {
        sink.flush_clients();
        received += read_available(peer.descriptor());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(received, record("WRN", "hello"));
}

TEST_F(DebugSinks, ARefusedConnectionLosesLinesQuickly) {
    Listener closed;
    const std::uint16_t port = closed.port();
    closed.close();  // nothing listens there any more

    DebugNetworkSink sink;
    const auto start = std::chrono::steady_clock::now();
    // The port was just closed, so the connection is refused, either by connect itself or on the
    // first sends; either way no client is kept and the three lines are lost within two seconds.
    if (sink.connect("127.0.0.1", port)) {
        for (int i = 0; i < 3; ++i) sink.publish("ERR", "nobody hears this");
    }
    EXPECT_EQ(sink.client_count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(DebugSinks, CommandProgramReadsThePacketsOnItsInput) {
    test_support::TempDir scratch;
    const std::string output = (scratch / "commands.txt").string();
    // tee copies its input into the file, which shows exactly what the command connection wrote.
    const std::string argv[] = {"tee", output};
    {
        auto connection = CommandProcessConnection::start(argv);
        ASSERT_TRUE(connection);
        DebugCommandSink sink(std::move(connection), "quiltmake", false);
        EXPECT_EQ(sink.client_count(), 1);
        // The text, shell characters included, reaches the program unchanged; each command ends
        // with a line end here, which the recording connection above never received.
        sink.print("WRN", "one; $(rm -rf x)");
        sink.print("CMD", "two");
    }  // the program's input closes and it ends
    EXPECT_EQ(scratch.read_file("commands.txt"),
              "quiltmake!/print \xA4WRN\xA4one; $(rm -rf x)\nquiltmake!/print \xA4" "CMD\xA4two\n");

    const std::string missing[] = {(scratch / "no-such-program").string()};
    // A program that cannot be started gives no connection at all rather than one without a
    // client.
    EXPECT_EQ(CommandProcessConnection::start(missing), nullptr);

    // A program that has ended leaves the sink without a client: lines go to the debugger.
    const std::string quits[] = {"true"};
    DebugCommandSink ended(CommandProcessConnection::start(quits), "t", false);
    // true exits at once; polling up to 400 times 5 ms, two seconds, waits for the sink to notice
    // that its client has gone.
    for (int round = 0; round < 400 && ended.client_count() > 0; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ended.client_count(), 0);
    const ScopedSink use(debug_command_sink, ended);
    DebugStream("INF", nullptr) << "after the end\n";
    EXPECT_EQ(debugger_lines, (Texts{"after the end\n"}));
}

}  // namespace
}  // namespace ost
