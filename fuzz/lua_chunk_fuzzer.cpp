// Lua chunks read through the file systems: any bytes either compile to a function or
// give LuaCompileError, and leave the state's stack as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ostrelx/lua/chunk_loader.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/utility/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lua_State* const state = luaL_newstate();
    if (size > 1 << 20) return 0;
    ost::Archive archive("fuzz.lua", std::make_unique<ost::ConstMemoryDataStore>(data, static_cast<std::uint32_t>(size)),
                         0, size, false);
    const int top = lua_gettop(state);
    try {
        ost::lua_load_chunk(state, archive, "fuzz.lua");
        if (lua_gettop(state) != top + 1 || !lua_isfunction(state, -1)) std::abort();
    } catch (const ost::LuaCompileError&) {
        if (lua_gettop(state) != top) std::abort();
    }
    lua_settop(state, top);
    return 0;
}
