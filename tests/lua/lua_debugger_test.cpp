#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lua/lua_test_state.h"
#include "ostrelx/lua/lua_debugger.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_stack.h"

using namespace test_support;

namespace {

// trace(): the traceback from the caller of trace outward.
int trace(lua_State* state) {
    const ost::LuaDebugger debugger(state, false);
    const std::string text = debugger.traceback(1);
    lua_pushlstring(state, text.data(), text.size());
    return 1;
}

class LuaDebuggerTest : public ::testing::Test {
protected:
    LuaDebuggerTest() {
        lua_register(L(), "trace", &trace);
    }

    // Makes a debugger with the locals proxy and stores the proxy as global "L".
    std::unique_ptr<ost::LuaDebugger> make_proxy() {
        auto debugger = std::make_unique<ost::LuaDebugger>(L(), true);
        lua_setfield(L(), LUA_GLOBALSINDEX, "L");
        return debugger;
    }

    lua_State* L() { return state_.get(); }
    std::string run(const std::string& code) { return state_.run(code); }

    TestLuaState state_;
};

TEST_F(LuaDebuggerTest, TracebackNamesEachActiveFunctionWithSourceAndLine) {
    EXPECT_EQ(run("local function f()\n  return trace()\nend\nlocal text = f()\nreturn text"),
              "f() @script.lua:2\n@script.lua:4\n");
    EXPECT_EQ(run("return trace()"), "@script.lua:1\n");
    // A C function has no line information.
    EXPECT_EQ(run("local ok, text = pcall(trace) return text"), "pcall() =[C]:-1\n@script.lua:1\n");
    // Without active functions the traceback is empty.
    const ost::LuaDebugger debugger(L(), false);
    EXPECT_EQ(debugger.traceback(0), "");
}

TEST_F(LuaDebuggerTest, TheProxyChunkIsLoadedAsWritten) {
    EXPECT_STREQ(ost::LuaDebugger::locals_proxy_chunk,
                 "\tlocal G = {}\t\n   getlocal, setlocal = ...\t\n\tsetmetatable(G, {\t\n\t\t__index = "
                 "function(___t,___k) return getlocal(___k) or _G[___k] end,\t\n\t\t__newindex = function "
                 "(___t,___k,___v) return setlocal(___k,___v) or rawset(_G,___k,___v) end \n\t})\t\n\treturn "
                 "G\t\t\n");
    const auto debugger = make_proxy();
    EXPECT_TRUE(debugger->locals_proxy().valid());
    EXPECT_EQ(run("return type(getlocal) .. type(setlocal)"), "functionfunction");
}

TEST_F(LuaDebuggerTest, TheProxyReadsAndWritesLocalsAndFallsBackToGlobals) {
    const auto debugger = make_proxy();
    const std::pair<const char*, const char*> cases[] = {
        // a visible local
        {"local a = 'local a' return L.a", "local a"},
        // no local of that name: the global
        {"b = 'global b' return L.b", "global b"},
        // a local holding nil or false reads through to the global
        {"x = 'global x' local x = nil return L.x", "global x"},
        {"y = 'global y' local y = false return L.y", "global y"},
        // the innermost local hides an outer one
        {"local v = 'outer' local function f() local v = 'inner' return L.v end return f()", "inner"},
        {"local v = 'outer' local function f() return L.v end local r = f() return r", "outer"},  // the caller's local
        // writes reach the local, else the global
        {"local w = 1 L.w = 2 return w", "2"},
        {"L.fresh_global = 3 return fresh_global", "3"},
        // the metamethods' own locals come first
        {"return L.___k", "___k"},
        // keys that cannot name a local fall through without harm
        {"local t = {} _G[t] = 'by table' return L[t]", "by table"},
        {"return L[true]", "nil"},
        {"return tostring(getlocal())", "nil"},
        {"return tostring(setlocal('a'))", "nil"},
    };
    for (const auto& [code, result] : cases) EXPECT_EQ(run(code), result) << code;
}

TEST_F(LuaDebuggerTest, TheProxyWorksOnlyWhileADebuggerLivesForItsState) {
    auto first = make_proxy();
    auto second = std::make_unique<ost::LuaDebugger>(L(), true);
    lua_pop(L(), 1);
    EXPECT_EQ(ost::LuaDebugger::find(L()), first.get());
    first.reset();
    EXPECT_EQ(ost::LuaDebugger::find(L()), second.get());
    EXPECT_EQ(run("local a = 5 return L.a"), "5");
    second.reset();
    EXPECT_EQ(ost::LuaDebugger::find(L()), nullptr);
    EXPECT_EQ(run("local a = 5 a_global = 6 return tostring(getlocal('a'))"), "nil");
    EXPECT_EQ(run("local a_global = 5 return L.a_global"), "6");
}

TEST_F(LuaDebuggerTest, AFailedChunkLeavesTheErrorAsTheProxy) {
    // A state whose "setmetatable" is gone cannot build the proxy.
    run("setmetatable = nil");
    const ost::LuaDebugger debugger(L(), true);
    EXPECT_NE(ost::lua_to_string(L(), -1).find("setmetatable"), std::string::npos);
    lua_pop(L(), 1);
}

}  // namespace
