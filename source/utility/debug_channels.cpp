/*
 * Maps each debug channel to an output stream installed at run time, with a per-thread discarding
 * stream as the fallback. Installed pointers sit in atomics, so installing and looking up need no
 * lock. The stream is not owned: it has to outlive its installation.
 */
#include "ostrelx/utility/debug_channels.h"

#include <atomic>
#include <streambuf>

namespace ost {
namespace {

class DiscardingBuffer final : public std::streambuf {
protected:
    // Reports each character as written and each block as fully taken, so the discarding stream
    // never sets its failure bits.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
};

std::array<std::atomic<std::ostream*>, debug_channel_count> installed_channels{};

// Values past the last channel wrap onto the table instead of indexing past it.
std::size_t index_of(DebugChannel channel) { return static_cast<std::size_t>(channel) % debug_channel_count; }

}  // namespace

std::string_view debug_channel_name(DebugChannel channel) {
    static constexpr std::array<std::string_view, debug_channel_count> names = {"CMD", "INF", "WRN", "ERR", "NUL"};
    return names[index_of(channel)];
}

std::ostream& debug_channel(DebugChannel channel) {
    if (std::ostream* const stream = installed_channels[index_of(channel)].load()) return *stream;
    // One per thread: writing to a stream changes its state (width, flags), and
    // threads must not share that.
    thread_local DiscardingBuffer buffer;
    thread_local std::ostream discarding(&buffer);
    return discarding;
}

std::ostream* set_debug_channel(DebugChannel channel, std::ostream* stream) {
    // Returns the stream it replaces; installing nullptr brings back the discarding stream.
    return installed_channels[index_of(channel)].exchange(stream);
}

}  // namespace ost
