#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Reads a file in the background, one request at a time: a request is started, polled
// while the caller does other work, and then collected. The cached file data store
// streams files through it, and its tests put a scripted reader in its place.
namespace ost::sys {

class AsyncBlockReader {
public:
    virtual ~AsyncBlockReader() = default;

    // The file's size in bytes; empty with the last error set when the system cannot
    // tell it.
    virtual std::optional<std::uint64_t> file_size() = 0;

    // Starts reading `destination.size()` bytes from `offset` into `destination`,
    // which must stay alive until the read is collected or cancelled. Returns false,
    // with the last error set, when the request cannot be started. At most one read is
    // outstanding: the previous one must be collected first.
    virtual bool start(std::uint64_t offset, std::span<std::byte> destination) = 0;

    // True while the outstanding read has not finished.
    virtual bool is_pending() = 0;

    // Waits without a time limit for the outstanding read and collects it: the number
    // of bytes read (fewer than asked only at the end of the file), or empty with the
    // last error set when the read failed.
    virtual std::optional<std::size_t> wait() = 0;

    // Cancels the outstanding read if there is one, or waits for it when it can no
    // longer be cancelled; afterwards nothing writes into its destination. Errors are
    // dropped: this is what a destructor calls.
    virtual void cancel() noexcept = 0;
};

// Opens `path` (UTF-8, as the operating system names it) for reading, sharing it with
// readers only, like a File opened with open_existing, generic_read and
// file_share_read (ostrelx/platform/file.h). Returns null, with the last error set,
// when it cannot be opened; a directory is refused with "access denied".
std::unique_ptr<AsyncBlockReader> open_async_block_reader(const std::string& path);

}  // namespace ost::sys
