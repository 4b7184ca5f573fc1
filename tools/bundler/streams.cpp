#include "streams.h"

#include <iostream>

#include "argument_list.h"

namespace {

const std::string error_rule(70, '-');

// Takes the collected message out of the buffer.
std::string take_text(std::stringbuf& buffer)
{
    std::string text = buffer.str();
    buffer.str(std::string());
    return text;
}

}  // namespace

int ErrorBuffer::sync()
{
    // The text is emptied before a possible throw: otherwise a stopped message would
    // be printed again in front of the next one.
    const std::string text = take_text(*this);
    std::cout << error_rule << std::endl;
    std::cout << "ERROR: " << text;
    std::cout << error_rule << std::endl;
    const ArgumentList* arguments = ArgumentList::current();
    if (arguments != nullptr && arguments->break_on_error()) throw BundlerError(text);
    return 0;
}

int LogBuffer::sync()
{
    const std::string text = take_text(*this);
    const ArgumentList* arguments = ArgumentList::current();
    const int verbosity = arguments != nullptr ? arguments->verbosity() : 0;
    if (verbosity >= level_) std::cout << text << std::flush;
    return 0;
}

// The base is built before the buffer member, so the buffer is attached afterwards.
ErrorStream::ErrorStream() : std::ostream(nullptr)
{
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);
}

LogStream::LogStream(int level) : std::ostream(nullptr), buffer_(level) { rdbuf(&buffer_); }

ErrorStream error_stream;
LogStream log_stream(0);
LogStream verbose_stream(1);
LogStream detail_stream(2);

std::ostringstream compile_scripts_errors;
std::ostringstream compile_xml_errors;
