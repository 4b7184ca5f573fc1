#pragma once

#include <array>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/locks.h"

// The engine's debug output: named channels, each an output stream over a buffer
// that assembles lines and hands each complete line on: to another stream when the
// channel forwards, else to the command sink (when it has a client) or to the
// debugger output, and in addition to the network sink (ostrelx/debug_output/debug_sinks.h).
namespace ost {

// A text added after every line a buffer emits (when it is not empty).
using TextCallback = std::function<std::string()>;

template <typename Char>
class BasicDebugBuf;

template <>
class BasicDebugBuf<char> : public std::basic_streambuf<char> {
public:
    // `forward` (not owned, may be null) receives every line instead of the sinks.
    BasicDebugBuf(std::string channel, std::ostream* forward);
    BasicDebugBuf(const BasicDebugBuf&) = delete;
    BasicDebugBuf& operator=(const BasicDebugBuf&) = delete;

    const std::string& channel() const { return channel_; }
    void add_text_callback(TextCallback callback);

    // Emits what the put area holds (possibly nothing) as one line and empties it.
    void flush_line();
    // Whether a line has begun and not gone out yet.
    bool has_pending_text() const { return pptr() != pbase(); }
    // The output routine: hands one line on.
    void emit_line(const std::string& line);

protected:
    // The put area is the buffer less two characters: room for the character that
    // overflow places and for a terminating zero. Lines of up to size - 2
    // characters are assembled whole; longer ones go out in pieces.
    std::basic_streambuf<char>* setbuf(char* buffer, std::streamsize size) override;
    int sync() override;
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    void empty_put_area() { setp(pbase(), epptr()); }

    std::string channel_;
    std::ostream* forward_;
    std::vector<TextCallback> callbacks_;
    // Re-entered by the nested calls of one thread (xsputn -> overflow -> emit_line).
    CriticalSection lock_;
};

template <typename Char>
class BasicDebugStream;

// A channel: an output stream over its own line buffer of 1024 characters.
template <>
class BasicDebugStream<char> : public std::basic_iostream<char> {
public:
    static constexpr std::size_t buffer_size = 1024;

    BasicDebugStream(std::string channel, std::ostream* forward);
    // A last line without its line end still goes out.
    ~BasicDebugStream() override;
    BasicDebugStream(const BasicDebugStream&) = delete;
    BasicDebugStream& operator=(const BasicDebugStream&) = delete;

    BasicDebugBuf<char>& buffer() { return buffer_; }

private:
    BasicDebugBuf<char> buffer_;
    std::array<char, buffer_size> characters_{};
};

using DebugStream = BasicDebugStream<char>;

// Where lines go that no sink takes; the debugger output of the platform unless a
// test put something else there. Returns the function replaced.
using DebuggerOutputFunction = void (*)(std::string_view text);
DebuggerOutputFunction set_debugger_output(DebuggerOutputFunction output);

// The five channels "CMD", "INF", "WRN", "ERR" and "NUL", none forwarding. While
// the object lives they are the streams that engine code writes its debug output
// to (ost::debug_channel); afterwards the ones installed before are back.
class DebugChannels {
public:
    DebugChannels();
    ~DebugChannels();
    DebugChannels(const DebugChannels&) = delete;
    DebugChannels& operator=(const DebugChannels&) = delete;

    DebugStream& operator[](DebugChannel channel);

private:
    std::array<DebugStream, debug_channel_count> streams_;
    std::array<std::ostream*, debug_channel_count> previous_{};
};

}  // namespace ost
