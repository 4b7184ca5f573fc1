#pragma once

#include <string>

#include "ostrelx/utility/errors.h"

namespace ost {

// A failure of the Lua binding.
class LuaError : public ErrorWithCStack {
public:
    explicit LuaError(const std::string& message) : ErrorWithCStack(message) {}
};

// A Lua error raised inside a protected call. The message is the Lua error text,
// then "\n\nSCRIPT STACK\n\n" and the script call stack at the point of the error.
class LuaRuntimeError : public LuaError {
public:
    LuaRuntimeError(const std::string& lua_message, const std::string& script_stack)
        : LuaError(lua_message + "\n\nSCRIPT STACK\n\n" + script_stack) {}
};

// A chunk that cannot be read or compiled.
class LuaCompileError : public LuaError {
public:
    explicit LuaCompileError(const std::string& message) : LuaError(message) {}
};

}  // namespace ost
