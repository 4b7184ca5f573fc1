/*
 * Sets up and tears down a Lua state for tests in the same steps the program's state owner takes,
 * and runs script chunks in it under the shared error handler. The constructor links the state
 * into the live list, raises the generation and makes it the main state before any queued class
 * registration runs. The destructor undoes those steps and raises the generation again after
 * closing. error_of() and describe_lua_value() build on run() to turn what a chunk does into text
 * that tests can compare.
 */
#include "lua/lua_test_state.h"

#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_stack.h"

namespace test_support {

TestLuaState::TestLuaState(Options options) {
    link_.state = luaL_newstate();
    luaL_openlibs(link_.state);
    ost::lua_live_states.link(link_);
    ++ost::lua_state_generation;
    ost::lua_main_state = &link_.state;
    if (options.classes_table) {
        lua_createtable(link_.state, 0, 0);
        lua_setfield(link_.state, LUA_GLOBALSINDEX, "__classes");
    }
    if (options.run_bindings) {
        // The count is read again after each one: a registration may queue another.
        for (std::size_t i = 0; i < ost::lua_class_bindings.size(); ++i)
            ost::run_lua_binding(link_.state, ost::lua_class_bindings[i]);
    }
}

TestLuaState::~TestLuaState() {
    ost::lua_live_states.unlink(link_);
    // Clears the main state only while it still points at this one, so a newer TestLuaState that
    // has since become main keeps that role.
    if (ost::lua_main_state == &link_.state) ost::lua_main_state = nullptr;
    lua_close(link_.state);
    ++ost::lua_state_generation;
}

std::string TestLuaState::run(std::string_view code) {
    lua_State* state = link_.state;
    ost::LuaStackGuard guard(state);
    // The handler sits below the chunk. Its absolute index is taken before loading, so it stays
    // valid once the chunk is pushed above it.
    lua_pushcclosure(state, &ost::lua_error_handler, 0);
    const int handler = lua_gettop(state);
    if (luaL_loadbuffer(state, code.data(), code.size(), "@script.lua") != 0)
        throw ost::LuaCompileError(ost::lua_to_string(state, -1));
    const ost::LuaStackRange results = ost::lua_protected_call(state, handler, lua_gettop(state));
    // Only the first result is described. A chunk that returns nothing reads as "nil", the same as
    // one that returns nil.
    return results.size() > 0 ? describe_lua_value(state, results.first) : "nil";
}

std::string TestLuaState::error_of(std::string_view code) {
    try {
        run(code);
    } catch (const ost::LuaRuntimeError& error) {
        const std::string text = error.what();
        // When the marker is missing, find gives npos and substr(0, npos) keeps the whole message.
        return text.substr(0, text.find("\n\nSCRIPT STACK"));
    }
    return "no error";
}

void TestLuaState::collect() { lua_gc(link_.state, LUA_GCCOLLECT, 0); }

std::string describe_lua_value(lua_State* state, int index) {
    switch (lua_type(state, index)) {
        case LUA_TNIL: return "nil";
        case LUA_TBOOLEAN: return lua_toboolean(state, index) ? "true" : "false";
        case LUA_TNUMBER:
        case LUA_TSTRING: return ost::lua_to_string(state, index);
        // Tables, functions and userdata come back as their type name, for example "function" or
        // "userdata".
        default: return lua_typename(state, lua_type(state, index));
    }
}

}  // namespace test_support
