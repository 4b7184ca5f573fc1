#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string_view>

// The engine's named debug output channels. Engine code writes its warnings and
// errors to them ("[XMLDocument:parse_from_file]a.xml not found." to WRN, for
// instance). A program that shows debug output installs a stream per channel
// (quiltmake installs the channels of the debug output library); a channel with
// nothing installed discards what it is given.
namespace ost {

enum class DebugChannel : std::size_t { command, info, warning, error, null };
inline constexpr std::size_t debug_channel_count = 5;

// "CMD", "INF", "WRN", "ERR", "NUL".
std::string_view debug_channel_name(DebugChannel channel);

// The stream the channel writes to; a discarding one while nothing is installed.
std::ostream& debug_channel(DebugChannel channel);

// Installs `stream` for the channel (null: discard again) and returns the stream
// installed before. The caller keeps the stream alive while it is installed.
std::ostream* set_debug_channel(DebugChannel channel, std::ostream* stream);

// Installs streams for a scope and puts the previous ones back after it.
class ScopedDebugChannel {
public:
    ScopedDebugChannel(DebugChannel channel, std::ostream& stream)
        : channel_(channel), previous_(set_debug_channel(channel, &stream)) {}
    ~ScopedDebugChannel() { set_debug_channel(channel_, previous_); }
    ScopedDebugChannel(const ScopedDebugChannel&) = delete;
    ScopedDebugChannel& operator=(const ScopedDebugChannel&) = delete;

private:
    DebugChannel channel_;
    std::ostream* previous_;
};

}  // namespace ost
