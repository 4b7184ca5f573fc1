/*
 * Buffers text written to a debug stream into lines and sends each finished line, followed by any
 * non-empty text from registered callbacks, to a destination. With a forwarding ostream, that
 * stream gets everything; otherwise the command sink gets it when it has clients, else the
 * debugger output function, and the network sink gets it too when one is set. BasicDebugBuf keeps
 * its put area two characters short of its buffer, so overflow and flush_line can store a
 * character and a terminator past epptr. BasicDebugStream owns such a buffer and its storage.
 * DebugChannels installs its streams as the channels for its lifetime and restores the previous
 * ones afterwards.
 */
#include "ostrelx/debug_output/debug_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ostrelx/debug_output/debug_sinks.h"
#include "ostrelx/platform/debugger_output.h"

namespace ost {
namespace {

// Swapped atomically, so set_debugger_output can replace it while other threads emit lines; it
// starts as the platform's debugger output.
std::atomic<DebuggerOutputFunction> debugger_output{&sys::write_debugger_output};

void to_debugger(std::string_view text) { debugger_output.load()(text); }

}  // namespace

// A null argument restores the platform default; the previous function is returned either way, so
// a caller can put it back later.
DebuggerOutputFunction set_debugger_output(DebuggerOutputFunction output) {
    return debugger_output.exchange(output != nullptr ? output : &sys::write_debugger_output);
}

BasicDebugBuf<char>::BasicDebugBuf(std::string channel, std::ostream* forward)
    : channel_(std::move(channel)), forward_(forward) {}

void BasicDebugBuf<char>::add_text_callback(TextCallback callback) {
    ScopedLock lock(lock_);
    callbacks_.push_back(std::move(callback));
}

// Syncing first sends out pending text before the put area moves. Two places are held back: one
// for the character overflow receives when the area is full, one for the terminator after it. A
// null buffer, or one of fewer than two characters, leaves no put area, and every character then
// goes out alone as its own line.
std::basic_streambuf<char>* BasicDebugBuf<char>::setbuf(char* buffer, std::streamsize size) {
    sync();
    ScopedLock lock(lock_);
    if (buffer == nullptr || size - 2 < 0) {
        setp(nullptr, nullptr);
    } else {
        setp(buffer, buffer + (size - 2));
    }
    return this;
}

// Returns 0 whether or not text was pending, and pending text goes out even without a newline.
int BasicDebugBuf<char>::sync() {
    flush_line();
    return 0;
}

// The terminator goes into a spare place past epptr that setbuf reserved. The text is copied out
// before the area is emptied, so the area is free again before the line goes out.
void BasicDebugBuf<char>::flush_line() {
    ScopedLock lock(lock_);
    if (pbase() == nullptr) return;
    *pptr() = '\0';
    const std::string line(pbase(), pptr());
    empty_put_area();
    emit_line(line);
}

BasicDebugBuf<char>::int_type BasicDebugBuf<char>::overflow(int_type c) {
    // EOF carries no character; only a non-EOF value is returned to report success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    ScopedLock lock(lock_);
    const char character = traits_type::to_char_type(c);
    // Without a put area the stream is unbuffered, and each character is sent as a line of one.
    if (pbase() == nullptr) {
        emit_line(std::string(1, character));
        return c;
    }
    // The put area is full: the character goes into the first of the two spare places.
    char* const end = pptr();
    *end = character;
    end[1] = '\0';
    char* last_line_end = nullptr;
    // The search starts at the new character itself, so an overflowing newline is found at once.
    for (char* position = end + 1; position > pbase(); --position) {
        if (position[-1] == '\n') {
            last_line_end = position - 1;
            break;
        }
    }
    // With no newline, the full area plus the character go out as one line, so a line longer than
    // the buffer is split into pieces.
    if (last_line_end == nullptr) {
        const std::string line(pbase(), end + 1);
        empty_put_area();
        emit_line(line);
        return c;
    }
    // Example: an area of 6 at pbase, a newline at pbase+3 and the character at pbase+6: the line
    // is the 4 characters through the newline, and the 3 after it, the character included, move to
    // the front and stay pending.
    const std::string line(pbase(), last_line_end + 1);
    const std::size_t rest = static_cast<std::size_t>(end - last_line_end);  // up to and with `character`
    std::memmove(pbase(), last_line_end + 1, rest);
    empty_put_area();
    pbump(static_cast<int>(rest));
    emit_line(line);
    return c;
}

// Copies in runs that stop at a newline or the area's end, flushing after each newline. With no
// room, or no put area, one character goes through overflow. The full count is always returned.
// Example: with room for 10, "ab\ncd" copies "ab\n", flushes it, then leaves "cd" pending.
std::streamsize BasicDebugBuf<char>::xsputn(const char* text, std::streamsize count) {
    ScopedLock lock(lock_);
    std::streamsize done = 0;
    while (done < count) {
        const std::streamsize room = epptr() - pptr();
        if (room <= 0) {
            overflow(traits_type::to_int_type(text[done]));
            if (text[done++] == '\n') flush_line();
            continue;
        }
        const std::streamsize take = std::min(room, count - done);
        const char* const piece = text + done;
        const char* const line_end = static_cast<const char*>(std::memchr(piece, '\n', static_cast<std::size_t>(take)));
        const std::streamsize copied = line_end != nullptr ? line_end - piece + 1 : take;
        std::memcpy(pptr(), piece, static_cast<std::size_t>(copied));
        pbump(static_cast<int>(copied));
        done += copied;
        if (line_end != nullptr) flush_line();
    }
    return count;
}

void BasicDebugBuf<char>::emit_line(const std::string& line) {
    ScopedLock lock(lock_);
    std::vector<std::string> extra;
    for (const TextCallback& callback : callbacks_) {
        std::string text = callback();
        if (!text.empty()) extra.push_back(std::move(text));
    }
    if (forward_ != nullptr) {
        *forward_ << line;
        for (const std::string& text : extra) *forward_ << text;
        return;
    }
    DebugCommandSink* const command_sink = debug_command_sink.load();
    // Lines go to the debugger only while no command-sink client would read them.
    if (command_sink == nullptr || command_sink->client_count() < 1) {
        to_debugger(line);
        for (const std::string& text : extra) to_debugger(text);
    } else {
        command_sink->print(channel_, line);
        for (const std::string& text : extra) command_sink->print(channel_, text);
    }
    // The network sink receives every line that is not forwarded, whichever of the two
    // destinations above also got it.
    if (DebugNetworkSink* const network_sink = debug_network_sink.load()) {
        network_sink->publish(channel_, line);
        for (const std::string& text : extra) network_sink->publish(channel_, text);
    }
}

// The base gets no buffer because buffer_ is built only after it; rdbuf then attaches buffer_ and
// clears the bad state the null buffer set.
BasicDebugStream<char>::BasicDebugStream(std::string channel, std::ostream* forward)
    : std::basic_iostream<char>(nullptr), buffer_(std::move(channel), forward) {
    rdbuf(&buffer_);
    buffer_.pubsetbuf(characters_.data(), static_cast<std::streamsize>(characters_.size()));
}

BasicDebugStream<char>::~BasicDebugStream() {
    // Only a line that has begun goes out; an empty put area stays quiet.
    if (buffer_.has_pending_text()) buffer_.flush_line();
}

// Each stream is installed as the channel of its index, keeping the stream it replaced so the
// destructor can restore it.
DebugChannels::DebugChannels()
    : streams_{{{"CMD", nullptr}, {"INF", nullptr}, {"WRN", nullptr}, {"ERR", nullptr}, {"NUL", nullptr}}} {
    for (std::size_t i = 0; i < debug_channel_count; ++i)
        previous_[i] = set_debug_channel(static_cast<DebugChannel>(i), &streams_[i]);
}

DebugChannels::~DebugChannels() {
    for (std::size_t i = 0; i < debug_channel_count; ++i) set_debug_channel(static_cast<DebugChannel>(i), previous_[i]);
}

// The modulo folds an out-of-range value back into the array: if debug_channel_count were 5,
// channel value 7 would give stream 2.
DebugStream& DebugChannels::operator[](DebugChannel channel) {
    return streams_[static_cast<std::size_t>(channel) % debug_channel_count];
}

}  // namespace ost
