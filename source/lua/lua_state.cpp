/*
 * Creates and tears down the engine's Lua state and runs script files inside it. The constructor
 * links the state into lua_live_states, builds it through create, moves lua_state_generation on
 * and makes it the main state; the destructor undoes those steps and moves the generation on
 * again, so registry references taken on a closed state stop reading as valid. Scripts load files
 * through require and dofile globals that route to lua_require_module and lua_run_file, and both
 * run the chunk under a protected call with an error handler below it.
 */
#include "ostrelx/lua/lua_state.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "ostrelx/lua/chunk_loader.h"
#include "ostrelx/lua/lua_debugger.h"
#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_stack.h"
#include "ostrelx/utility/file_helpers.h"

namespace ost {
namespace {

constexpr std::string_view module_folder = "data/lib/";

// Appends the extension only when it is missing: "util" becomes "util.lua", while "util.lua" stays
// as is.
std::string module_file(std::string_view name) {
    std::string file(name);
    if (file.size() <= 3 || !file.ends_with(".lua")) file += ".lua";
    return file;
}

// The first argument of a loader global as text; a value without one is an error.
std::string loader_argument(lua_State* state) {
    std::size_t length = 0;
    // lua_tolstring turns a number into text; nil, tables and other values give null.
    const char* text = lua_tolstring(state, 1, &length);
    if (text == nullptr) raise_lua_error(state, "nil string used in lua call");
    // The length is passed so that text holding zero bytes is kept whole.
    return std::string(text, length);
}

void set_global_function(lua_State* state, const char* name, lua_CFunction function) {
    lua_pushcclosure(state, function, 0);
    lua_setfield(state, LUA_GLOBALSINDEX, name);
}

}  // namespace

LuaState::LuaState(bool standard_setup, bool classes) {
    lua_live_states.cursor = nullptr;
    lua_live_states.link(link_);
    try {
        create(standard_setup);
        // The generation moves on only once the state exists, so references taken during
        // register_classes already carry the new value.
        generation_ = ++lua_state_generation;
        lua_main_state = &link_.state;
        set_current_script_stack_source(this);
        if (classes) register_classes();
    } catch (...) {
        // A throwing constructor never runs the destructor, so each step is undone here; closing a
        // state that was created also moves the generation on, so anything referenced in it reads
        // as invalid.
        clear_current_script_stack_source(this);
        lua_live_states.unlink(link_);
        if (lua_main_state == &link_.state) lua_main_state = nullptr;
        if (link_.state != nullptr) {
            lua_close(link_.state);
            ++lua_state_generation;
        }
        throw;
    }
}

LuaState::~LuaState() {
    clear_current_script_stack_source(this);
    lua_live_states.unlink(link_);
    if (lua_main_state == &link_.state) lua_main_state = nullptr;
    lua_close(link_.state);
    // Moving on after the close makes every LuaRegistryRef of this generation read as invalid, so
    // their release skips luaL_unref on the closed state.
    ++lua_state_generation;
}

std::string LuaState::script_stack_text() { return LuaDebugger(link_.state, false).traceback(1); }

// True only while this state is the one that lua_current_main_state reports.
bool LuaState::has_script_stack() { return lua_current_main_state() == link_.state; }

void LuaState::create(bool standard_setup) {
    link_.state = lua_newstate(&lua_alloc, nullptr);
    if (link_.state == nullptr) throw LuaError("[Lua] Cannot create a Lua state: out of memory");
    // Errors raised outside any protected call reach lua_panic, which turns them into a C++
    // exception.
    lua_atpanic(link_.state, &lua_panic);
    // Without the standard setup the state has no libraries, and no require or dofile.
    if (!standard_setup) return;
    luaL_openlibs(link_.state);
    set_global_function(link_.state, "require", &lua_require);
    set_global_function(link_.state, "dofile", &lua_dofile);
    // loadfile is removed; file loading goes through the require and dofile replacements set
    // above.
    lua_pushnil(link_.state);
    lua_setfield(link_.state, LUA_GLOBALSINDEX, "loadfile");
}

void LuaState::register_classes() {
    lua_State* const state = link_.state;
    lua_createtable(state, 0, 0);
    // Duplicated because luaL_ref pops the value it stores: one copy is kept in the registry as
    // classes_, the other becomes the global __classes.
    lua_pushvalue(state, -1);
    classes_ = luaL_ref(state, LUA_REGISTRYINDEX);
    lua_setfield(state, LUA_GLOBALSINDEX, "__classes");
    // The count is read again after each one: a registration may queue another.
    for (std::size_t i = 0; i < lua_class_bindings.size(); ++i) {
        // Each binding starts from an empty stack.
        lua_settop(state, 0);
        run_lua_binding(state, lua_class_bindings[i]);
    }
}

void* lua_alloc(void*, void* block, std::size_t old_size, std::size_t new_size) {
    if (new_size == 0) {
        ::operator delete(block);
        return nullptr;
    }
    // A new block is always allocated and the data copied, even when shrinking.
    void* const resized = ::operator new(new_size, std::nothrow);
    // A failed resize keeps the old block, as Lua expects.
    if (resized == nullptr || block == nullptr) return resized;
    // Copies the smaller size: growing 16 bytes to 32 copies 16, shrinking 32 bytes to 8 copies 8.
    std::memcpy(resized, block, std::min(old_size, new_size));
    ::operator delete(block);
    return resized;
}

// The message is whatever value sits on top of the stack.
int lua_panic(lua_State* state) { throw LuaRuntimeError(lua_to_string(state, -1), ""); }

void lua_run_file(std::string_view path, lua_State* state) {
    // If loading throws, the stack goes back to this height, which also drops the handler.
    const int top = lua_gettop(state);
    luaL_checkstack(state, 2, nullptr);
    lua_pushcclosure(state, &lua_error_handler, 0);
    try {
        lua_load_file(state, path);
    } catch (...) {
        lua_settop(state, top);
        throw;
    }
    const int chunk = lua_gettop(state);
    // The handler was pushed just before the chunk, so its index is chunk - 1.
    lua_protected_call(state, chunk - 1, chunk);
}

void lua_require_module(std::string_view name, lua_State* state) {
    const LuaStackGuard guard(state);
    const std::string path = std::string(module_folder) + module_file(name);
    // package.loaded is keyed by this system_path form of the path, not by the module name.
    const std::string key = system_path(path);
    luaL_checkstack(state, 3, nullptr);
    lua_getfield(state, LUA_GLOBALSINDEX, "package");
    if (lua_istable(state, -1)) lua_getfield(state, -1, "loaded");
    if (!lua_istable(state, -1)) throw LuaError("[Lua] Cannot require " + path + ": package.loaded is not a table");
    lua_getfield(state, -1, key.c_str());
    if (!lua_isnil(state, -1)) return;  // run once per system path
    lua_pop(state, 1);
    // The module is marked as loaded before it runs, so a module that requires itself, directly or
    // through others, stops at the check above instead of recursing.
    lua_pushboolean(state, 1);
    lua_setfield(state, -2, key.c_str());
    lua_run_file(path, state);
}

int lua_require(lua_State* state) {
    const std::string name = loader_argument(state);
    // Both loaders give no values back to Lua.
    return guarded_lua_call(state, [&] {
        lua_require_module(name, state);
        return 0;
    });
}

int lua_dofile(lua_State* state) {
    const std::string path = loader_argument(state);
    return guarded_lua_call(state, [&] {
        lua_run_file(path, state);
        return 0;
    });
}

}  // namespace ost
