#pragma once

#include <ostream>
#include <sstream>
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

class ErrorBuffer : public std::stringbuf {
protected:
    int sync() override;
};

class LogBuffer : public std::stringbuf {
public:
    explicit LogBuffer(int level) : level_(level) {}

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

private:
    ErrorBuffer buffer_;
};

class LogStream : public std::ostream {
public:
    explicit LogStream(int level);

private:
    LogBuffer buffer_;
};

extern ErrorStream error_stream;   // user errors
extern LogStream log_stream;       // level 0: shown at every verbosity
extern LogStream verbose_stream;   // level 1: progress, shown with -v
extern LogStream detail_stream;    // level 2: per-file detail, shown with -v -v

// Errors that compile-scripts and compile-xml gather with -a to report together.
extern std::ostringstream compile_scripts_errors;
extern std::ostringstream compile_xml_errors;
