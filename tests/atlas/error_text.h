#pragma once

#include <exception>
#include <string>

// The text of the exception that `call` raises, or "no error".
template <typename Call>
std::string error_of(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}
