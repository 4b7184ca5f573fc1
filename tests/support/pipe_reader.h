#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace test_support {

// Drains a named pipe on a thread of its own while it lives, so that a writer of the
// pipe neither waits for a reader nor stalls on a full pipe. Nothing here ever
// blocks: the pipe is opened without waiting for a writer, and `bytes`, called once
// the writers are done, takes what is left and returns everything that came through.
class PipeReader {
public:
    explicit PipeReader(const std::filesystem::path& pipe);
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    const std::string& bytes();

private:
    void drain();
    void read_available();

    int descriptor_;
    std::string bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads from a named pipe until the first bytes come, then goes away, as `head -c 1`
// does: a writer of the pipe then meets a pipe without a reader. The pipe is open for
// reading from the start, so a writer does not wait; it is given two minutes.
class LeavingReader {
public:
    explicit LeavingReader(const std::filesystem::path& pipe);
    ~LeavingReader();
    LeavingReader(const LeavingReader&) = delete;
    LeavingReader& operator=(const LeavingReader&) = delete;

private:
    void read_and_leave();

    int descriptor_;
    std::thread thread_;
};

}  // namespace test_support
