#pragma once

// Lua 5.1, built as C++: a Lua error unwinds C++ frames and runs their destructors,
// so stack guards and temporaries in functions that Lua calls are always cleaned up.
#include <lua.hpp>

#include <exception>
#include <string>
#include <string_view>

namespace ost {

// Raises a Lua error with `message` on `state`; does not return. Only for code that
// Lua itself called (a lua_CFunction and what it calls), so the error reaches the
// nearest protected call.
[[noreturn]] void raise_lua_error(lua_State* state, std::string_view message);

// Runs `body` for a function that Lua calls. An engine exception escaping `body`
// becomes a Lua error with the exception's text: an exception must not cross Lua's
// own frames, which would lose its text and leave the state unusable. Lua's own
// errors are not std::exceptions and pass through untouched.
template <class Body>
int guarded_lua_call(lua_State* state, Body&& body) {
    std::string failure;
    try {
        return body();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    raise_lua_error(state, failure);
}

}  // namespace ost
