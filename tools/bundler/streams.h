#pragma once

#include <cstdio>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>

// The bundler's message streams. Each collects one message in memory and acts on it
// when it is flushed, so a message is everything written between two flushes:
// normally one line ended by std::endl. Everything is printed to standard output.
//
// The error stream frames each message as an error block (70 dashes, "ERROR: " and
// the text, 70 dashes) and, with -b/--break-on-error, ends the running command by
// throwing BundlerError. The log streams print a message only when the verbosity of
// the current argument list reaches their level. With no current argument list the
// streams behave as verbosity 0 without -b.

// The message that ended a command under -b; it was printed already.
class BundlerError : public std::runtime_error {
public:
    explicit BundlerError(const std::string& message) : std::runtime_error(message) {}
};

// A write to standard output that failed. The command cannot go on: nothing it
// prints would arrive, its error reports included.
class StandardOutputError : public std::runtime_error {
public:
    explicit StandardOutputError(int error_number);
    // The reader went away (a closed pipe): the command ends quietly.
    bool reader_went_away() const;

private:
    int error_number_;
};

// Standard output as the bundler writes it: every write goes out at once, through
// `file`. A failed write throws StandardOutputError, and so does every write after
// it; a stream over this buffer passes the error on when its exception mask holds
// badbit.
class StandardOutputBuffer : public std::streambuf {
public:
    explicit StandardOutputBuffer(std::FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    void put(const char* text, std::size_t count);

    std::FILE* file_;
    int error_number_ = 0;  // of the first failed write; 0 while all went out
};

class ErrorBuffer : public std::stringbuf {
public:
    int reported() const { return reported_; }
    void forget_reported() { reported_ = 0; }
    void count_report() { ++reported_; }

protected:
    int sync() override;

private:
    int reported_ = 0;
};

class LogBuffer : public std::stringbuf {
public:
    explicit LogBuffer(int level) : level_(level) {}

    // Whether the current verbosity prints this level's messages.
    bool shown() const;

protected:
    int sync() override;

private:
    const int level_;
};

// A flush normally swallows what the buffer throws and only sets badbit. The error
// stream therefore throws on badbit, so that BundlerError reaches the code that stops
// the command; whoever catches BundlerError calls error_stream.clear() to make the
// stream usable again.
class ErrorStream : public std::ostream {
public:
    ErrorStream();

    // How many errors were reported since forget_reported: every error block, and
    // every failure printed through print_failure_line.
    int reported() const { return buffer_.reported(); }
    void forget_reported() { buffer_.forget_reported(); }
    void count_report() { buffer_.count_report(); }

private:
    ErrorBuffer buffer_;
};

// A failed write to standard output leaves a log message as the StandardOutputError
// that it is, instead of only setting badbit.
class LogStream : public std::ostream {
public:
    explicit LogStream(int level);

    // Whether a message written now would be printed: a caller that writes one for
    // every file can leave out the ones nobody sees.
    bool shown() const { return buffer_.shown(); }

private:
    LogBuffer buffer_;
};

extern ErrorStream error_stream;   // user errors
extern LogStream log_stream;       // level 0: shown at every verbosity
extern LogStream verbose_stream;   // level 1: progress, shown with -v
extern LogStream detail_stream;    // level 2: per-file detail, shown with -v -v

// A failure that a command reports in its own words on standard output rather than
// as an error block ("Directory 'out' doesn't exist."): printed as one line and
// counted as an error. It does not end the command under -b.
void print_failure_line(const std::string& line);

// Makes every message stream and std::cout usable again after a command was ended
// by an exception that passed through one of them.
void clear_message_streams();

// Errors that compile-scripts and compile-xml gather with -a to report together.
extern std::ostringstream compile_scripts_errors;
extern std::ostringstream compile_xml_errors;
