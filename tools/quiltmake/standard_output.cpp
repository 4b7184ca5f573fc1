/*
 * Gathers output in the fixed array through the streambuf put area and sends it to the unbuffered
 * file with a single fwrite in write_waiting. overflow, sync, finish and, on a terminal, any
 * xsputn whose text holds a line end all go through that one function. Once a write fails,
 * error_number_ stays set. Every later call then drops what waited without writing it and reports
 * false, while the put area keeps taking text so the program's streams never enter a failed state.
 */
#include "standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

StandardOutputBuffer::StandardOutputBuffer(std::FILE* file)
    : file_(file), line_at_a_time_(::isatty(::fileno(file)) == 1) {
    std::setvbuf(file_, nullptr, _IONBF, 0);
    setp(waiting_.data(), waiting_.data() + waiting_.size());
}

bool StandardOutputBuffer::write_waiting() {
    const auto count = static_cast<std::size_t>(pptr() - pbase());
    // The put area is reset before the error check, so after a failure the waiting text is thrown
    // away and the array is free again for the next 8192 characters.
    setp(waiting_.data(), waiting_.data() + waiting_.size());
    if (error_number_ != 0) return false;
    errno = 0;
    if (count != 0 && std::fwrite(waiting_.data(), 1, count, file_) != count) {
        // fwrite can fail without setting errno; falling back to EIO keeps error_number_ nonzero,
        // so the failure is never forgotten.
        error_number_ = errno != 0 ? errno : EIO;
        std::clearerr(file_);
    }
    return error_number_ == 0;
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type character) {
    if (!write_waiting()) return traits_type::eof();
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
    *pptr() = traits_type::to_char_type(character);
    pbump(1);
    return character;
}

std::streamsize StandardOutputBuffer::xsputn(const char_type* text, std::streamsize count) {
    const std::streamsize taken = std::streambuf::xsputn(text, count);
    // A failed write is kept and told at the end, as for a full buffer.
    if (line_at_a_time_ && std::memchr(text, '\n', static_cast<std::size_t>(taken)) != nullptr) write_waiting();
    return taken;
}

int StandardOutputBuffer::sync() { return write_waiting() ? 0 : -1; }

bool StandardOutputBuffer::finish() {
    if (write_waiting()) return true;
    // EPIPE means the reader closed its end; it stays silent and finish still returns false.
    if (error_number_ != EPIPE)
        std::cerr << "Cannot write to standard output: " << std::generic_category().message(error_number_) << std::endl;
    return false;
}
