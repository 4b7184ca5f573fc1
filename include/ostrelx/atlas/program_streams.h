#pragma once

#include <ostream>
#include <sstream>
#include <string>

// The atlas program's five output streams and its switch flags. The program entry
// points the streams at its own string streams (debug and verbose at standard output
// with -d and -v) before it looks at its arguments; until then, and for any stream it
// leaves alone, they point at a sink that drops what it is given.

extern std::ostream* debug_stream;
extern std::ostream* verbose_stream;
extern std::ostream* warning_stream;
extern std::ostream* error_stream;
extern std::ostream* statistics_stream;

extern bool output_bitmaps;       // -b: also write each atlas as a bitmap into bitmap_path
extern std::string bitmap_path;   // the text after -b, blanks trimmed
extern bool draft_mode;           // -draft: one atlas level, fast compression, BOX mip levels
extern bool color_tag_corners;    // -c
extern bool tag_mips;             // -tag_mips
extern bool show_insertion_tree;  // -tree

// The sink that drops what it is given.
std::ostream& discarding_stream();

// Points the five streams at string streams of its own for its lifetime and resets
// the switch flags, then puts everything back: for tests and tools that capture output.
class CapturedProgramStreams {
public:
    CapturedProgramStreams();
    ~CapturedProgramStreams();
    CapturedProgramStreams(const CapturedProgramStreams&) = delete;
    CapturedProgramStreams& operator=(const CapturedProgramStreams&) = delete;

    std::ostringstream debug, verbose, warning, error, statistics;

private:
    std::ostream* saved_streams_[5];
    bool saved_flags_[5];
    std::string saved_bitmap_path_;
};
