/*
 * Writes to stdout until the first failure, whose errno is kept; finish flushes and tells the
 * failure, staying silent for a closed pipe.
 */
#include "standard_output.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

void StandardOutput::print(std::string_view text) {
    if (error_number_ != 0) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) keep_failure();
}

bool StandardOutput::finish() {
    errno = 0;
    if (error_number_ == 0 && std::fflush(stdout) != 0) keep_failure();
    if (error_number_ == 0) return true;
    if (error_number_ != EPIPE)
        std::cerr << "meshwright_host: Cannot write to standard output: "
                  << std::generic_category().message(error_number_) << '\n';
    return false;
}

// A failure that left errno at 0 is kept as EIO, so error_number_ is never 0 after one.
void StandardOutput::keep_failure() { error_number_ = errno != 0 ? errno : EIO; }
