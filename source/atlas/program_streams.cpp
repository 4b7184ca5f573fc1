/*
 * Holds the program-wide output streams and option flags, with every stream starting at one shared
 * sink that discards output. CapturedProgramStreams points the streams at its own members and
 * clears the flags and bitmap path while it lives. Its destructor restores the saved values, so
 * nested captures restore correctly only when destroyed in reverse order of creation.
 */
#include "ostrelx/atlas/program_streams.h"

std::ostream& discarding_stream() {
    // A stream without a buffer is always failed and formats nothing.
    static std::ostream sink(nullptr);
    return sink;
}

// Starting at the sink means output written before a stream is set goes nowhere instead of through
// a null pointer.
std::ostream* debug_stream = &discarding_stream();
std::ostream* verbose_stream = &discarding_stream();
std::ostream* warning_stream = &discarding_stream();
std::ostream* error_stream = &discarding_stream();
std::ostream* statistics_stream = &discarding_stream();

bool output_bitmaps = false;
std::string bitmap_path;
bool draft_mode = false;
bool color_tag_corners = false;
bool tag_mips = false;
bool show_insertion_tree = false;

CapturedProgramStreams::CapturedProgramStreams()
    : saved_streams_{debug_stream, verbose_stream, warning_stream, error_stream, statistics_stream},
      saved_flags_{output_bitmaps, draft_mode, color_tag_corners, tag_mips, show_insertion_tree},
      saved_bitmap_path_(bitmap_path) {
    debug_stream = &debug;
    verbose_stream = &verbose;
    warning_stream = &warning;
    error_stream = &error;
    statistics_stream = &statistics;
    output_bitmaps = draft_mode = color_tag_corners = tag_mips = show_insertion_tree = false;
    bitmap_path.clear();
}

CapturedProgramStreams::~CapturedProgramStreams() {
    // Restores in the same index order the constructor saved them in.
    debug_stream = saved_streams_[0];
    verbose_stream = saved_streams_[1];
    warning_stream = saved_streams_[2];
    error_stream = saved_streams_[3];
    statistics_stream = saved_streams_[4];
    output_bitmaps = saved_flags_[0];
    draft_mode = saved_flags_[1];
    color_tag_corners = saved_flags_[2];
    tag_mips = saved_flags_[3];
    show_insertion_tree = saved_flags_[4];
    bitmap_path = saved_bitmap_path_;
}
