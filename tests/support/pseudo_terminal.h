#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace test_support {

// A pseudo-terminal in raw mode, which shows what is written to it as it was written
// (no line ends turned into carriage return and line feed): a program writes to its
// terminal side, by descriptor or by name, and the test reads what shows.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // False when the system gives no pseudo-terminal.
    bool is_open() const { return screen_ >= 0; }
    // The terminal side, and its name.
    int descriptor() const { return terminal_; }
    const std::string& name() const { return name_; }

    // Reads what shows until `text` is among it; false when it has not shown after
    // `patience`, which only a failing test waits out.
    bool shows(std::string_view text, std::chrono::milliseconds patience);
    // What has shown so far.
    const std::string& shown_so_far() const { return shown_; }
    // Everything written to the terminal, once no one writes to it any more: its side
    // here is closed, and with its last writer gone, what is left is read until the
    // reading fails.
    const std::string& everything_shown();

private:
    int screen_ = -1;
    int terminal_ = -1;
    std::string name_;
    std::string shown_;
};

}  // namespace test_support
