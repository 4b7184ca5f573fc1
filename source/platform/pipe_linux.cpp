/*
 * Owns a pipe's two descriptors as a move-only object and drains many pipes' read ends at once
 * until every writer has closed them. Moves leave -1 behind, so closing or destroying a moved-from
 * pipe does nothing. read_until_closed polls all read ends together and hands each block read to
 * the sink as it comes.
 */
#include "ostrelx/platform/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace ost::sys {
namespace {

bool close_descriptor(int& descriptor) {
    if (descriptor < 0) return true;
    // Linux frees the descriptor even when close reports an error, so it is never
    // closed a second time.
    const bool closed = ::close(std::exchange(descriptor, -1)) == 0;
    // An interrupted close counts as done too, since the descriptor is already freed.
    return closed || errno == EINTR;
}

}  // namespace

std::optional<Pipe> Pipe::create() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe(ends[0], ends[1]);
}

Pipe::Pipe(Pipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)), write_end_(std::exchange(other.write_end_, -1)) {}

// This pipe's own ends are closed first so they are not leaked; self-assignment is skipped because
// closing would lose the descriptors being taken.
Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        close_read_end();
        close_write_end();
        read_end_ = std::exchange(other.read_end_, -1);
        write_end_ = std::exchange(other.write_end_, -1);
    }
    return *this;
}

Pipe::~Pipe() {
    close_read_end();
    close_write_end();
}

bool Pipe::close_write_end() { return close_descriptor(write_end_); }

bool Pipe::close_read_end() { return close_descriptor(read_end_); }

bool read_until_closed(std::span<Pipe> pipes, std::size_t block_size,
                       const std::function<void(std::string_view block)>& sink) {
    std::vector<pollfd> watched;
    watched.reserve(pipes.size());
    for (const Pipe& pipe : pipes) watched.push_back({pipe.read_descriptor(), POLLIN, 0});
    // A block size of 0 becomes 1 byte, since a zero-length read returns 0 and would look like a
    // closed pipe.
    std::vector<char> block(block_size == 0 ? 1 : block_size);
    std::size_t open_pipes = watched.size();

    while (open_pipes > 0) {
        // A timeout of -1 waits without limit; a poll cut short by a signal is simply repeated.
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (pollfd& entry : watched) {
            if (entry.fd < 0 || entry.revents == 0) continue;
            ssize_t count = 0;
            do {
                count = ::read(entry.fd, block.data(), block.size());
            } while (count < 0 && errno == EINTR);
            // A read error ends the whole drain with false, leaving the other pipes unread.
            if (count < 0) return false;
            if (count == 0) {
                // Every writer has closed it: a negative descriptor takes it out of the poll.
                entry.fd = -1;
                --open_pipes;
                continue;
            }
            sink(std::string_view(block.data(), static_cast<std::size_t>(count)));
        }
    }
    return true;
}

}  // namespace ost::sys
