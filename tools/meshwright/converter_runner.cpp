#include "converter_runner.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "ostrelx/platform/child_process.h"
#include "ostrelx/platform/pipe.h"

namespace {

// Output is taken in small blocks as it arrives, so a chatty converter never fills
// a pipe while we wait on the other one.
constexpr std::size_t read_block_size = 1023;

}  // namespace

int run_process(std::span<const std::string> argv, std::ostream& output) {
    auto output_pipe = ost::sys::Pipe::create();
    if (!output_pipe) return converter_failure::output_pipe;
    auto error_pipe = ost::sys::Pipe::create();
    if (!error_pipe) return converter_failure::error_pipe;

    auto child = ost::sys::ChildProcess::start(
        argv, ost::sys::StandardStreams{.output = output_pipe->write_descriptor(),
                                        .error = error_pipe->write_descriptor()});
    if (!child) return converter_failure::start;
    // Only the child's copies may keep the pipes open, or the reading would never end.
    if (!output_pipe->close_write_end()) return converter_failure::close_output_write;
    if (!error_pipe->close_write_end()) return converter_failure::close_error_write;

    // The output pipe comes first, so within one pass its text precedes the error text.
    std::array<ost::sys::Pipe, 2> pipes{std::move(*output_pipe), std::move(*error_pipe)};
    const auto keep = [&output](std::string_view block) {
        output.write(block.data(), static_cast<std::streamsize>(block.size()));
    };
    const bool read_to_end = ost::sys::read_until_closed(pipes, read_block_size, keep);
    if (!read_to_end) return converter_failure::read;
    if (!pipes[0].close_read_end()) return converter_failure::close_output_read;
    if (!pipes[1].close_read_end()) return converter_failure::close_error_read;

    const auto exit_status = child->wait();
    if (!exit_status) return converter_failure::wait;
    return *exit_status;
}
