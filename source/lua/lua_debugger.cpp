#include "ostrelx/lua/lua_debugger.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sstream>
#include <vector>

#include "ostrelx/lua/lua_stack.h"

namespace ost {
namespace {

// The live debuggers in construction order; the proxy's functions find theirs here.
std::vector<LuaDebugger*>& live_debuggers() {
    // Never destroyed, like the objects that may still be unlinking at exit.
    alignas(std::vector<LuaDebugger*>) static unsigned char storage[sizeof(std::vector<LuaDebugger*>)];
    static auto* const debuggers = new (storage) std::vector<LuaDebugger*>();
    return *debuggers;
}

constexpr int max_levels = 1000;
constexpr int max_locals_per_level = 999;

enum class SearchResult { found, not_found, level_limit };

// Walks the levels from 0 outward and their locals in order for the first local
// named `key`. On a match its value is left on top of the stack and `match` and
// `local` tell where it lives; otherwise the stack is as it was.
SearchResult find_local(lua_State* state, std::string_view key, lua_Debug& match, int& local) {
    for (int level = 0; level < max_levels; ++level) {
        if (lua_getstack(state, level, &match) == 0) return SearchResult::not_found;
        for (local = 1; local <= max_locals_per_level; ++local) {
            const char* name = lua_getlocal(state, &match, local);
            if (name == nullptr) break;
            if (std::string_view(name) == key) return SearchResult::found;
            lua_pop(state, 1);
        }
    }
    return SearchResult::level_limit;
}

// The key at `index` as text; false when it is not a string or a number (a table,
// say), which no local can be named.
bool key_text(lua_State* state, int index, std::string_view& key) {
    if (lua_gettop(state) < index) return false;
    const int type = lua_type(state, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
    std::size_t length = 0;
    const char* bytes = lua_tolstring(state, index, &length);
    key = std::string_view(bytes, length);
    return true;
}

}  // namespace

const char* const LuaDebugger::locals_proxy_chunk =
    "\tlocal G = {}\t\n   getlocal, setlocal = ...\t\n\tsetmetatable(G, {\t\n"
    "\t\t__index = function(___t,___k) return getlocal(___k) or _G[___k] end,\t\n"
    "\t\t__newindex = function (___t,___k,___v) return setlocal(___k,___v) or rawset(_G,___k,___v) end \n"
    "\t})\t\n\treturn G\t\t\n";

LuaDebugger::LuaDebugger(lua_State* state, bool make_locals_proxy) : state_(state) {
    live_debuggers().push_back(this);
    if (!make_locals_proxy) return;
    try {
        luaL_checkstack(state, 3, nullptr);
        luaL_loadstring(state, locals_proxy_chunk);
        lua_pushcclosure(state, &lua_debugger_getlocal, 0);
        lua_pushcclosure(state, &lua_debugger_setlocal, 0);
        lua_pcall(state, 2, 1, 0);
        locals_proxy_.set(state, -1);
    } catch (...) {
        std::erase(live_debuggers(), this);
        throw;
    }
}

LuaDebugger::~LuaDebugger() {
    auto& debuggers = live_debuggers();
    const auto found = std::find(debuggers.begin(), debuggers.end(), this);
    if (found != debuggers.end()) debuggers.erase(found);
    locals_proxy_.release();
}

LuaDebugger* LuaDebugger::find(lua_State* state) {
    for (LuaDebugger* debugger : live_debuggers())
        if (debugger->state_ == state) return debugger;
    return nullptr;
}

std::string LuaDebugger::traceback(int level) const {
    std::ostringstream text;
    lua_Debug info;
    for (; lua_getstack(state_, level, &info) != 0; ++level) {
        lua_getinfo(state_, "nSlu", &info);
        if (info.name != nullptr) text << info.name << "() ";
        text << (info.source != nullptr ? info.source : "") << ":" << info.currentline << "\n";
    }
    return text.str();
}

int lua_debugger_getlocal(lua_State* state) {
    std::string_view key;
    if (LuaDebugger::find(state) == nullptr || !key_text(state, lua_gettop(state), key)) {
        lua_pushnil(state);
        return 1;
    }
    // The key's text lives in the argument slot, which the search leaves alone.
    const int key_index = lua_gettop(state);
    lua_Debug where;
    int local = 0;
    switch (find_local(state, key, where, local)) {
        case SearchResult::found: break;
        case SearchResult::not_found: lua_pushnil(state); break;
        case SearchResult::level_limit: lua_pushvalue(state, key_index); break;
    }
    return 1;
}

int lua_debugger_setlocal(lua_State* state) {
    std::string_view key;
    const int top = lua_gettop(state);
    if (LuaDebugger::find(state) == nullptr || top < 2 || !key_text(state, top - 1, key)) {
        lua_pushnil(state);
        return 1;
    }
    lua_Debug where;
    int local = 0;
    switch (find_local(state, key, where, local)) {
        case SearchResult::found:
            lua_pop(state, 1);
            lua_pushvalue(state, top);
            lua_setlocal(state, &where, local);
            lua_pushboolean(state, 1);
            break;
        case SearchResult::not_found: lua_pushnil(state); break;
        case SearchResult::level_limit: lua_pushvalue(state, top); break;
    }
    return 1;
}

}  // namespace ost
