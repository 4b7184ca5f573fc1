#pragma once

#include <string>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/lua/registry_ref.h"

namespace ost {

// Inspects the call stack of one Lua state: a text traceback of the active
// functions, and on request a locals proxy, a table whose reads and writes reach the
// local variables of the running functions by name and fall back to the globals.
class LuaDebugger {
public:
    // With make_locals_proxy, runs the proxy chunk, which also sets the globals
    // "getlocal" and "setlocal"; its result (the proxy, or the error message when the
    // chunk failed) is referenced by locals_proxy and left on the stack.
    LuaDebugger(lua_State* state, bool make_locals_proxy);
    virtual ~LuaDebugger();
    LuaDebugger(const LuaDebugger&) = delete;
    LuaDebugger& operator=(const LuaDebugger&) = delete;

    // One line per active function from `level` outward: "name() " when the function
    // has a name, then its source, ":", its current line (-1 without line
    // information) and a line break. Empty when no function is active.
    std::string traceback(int level) const;

    lua_State* state() const { return state_; }
    const LuaRegistryRef& locals_proxy() const { return locals_proxy_; }

    // The debugger constructed first among the live ones for `state`, or null.
    static LuaDebugger* find(lua_State* state);

    // The text of the chunk that makes the locals proxy.
    static const char* const locals_proxy_chunk;

private:
    lua_State* state_;
    LuaRegistryRef locals_proxy_;
};

// The proxy's functions. getlocal (key): the innermost visible local of that name, or
// nil. setlocal (key, value): assigns the innermost local of that name and gives true,
// or nil. Both give nil when no debugger lives for the state or the key is not a
// string or a number.
int lua_debugger_getlocal(lua_State* state);
int lua_debugger_setlocal(lua_State* state);

}  // namespace ost
