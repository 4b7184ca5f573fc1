#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "streams.h"

// Everything the bundler prints goes through std::cout; this catches it for one test.
// It also leaves the error stream usable for the next test, whatever this one did.
class OutputCapture {
public:
    OutputCapture() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~OutputCapture()
    {
        std::cout.rdbuf(previous_);
        error_stream.clear();
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // The text printed since the last call.
    std::string take()
    {
        std::string text = captured_.str();
        captured_.str(std::string());
        return text;
    }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};
