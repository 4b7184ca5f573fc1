#pragma once

#include <array>
#include <cstdio>
#include <streambuf>

// quiltmake's standard output: the banner, the reports, and with -v or -d the
// program's messages. Its first failed write is kept and nothing is written after it
// (what follows would be lost or out of order); the run goes on, since its atlases do
// not depend on being watched, and then ends with a failure.
//
// On a terminal someone watches the progress, so every line goes out as it ends.
// Anywhere else (a file, a pipe) lines wait until the buffer is full, a flush or the
// end, so a long report costs few writes.
class StandardOutputBuffer : public std::streambuf {
public:
    // `file` is made unbuffered: this buffer holds what waits, and drops it when a
    // write fails, so nothing is left to go out at exit.
    explicit StandardOutputBuffer(std::FILE* file);
    StandardOutputBuffer(const StandardOutputBuffer&) = delete;
    StandardOutputBuffer& operator=(const StandardOutputBuffer&) = delete;

    // Pushes out what waits. False when a write failed: a reader that went away (a
    // closed pipe) asked for nothing more and hears nothing of it; any other cause is
    // told on the error output.
    bool finish();

protected:
    int_type overflow(int_type character) override;
    // Text written as a whole (every string and character the program streams); a
    // line end in it sends the lines out on a terminal.
    std::streamsize xsputn(const char_type* text, std::streamsize count) override;
    int sync() override;

private:
    bool write_waiting();

    std::FILE* file_;
    bool line_at_a_time_;  // the file is a terminal
    std::array<char, 8192> waiting_{};
    int error_number_ = 0;  // of the first failed write; 0 while all went out
};
