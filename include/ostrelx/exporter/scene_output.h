#pragma once

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string_view>

#include "ostrelx/exporter/scene_tree.h"

// Label tables of the scene tree's enumerations, the stream that discards what it is
// given, and the two operations the export summary applies to its message streams.
namespace st {

const char* object_type_label(ObjectType type);
const char* light_type_label(LightType type);
const char* spot_shape_label(SpotShape shape);
const char* channel_label(ChannelType type);
const char* controller_label(ControllerType type);

// An output stream that accepts everything and keeps nothing.
class CharNullStream : public std::ostream {
public:
    class CharNullBuf : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        // Whole pieces are taken at once rather than a character at a time.
        std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
    };

    CharNullStream() : std::ostream(&buffer_) {}

private:
    CharNullBuf buffer_;
};

// True when `out` is a CharNullStream, or any stream over its buffer: text meant only
// for it need not be formatted at all.
bool discards(const std::ostream& out);

// True when nothing was ever written to the stream, or it has failed.
bool stream_is_empty(std::stringstream& stream);
// Copies the stream's lines to `out`, each followed by `separator`; text ending in a
// line break gives one more, empty, line. Lines of any length are copied whole.
void print_lines(std::stringstream& stream, std::ostream& out, std::string_view separator);

}  // namespace st
