/*
 * Opens a pseudo-terminal pair and reads back what a program writes to its terminal side, keeping
 * every byte in shown_ so a text split over several reads is still found.
 */
#include "support/pseudo_terminal.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace test_support {

PseudoTerminal::PseudoTerminal() {
    std::array<char, 128> name{};
    if (::openpty(&screen_, &terminal_, name.data(), nullptr, nullptr) != 0) {
        screen_ = terminal_ = -1;
        return;
    }
    name_ = name.data();
    // Raw mode on the terminal side turns off output processing, such as a line feed becoming
    // carriage return and line feed, and echo.
    termios settings{};
    ::tcgetattr(terminal_, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(terminal_, TCSANOW, &settings);
}

PseudoTerminal::~PseudoTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    if (screen_ >= 0) ::close(screen_);
}

bool PseudoTerminal::shows(std::string_view text, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (shown_.find(text) == std::string::npos) {
        // One deadline is shared by every read: with 500 ms of patience and 320 ms spent, poll
        // waits at most 180.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{screen_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        std::array<char, 4096> block{};
        const ssize_t count = ::read(screen_, block.data(), block.size());
        if (count <= 0) return false;
        shown_.append(block.data(), static_cast<std::size_t>(count));
    }
    return true;
}

const std::string& PseudoTerminal::everything_shown() {
    // Closing the terminal side here leaves the program as the only writer; once it has gone too,
    // reading the screen side fails instead of waiting, which ends the loop.
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
    std::array<char, 4096> block{};
    for (;;) {
        const ssize_t got = ::read(screen_, block.data(), block.size());
        if (got > 0) {
            shown_.append(block.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return shown_;
        }
    }
}

}  // namespace test_support
