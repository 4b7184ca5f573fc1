/*
 * Reads a named pipe on a background thread. PipeReader collects every byte until bytes() stops
 * the thread and joins it; its destructor does the same before closing the pipe. LeavingReader
 * waits for the first data, reads at most 16 bytes and then closes its end, leaving any writer
 * without a reader.
 */
#include "support/pipe_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace test_support {

// O_NONBLOCK lets open return at once even though no writer has opened the pipe yet.
PipeReader::PipeReader(const std::filesystem::path& pipe)
    : descriptor_(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { drain(); })
{
}

PipeReader::~PipeReader()
{
    bytes();
    if (descriptor_ >= 0) ::close(descriptor_);
}

const std::string& PipeReader::bytes()
{
    // The thread notices stop_ within one 10 ms poll and then reads what remains. Any later call
    // finds the thread already joined and just returns the bytes.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
}

void PipeReader::drain()
{
    if (descriptor_ < 0) return;
    while (!stop_) {
        pollfd readable{descriptor_, POLLIN, 0};
        ::poll(&readable, 1, 10);
        read_available();
        // Without a writer the pipe reports its end at once, again and again.
        if (readable.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    read_available();  // what the last writer left in the pipe
}

void PipeReader::read_available()
{
    char block[4096];
    for (ssize_t got; (got = ::read(descriptor_, block, sizeof block)) > 0;) {
        bytes_.append(block, static_cast<std::size_t>(got));
    }
}

LeavingReader::LeavingReader(const std::filesystem::path& pipe)
    : descriptor_(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { read_and_leave(); })
{
}

LeavingReader::~LeavingReader() { thread_.join(); }

void LeavingReader::read_and_leave()
{
    if (descriptor_ < 0) return;
    pollfd readable{descriptor_, POLLIN, 0};
    if (::poll(&readable, 1, 120'000) > 0) {
        char first[16];
        [[maybe_unused]] const ssize_t got = ::read(descriptor_, first, sizeof first);
    }
    ::close(descriptor_);
}

}  // namespace test_support
