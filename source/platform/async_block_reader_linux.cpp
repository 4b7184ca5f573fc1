// Background reads through POSIX AIO. glibc runs each request on a helper thread of
// its own pool, so a process that reads through this layer has threads it did not
// start itself; they only ever call pread.
//
// The file is opened without O_DIRECT: tmpfs and the overlay file systems of
// containers refuse it, and the page cache serves streaming reads well enough.
#include "ostrelx/platform/async_block_reader.h"

#include <aio.h>
#include <cerrno>
#include <utility>

#include "ostrelx/platform/file.h"
#include "ostrelx/platform/system_error.h"

namespace ost::sys {
namespace {

class PosixAioBlockReader final : public AsyncBlockReader {
public:
    explicit PosixAioBlockReader(File file) : file_(std::move(file)) {}
    PosixAioBlockReader(const PosixAioBlockReader&) = delete;
    PosixAioBlockReader& operator=(const PosixAioBlockReader&) = delete;

    // The request must be gone before the file closes (the File member goes after this).
    ~PosixAioBlockReader() override { cancel(); }

    std::optional<std::uint64_t> file_size() override {
        std::uint64_t bytes = 0;
        if (!file_.size(bytes)) return std::nullopt;
        return bytes;
    }

    bool start(std::uint64_t offset, std::span<std::byte> destination) override {
        if (in_flight_) {
            record_errno(EBUSY);
            return false;
        }
        request_ = {};
        request_.aio_fildes = file_.descriptor();
        request_.aio_offset = static_cast<off_t>(offset);
        request_.aio_buf = destination.data();
        request_.aio_nbytes = destination.size();
        request_.aio_sigevent.sigev_notify = SIGEV_NONE;
        if (::aio_read(&request_) != 0) {
            record_errno(errno);
            return false;
        }
        in_flight_ = true;
        return true;
    }

    bool is_pending() override { return in_flight_ && ::aio_error(&request_) == EINPROGRESS; }

    std::optional<std::size_t> wait() override {
        if (!in_flight_) {
            record_errno(EINVAL);
            return std::nullopt;
        }
        const int error = finish_request();
        if (error != 0) {
            record_errno(error);
            return std::nullopt;
        }
        return read_remainder(static_cast<std::size_t>(last_result_));
    }

    void cancel() noexcept override {
        if (!in_flight_) return;
        ::aio_cancel(file_.descriptor(), &request_);
        finish_request();
    }

private:
    // Waits until the request has finished (or was cancelled) and collects it, which
    // releases glibc's record of it. Returns the request's errno, 0 on success.
    int finish_request() noexcept {
        const struct aiocb* const requests[] = {&request_};
        int error = ::aio_error(&request_);
        while (error == EINPROGRESS) {
            ::aio_suspend(requests, 1, nullptr);  // EINTR just means: look again
            error = ::aio_error(&request_);
        }
        last_result_ = ::aio_return(&request_);
        in_flight_ = false;
        return error;
    }

    // A read of a regular file comes back short only at its end, but the system does
    // not promise it; finish a short read synchronously so callers can rely on it.
    std::optional<std::size_t> read_remainder(std::size_t done) {
        if (done == 0 || done == request_.aio_nbytes) return done;
        auto* const buffer = static_cast<std::byte*>(const_cast<void*>(request_.aio_buf));
        std::size_t more = 0;
        if (!file_.read_at(static_cast<std::uint64_t>(request_.aio_offset) + done,
                           std::span(buffer + done, request_.aio_nbytes - done), more))
            return std::nullopt;
        return done + more;
    }

    File file_;
    struct aiocb request_ {};
    ssize_t last_result_ = 0;
    bool in_flight_ = false;
};

}  // namespace

std::unique_ptr<AsyncBlockReader> open_async_block_reader(const std::string& path) {
    // Others may read the file meanwhile, but not write it.
    File file;
    if (!file.open(path, open_existing, generic_read, file_share_read)) return nullptr;
    return std::make_unique<PosixAioBlockReader>(std::move(file));
}

}  // namespace ost::sys
