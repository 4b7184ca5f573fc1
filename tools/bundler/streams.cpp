/*
 * Implements the message streams: each stream's string buffer collects text until a flush, when
 * sync takes it out and either frames it as a counted error block or prints it by verbosity on
 * std::cout. The buffers read ArgumentList::current() at every flush, so -b and verbosity apply
 * per message. StandardOutputBuffer writes and flushes each piece through its FILE and keeps the
 * first failure.
 */
#include "streams.h"

#include <cerrno>
#include <iostream>
#include <system_error>

#include "argument_list.h"

namespace {

const std::string error_rule(70, '-');

// Takes the collected message out of the buffer.
std::string take_text(std::stringbuf& buffer)
{
    std::string text = buffer.str();
    // Emptying after the copy makes the next flush start from an empty buffer instead of repeating
    // earlier text.
    buffer.str(std::string());
    return text;
}

}  // namespace

StandardOutputError::StandardOutputError(int error_number)
    : std::runtime_error("Cannot write to standard output: " + std::generic_category().message(error_number)),
      error_number_(error_number)
{
}

bool StandardOutputError::reader_went_away() const { return error_number_ == EPIPE; }

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type character)
{
    // A call with eof writes nothing and reports success with a value other than eof.
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
    const char byte = traits_type::to_char_type(character);
    put(&byte, 1);
    return character;
}

std::streamsize StandardOutputBuffer::xsputn(const char* text, std::streamsize count)
{
    put(text, static_cast<std::size_t>(count));
    return count;
}

void StandardOutputBuffer::put(const char* text, std::size_t count)
{
    if (error_number_ == 0) {
        // errno is zeroed so a stale value is not blamed; a failure that sets none is kept as EIO.
        errno = 0;
        const bool written = std::fwrite(text, 1, count, file_) == count && std::fflush(file_) == 0;
        if (!written) error_number_ = errno != 0 ? errno : EIO;
        // The FILE's error flag is cleared because error_number_ already records the failure.
        std::clearerr(file_);
    }
    if (error_number_ != 0) throw StandardOutputError(error_number_);
}

int ErrorBuffer::sync()
{
    // The text is emptied before a possible throw: otherwise a stopped message would
    // be printed again in front of the next one.
    const std::string text = take_text(*this);
    count_report();
    std::cout << error_rule << std::endl;
    std::cout << "ERROR: " << text;
    std::cout << error_rule << std::endl;
    const ArgumentList* arguments = ArgumentList::current();
    if (arguments != nullptr && arguments->break_on_error()) throw BundlerError(text);
    return 0;
}

bool LogBuffer::shown() const
{
    const ArgumentList* arguments = ArgumentList::current();
    const int verbosity = arguments != nullptr ? arguments->verbosity() : 0;
    // Level 0 passes at every verbosity, with no argument list too; level 2 needs verbosity 2 or
    // more.
    return verbosity >= level_;
}

int LogBuffer::sync()
{
    // Taken even when hidden, so a message below the verbosity is dropped, not carried into the
    // next flush.
    const std::string text = take_text(*this);
    if (shown()) std::cout << text << std::flush;
    return 0;
}

// The base is built before the buffer member, so the buffer is attached afterwards.
ErrorStream::ErrorStream() : std::ostream(nullptr)
{
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

LogStream::LogStream(int level) : std::ostream(nullptr), buffer_(level)
{
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

void print_failure_line(const std::string& line)
{
    error_stream.count_report();
    std::cout << line << std::endl;
}

void clear_message_streams()
{
    std::cout.clear();
    error_stream.clear();
    log_stream.clear();
    verbose_stream.clear();
    detail_stream.clear();
}

ErrorStream error_stream;
LogStream log_stream(0);
LogStream verbose_stream(1);
LogStream detail_stream(2);

std::ostringstream compile_scripts_errors;
std::ostringstream compile_xml_errors;
