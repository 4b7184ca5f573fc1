/*
 * Tests LuaState with the standard setup over a virtual file system with one disk mount. require
 * and dofile resolve paths through that file system, and loader failures come back to the script
 * as errors. The tests also check what lua_run_file leaves on the stack, and how a disk error
 * gains a SCRIPT_STACK part depending on the Flavor and on whether a main state exists. Further
 * tests cover how creating and closing a state changes the main state, the generation counter and
 * lua_live_states. Others check that queued bindings see an empty stack, that lua_alloc resizes
 * and fails correctly, and that LuaStackSlot enforces a limit on slot indices.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lua/lua_test_state.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_globals.h"
#include "ostrelx/lua/lua_stack.h"
#include "ostrelx/lua/lua_state.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "support/xml_test_support.h"

using namespace test_support;

namespace {

// A state owned as the atlas program owns it, over a virtual file system with one
// disk mount.
class LuaStateTest : public XmlOnDiskTest {
protected:
    lua_State* L() { return state_.get(); }

    // Runs `code` in a protected call; its first result as text.
    std::string run(const std::string& code) {
        const ost::LuaStackGuard guard(L());
        lua_pushcclosure(L(), &ost::lua_error_handler, 0);
        const int handler = lua_gettop(L());
        // Compile errors are returned as text and not thrown; the guard still restores the stack.
        if (luaL_loadbuffer(L(), code.data(), code.size(), "=test") != 0) return "syntax: " + ost::lua_to_string(L(), -1);
        try {
            const ost::LuaStackRange results = ost::lua_protected_call(L(), handler, lua_gettop(L()));
            return results.size() > 0 ? describe_lua_value(L(), results.first) : "nothing";
        } catch (const ost::LuaRuntimeError& error) {
            const std::string text = error.what();
            // The traceback that follows "\n\nSCRIPT STACK" is cut off, so the cases compare only
            // the message.
            return "error: " + text.substr(0, text.find("\n\nSCRIPT STACK"));
        }
    }

    ost::LuaState state_{true, false};
};

TEST_F(LuaStateTest, RequireRunsAModuleOncePerFileWhateverItsSpelling) {
    root_.write_file("data/lib/util.lua", "util_runs = (util_runs or 0) + 1 return 'ignored'");
    root_.write_file("data/lib/abc.lua", "abc_runs = (abc_runs or 0) + 1");
    // 'util' and 'util.lua' both resolve to data/lib/util.lua, so the module body runs once and
    // util_runs stays 1.
    EXPECT_EQ(run("require 'util' require 'util.lua' require 'util' return util_runs"), "1");
    EXPECT_EQ(run("require 'abc' require 'abc.lua' return abc_runs"), "1");
    // The loaded table records the system path, with true whatever the module returned.
    EXPECT_EQ(run("local n = 0 for k, v in pairs(package.loaded) do"
                  "  if v == true and k:find('data\\\\lib\\\\util.lua', 1, true) then n = n + 1 end end return n"),
              "1");
}

TEST_F(LuaStateTest, StandardSetupReadsFilesThroughTheVirtualFileSystem) {
    root_.write_file("data/x.lua", "x_ran = true return 5");
    // The setup leaves loadfile unset. dofile gives the script nothing here, even though the file
    // returns 5.
    EXPECT_EQ(run("return loadfile"), "nil");
    EXPECT_EQ(run("return dofile('data/x.lua')"), "nothing");
    EXPECT_EQ(run("return x_ran"), "true");
    EXPECT_EQ(run("return type(string.format)"), "function");
}

TEST_F(LuaStateTest, LoaderFailuresBecomeErrorsOfTheScript) {
    root_.write_file("data/lib/broken.lua", "local = 1");
    root_.write_file("data/lib/fails.lua", "error('module failed')");
    // Both dofile and require report the resolved path of the missing file, and require looks
    // under data/lib. dofile with no argument fails on the nil name.
    EXPECT_EQ(run("dofile('data/missing.lua')"), "error: [Lua] Cannot load file data/missing.lua");
    EXPECT_EQ(run("require('missing')"), "error: [Lua] Cannot load file data/lib/missing.lua");
    EXPECT_EQ(run("dofile()"), "error: nil string used in lua call");
    // A syntax error in a module keeps Lua's chunk-name form with the path, and a runtime error
    // raised by the module reaches the caller.
    EXPECT_NE(run("require('broken')").find("data/lib/broken.lua\"]:1:"), std::string::npos);
    EXPECT_NE(run("require('fails')").find("module failed"), std::string::npos);
}

TEST_F(LuaStateTest, RunFileLeavesResultsOnSuccessAndTheStackAsItWasOnFailure) {
    root_.write_file("data/two.lua", "return 1, 2");
    root_.write_file("data/bad.lua", "return +");
    const int top = lua_gettop(L());
    ost::lua_run_file("data/two.lua", L());
    // On success the error handler stays below the results, so the top grows by three for a file
    // returning two values.
    EXPECT_EQ(lua_gettop(L()), top + 3);  // the handler and both results
    EXPECT_EQ(lua_tonumber(L(), -1), 2);
    lua_settop(L(), top);

    // A failed compile takes the handler away as well, so the top is back where it started.
    EXPECT_THROW(ost::lua_run_file("data/bad.lua", L()), ost::LuaCompileError);
    EXPECT_EQ(lua_gettop(L()), top);
    try {
        ost::lua_run_file("data/none.lua", L());
        FAIL();
    } catch (const ost::LuaCompileError& error) {
        EXPECT_STREQ(error.what(), "[Lua] Cannot load file data/none.lua");
    }
    EXPECT_EQ(lua_gettop(L()), top);
}

TEST_F(LuaStateTest, ErrorOutsideAProtectedCallThrows) {
    lua_pushstring(L(), "unprotected");
    EXPECT_THROW(lua_error(L()), ost::LuaRuntimeError);
}

// Raises a disk error and gives its text back to the script.
int disk_error_text(lua_State* state) {
    // The error is caught inside the C function, so its text comes back to the script as a value
    // instead of being raised.
    try {
        ost::throw_disk_error("Cannot open x.tga", "reader.cpp", 7);
    } catch (const ost::DiskError& error) {
        lua_pushstring(state, error.what());
    }
    return 1;
}

TEST_F(LuaStateTest, ADiskErrorUnderTheMainStateCarriesItsScriptStack) {
    lua_register(L(), "disk_error_text", &disk_error_text);
    const char* const script = "local function read() local text = disk_error_text() return text end\n"
                               "local text = read() return text";
    // The stack part uses "SCRIPT_STACK" with an underscore, unlike a script error's "SCRIPT
    // STACK". It lists read at =test:1 and the main chunk at =test:2.
    const std::string stack = "\n\nSCRIPT_STACK\n\nread() =test:1\n=test:2\n\n";
    for (const ost::Flavor flavor : {ost::Flavor::quiltmake, ost::Flavor::meshwright}) {
        const ost::ScopedFlavor scoped(flavor);
        const std::string text = run(script);
        EXPECT_TRUE(text.starts_with("[File] Cannot open x.tga")) << text;
        EXPECT_TRUE(text.ends_with("(reader.cpp:7)" + stack)) << text;
    }
    const ost::ScopedFlavor bundler(ost::Flavor::bundler);
    EXPECT_EQ(run(script).find("SCRIPT_STACK"), std::string::npos);
}

// The same error raised outside any script, for the checks that need no running code.
std::string disk_error_text() {
    try {
        ost::throw_disk_error("Cannot open x.tga", "reader.cpp", 7);
    } catch (const ost::DiskError& error) {
        return error.what();
    }
    return "no error";
}

// With no script running the traceback is empty, but the stack part is still there:
// it says that the main state exists.
TEST(LuaState, ADiskErrorCarriesTheScriptStackPartWhileTheMainStateExists) {
    const std::string atlas_text = "[File] Cannot open x.tga (reader.cpp:7)";
    const std::string empty_stack = "\n\nSCRIPT_STACK\n\n\n";
    {
        ost::LuaState state(false, false);
        {
            const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
            EXPECT_EQ(disk_error_text(), atlas_text + empty_stack);
        }
        {
            const ost::ScopedFlavor exporter(ost::Flavor::meshwright);
            EXPECT_TRUE(disk_error_text().ends_with("(reader.cpp:7)" + empty_stack)) << disk_error_text();
        }
        EXPECT_EQ(disk_error_text().find("SCRIPT_STACK"), std::string::npos);  // bundler

        const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
        // A state made later is the main state now: the first has no stack to tell.
        TestLuaState later;
        EXPECT_EQ(disk_error_text(), atlas_text);
    }
    const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
    EXPECT_EQ(disk_error_text(), atlas_text);  // the state is gone
}

TEST(LuaState, BecomesTheMainStateAndGoesStaleWhenClosed) {
    const std::uint32_t before = ost::lua_state_generation;
    lua_State* made = nullptr;
    {
        ost::LuaState state(false, false);
        made = state.get();
        EXPECT_EQ(ost::lua_current_main_state(), made);
        EXPECT_EQ(state.generation(), before + 1);
        // The newest state sits at the head of lua_live_states.
        EXPECT_EQ(ost::lua_live_states.head->state, made);
        lua_getfield(made, LUA_GLOBALSINDEX, "print");
        EXPECT_TRUE(lua_isnil(made, -1));  // no standard library without the setup
        lua_getfield(made, LUA_GLOBALSINDEX, "__classes");
        EXPECT_TRUE(lua_isnil(made, -1));
    }
    EXPECT_EQ(ost::lua_current_main_state(), nullptr);
    EXPECT_GT(ost::lua_state_generation, before + 1);
    EXPECT_TRUE(ost::lua_live_states.head == nullptr || ost::lua_live_states.head->state != made);
}

std::vector<int> tops_seen;
// This records the top each binding sees and then leaves a value behind. The second call still
// seeing 0 shows the stack is cleared between bindings.
void record_top_and_dirty_the_stack(lua_State* state) {
    tops_seen.push_back(lua_gettop(state));
    lua_pushnumber(state, 1);
}

TEST(LuaState, ClassesTableGetsEveryQueuedRegistrationOnAnEmptyStack) {
    ost::add_lua_binding(&record_top_and_dirty_the_stack);
    ost::add_lua_binding(&record_top_and_dirty_the_stack);
    tops_seen.clear();
    // With the second argument true, __classes is a table that is also kept in the registry under
    // classes_reference.
    ost::LuaState state(false, true);
    EXPECT_EQ(tops_seen, (std::vector<int>{0, 0}));
    lua_getfield(state.get(), LUA_GLOBALSINDEX, "__classes");
    lua_rawgeti(state.get(), LUA_REGISTRYINDEX, state.classes_reference());
    EXPECT_TRUE(lua_istable(state.get(), -1));
    EXPECT_TRUE(lua_rawequal(state.get(), -1, -2));
}

TEST(LuaAlloc, ResizedBlocksMoveWithTheSmallerSize) {
    // Shrinking from 10 to 4 and growing from 4 to 10 both keep the first 4 bytes, the smaller of
    // the two sizes.
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{10, 4}, {4, 10}}) {
        auto* const block = static_cast<unsigned char*>(ost::lua_alloc(nullptr, nullptr, 0, from));
        std::memset(block, 0xAB, from);
        auto* const resized = static_cast<unsigned char*>(ost::lua_alloc(nullptr, block, from, to));
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(resized[i], 0xAB);
        // A new size of 0 frees the block and returns null.
        EXPECT_EQ(ost::lua_alloc(nullptr, resized, to, 0), nullptr);
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer stops the process instead of failing malloc
    // No memory to be had gives null, not an exception through Lua's frames.
    EXPECT_EQ(ost::lua_alloc(nullptr, nullptr, 0, SIZE_MAX / 2), nullptr);
#endif
}

// After 19 pushes a slot at index 19 is accepted. The 20th push gives index 20, which quiltmake
// refuses with an ErrorWithCStack and bundler accepts.
TEST(LuaStackSlotCheck, TheAtlasBuildRefusesSlotsFromTwentyUp) {
    TestLuaState state;
    for (int i = 0; i < 19; ++i) lua_pushnumber(state.get(), i);
    const ost::ScopedFlavor atlas(ost::Flavor::quiltmake);
    EXPECT_EQ(ost::LuaStackSlot(state.get(), -1).index(), 19);
    lua_pushnumber(state.get(), 19);
    try {
        ost::LuaStackSlot(state.get(), -1);
        FAIL();
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with(" false Lua C stack smashed")) << error.what();
    }
    const ost::ScopedFlavor bundler(ost::Flavor::bundler);
    EXPECT_EQ(ost::LuaStackSlot(state.get(), -1).index(), 20);
}

}  // namespace
