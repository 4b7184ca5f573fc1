/*
 * Tests lua_load_file and lua_load_chunk against files written under a temporary on-disk root.
 * Each file is loaded onto the TestLuaState's stack and then either run under lua_error_handler or
 * expected to throw LuaCompileError. A load that fails must leave the stack top where it was
 * before the call. FailingStore feeds an Archive directly, so one test can make reads fail partway
 * through a chunk.
 */
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lua/lua_test_state.h"
#include "ostrelx/lua/chunk_loader.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_stack.h"
#include "ostrelx/utility/archive.h"
#include "support/xml_test_support.h"

using namespace test_support;

namespace {

class ChunkLoaderTest : public XmlOnDiskTest {
protected:
    // Loads the file, runs it and gives its first result as text.
    std::string load_and_run(const std::string& path) {
        // The guard restores the stack on return, so the handler, the chunk and its results do not
        // pile up across calls.
        ost::LuaStackGuard guard(L());
        lua_pushcclosure(L(), &ost::lua_error_handler, 0);
        // The handler's absolute index is kept because lua_protected_call needs it; the loaded
        // chunk is then pushed just above it and becomes the new top.
        const int handler = lua_gettop(L());
        ost::lua_load_file(L(), path);
        // The chunk at the current top is called, and its results come back as a range of absolute
        // indices.
        const ost::LuaStackRange results = ost::lua_protected_call(L(), handler, lua_gettop(L()));
        // An empty file compiles to a chunk that returns no values, so the range is empty and the
        // result is "nothing".
        return results.size() > 0 ? describe_lua_value(L(), results.first) : "nothing";
    }

    // The message of the LuaCompileError that loading the file throws.
    std::string load_error(const std::string& path) {
        // The top is recorded so the catch can check that a failed load pushed nothing.
        const int top = lua_gettop(L());
        try {
            ost::lua_load_file(L(), path);
        } catch (const ost::LuaCompileError& error) {
            EXPECT_EQ(lua_gettop(L()), top) << path;
            return error.what();
        }
        // A successful load leaves the compiled chunk on the stack; dropping it keeps the stack
        // even for the next call.
        lua_settop(L(), top);
        return "loaded";
    }

    lua_State* L() { return state_.get(); }

    TestLuaState state_;
};

TEST_F(ChunkLoaderTest, SourceFilesLoadWhateverTheirSize) {
    root_.write_file("data/small.lua", "local a, b = ... return 'small'");
    root_.write_file("data/empty.lua", "");
    // Longer than one read block.
    std::string large = "local t = {}\n";
    // Each pass appends one statement that adds an element, so the chunk returns 2000.
    for (int i = 0; i < 2000; ++i) large += "t[#t + 1] = " + std::to_string(i) + "\n";
    large += "return #t";
    root_.write_file("data/large.lua", large);

    EXPECT_EQ(load_and_run("data/small.lua"), "small");
    EXPECT_EQ(load_and_run("data/empty.lua"), "nothing");
    EXPECT_EQ(load_and_run("data/large.lua"), "2000");
}

TEST_F(ChunkLoaderTest, BadFilesGiveAClearError) {
    root_.write_file("data/syntax.lua", "return (");
    // string.dump turns a real function into a valid binary chunk, which shows that refusal
    // depends on the chunk being precompiled and not on it being corrupt.
    state_.run("function f() return 1 end precompiled = string.dump(f)");
    lua_getfield(L(), LUA_GLOBALSINDEX, "precompiled");
    root_.write_file("data/precompiled.lua", ost::lua_to_string(L(), -1));
    lua_pop(L(), 1);
    // The length is given because the literal holds a zero byte, which would end it early if read
    // as a C string.
    root_.write_file("data/binary.lua", std::string("\x1bLua\x51\x00garbage", 13));

    // Missing and binary files get "[Lua]" messages, while the syntax error keeps Lua's own
    // chunk-name form with the path quoted.
    EXPECT_EQ(load_error("data/missing.lua"), "[Lua] Cannot load file data/missing.lua");
    EXPECT_EQ(load_error("data/syntax.lua"), "[string \"data/syntax.lua\"]:1: unexpected symbol near '<eof>'");
    EXPECT_EQ(load_error("data/precompiled.lua"), "[Lua] data/precompiled.lua: precompiled chunks are not loaded");
    EXPECT_EQ(load_error("data/binary.lua"), "[Lua] data/binary.lua: precompiled chunks are not loaded");
}

// A store whose reads fail after the first block.
class FailingStore : public ost::DataStore {
public:
    std::uint32_t write(std::uint64_t, const void*, std::uint32_t) override { return 0; }
    // Offset 0 is filled with spaces, which is valid empty Lua. Any later read throws, so the
    // failure comes only after the loader has consumed one full block.
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override {
        if (offset > 0) throw ost::DiskError("Cannot read from file broken.lua");
        std::memset(destination, ' ', count);
        return count;
    }
};

TEST_F(ChunkLoaderTest, AReadErrorFailsTheLoad) {
    // The archive is given more data than one block, so the loader has to ask FailingStore for a
    // second read.
    ost::Archive archive("broken.lua", std::make_unique<FailingStore>(), 0, 20000, false);
    const int top = lua_gettop(L());
    try {
        ost::lua_load_chunk(L(), archive, "broken.lua");
        FAIL() << "loaded";
    } catch (const ost::LuaCompileError& error) {
        // The DiskError text is wrapped into a LuaCompileError prefixed with "[Lua] " and the
        // chunk name.
        EXPECT_STREQ(error.what(), "[Lua] broken.lua: Cannot read from file broken.lua");
    }
    // Even a failure in the middle of reading leaves nothing pushed.
    EXPECT_EQ(lua_gettop(L()), top);
}

}  // namespace
