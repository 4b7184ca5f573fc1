#pragma once

#include <string_view>

// The host's standard output. Its first failed write is kept and nothing is written
// after it: what follows would be lost or out of order. The run then ends with a
// failure; a reader that went away early (a closed pipe) asked for nothing more and
// hears nothing of it, any other cause is told on the error output.
class StandardOutput {
public:
    void print(std::string_view text);
    // Pushes out what waits in the buffer; false when a write failed, which is then
    // told on the error output unless the reader went away.
    bool finish();

private:
    void keep_failure();

    int error_number_ = 0;  // of the first failed write; 0 while all went out
};
