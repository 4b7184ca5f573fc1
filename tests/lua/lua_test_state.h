#pragma once

#include <string>
#include <string_view>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/lua/lua_globals.h"

namespace test_support {

// A Lua state for tests, owned as a program's state owner would own it: it becomes
// the main state, raises the generation, joins the live states and runs every queued
// class registration. Closing it raises the generation again, so references made on
// it go stale.
class TestLuaState {
public:
    struct Options {
        bool classes_table = true;  // make the global "__classes"
        bool run_bindings = true;   // run the queued class registrations
    };

    TestLuaState() : TestLuaState(Options{}) {}
    explicit TestLuaState(Options options);
    ~TestLuaState();
    TestLuaState(const TestLuaState&) = delete;
    TestLuaState& operator=(const TestLuaState&) = delete;

    lua_State* get() const { return link_.state; }
    ost::LuaStateLink& link() { return link_; }

    // Runs a chunk named "@script.lua" in a protected call and gives its first
    // result as text ("nil", "true", "false", a number or a string; other types by
    // name). Lua errors throw ost::LuaRuntimeError; the stack is left as it was.
    std::string run(std::string_view code);
    // The text of the Lua error that running `code` raises, without the script
    // stack; "no error" when it runs.
    std::string error_of(std::string_view code);
    // Collects all garbage.
    void collect();

private:
    ost::LuaStateLink link_;
};

// The value at `index` as text, as run() gives it.
std::string describe_lua_value(lua_State* state, int index);

}  // namespace test_support
