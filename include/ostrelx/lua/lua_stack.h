#pragma once

#include <string>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/utility/symbol_table.h"

namespace ost {

// Restores the stack top of a state when it goes, also when an exception or a Lua
// error leaves the scope.
class LuaStackGuard {
public:
    explicit LuaStackGuard(lua_State* state) : state_(state), top_(lua_gettop(state)) {}
    ~LuaStackGuard() { lua_settop(state_, top_); }
    LuaStackGuard(const LuaStackGuard&) = delete;
    LuaStackGuard& operator=(const LuaStackGuard&) = delete;

    int top() const { return top_; }

private:
    lua_State* state_;
    int top_;
};

// An inclusive range of absolute stack indices; first is last + 1 when empty.
struct LuaStackRange {
    lua_State* state = nullptr;
    int first = 1;
    int last = 0;

    int size() const { return last - first + 1; }
    // Pushes a copy of each value of `source` and extends this range over them.
    void append(const LuaStackRange& source);
};

// One value of a state's stack, by absolute index.
class LuaStackSlot {
public:
    // A negative index counts from the top. In the atlas program's build a slot at
    // 20 or above fails the engine assertion "Lua C stack smashed".
    LuaStackSlot(lua_State* state, int index);

    lua_State* state() const { return state_; }
    int index() const { return index_; }

    // Calls the function in this slot with copies of `arguments` through a protected
    // call on the slot's state; returns the range of the results, which stay on the
    // stack above the error handler. A Lua error becomes LuaRuntimeError.
    LuaStackRange call(const LuaStackRange& arguments) const;

private:
    lua_State* state_;
    int index_;
};

// The text of the value at `index` (a number is converted in place; a value without
// a text form, or an index outside the stack, gives the empty string). The result is
// kept per absolute index and stays valid until the next call for the same index.
const std::string& lua_to_string(lua_State* state, int index);
// The text at `index` interned. A value without a text form raises the Lua error
// "nil string used in lua call".
Symbol lua_to_symbol(lua_State* state, int index);
// Pushes the symbol's text; returns 1.
int push_symbol_name(lua_State* state, Symbol symbol);

// The message handler of protected calls: keeps the script call stack from level 1
// in lua_script_stack and leaves the error message as its result.
int lua_error_handler(lua_State* state);
// Calls the function at handler + 1 with the arguments above it up to `last`, with
// the message handler at `handler`. Returns the range of the results; a Lua error
// throws LuaRuntimeError with the message and the script stack.
LuaStackRange lua_protected_call(lua_State* state, int handler, int last);

}  // namespace ost
