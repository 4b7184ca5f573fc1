#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

// One-way channels from a child process's output streams into this process. Both
// ends are closed on exec, so a child receives a write end only as a standard
// stream it is started with (ostrelx/platform/child_process.h).
namespace ost::sys {

class Pipe {
public:
    // A new pipe; empty when the system has no descriptors left.
    static std::optional<Pipe> create();

    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();

    int read_descriptor() const { return read_end_; }
    int write_descriptor() const { return write_end_; }

    // Closing this process's write end lets the reader see the end of the data once
    // every child has closed its copy. False when the close failed; the end counts
    // as closed either way.
    bool close_write_end();
    bool close_read_end();

private:
    Pipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}

    int read_end_ = -1;
    int write_end_ = -1;
};

// Reads every pipe until all its writers have closed it, handing each block as it
// arrives (at most `block_size` bytes) to `sink`. Waits without spinning while no
// pipe has data; when several have, they are read in the order given. False when
// waiting or reading fails for another reason than an interrupted call; what was
// read until then has reached the sink.
bool read_until_closed(std::span<Pipe> pipes, std::size_t block_size,
                       const std::function<void(std::string_view block)>& sink);

}  // namespace ost::sys
