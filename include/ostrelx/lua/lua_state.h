#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/lua/lua_globals.h"
#include "ostrelx/utility/thread_manager.h"

// The owner of a program's Lua state. The state takes its memory through the
// program's global allocation operators, becomes the main state of the Lua binding
// and, on request, gets the standard libraries with the engine's own loaders: scripts
// and modules are read through the virtual file system, "require" finds a module as
// "data/lib/<name>.lua" and runs it once, "dofile" runs a file, and "loadfile" is
// removed. While it is the main state it tells the script stack that disk errors
// carry: the traceback of its running functions from level 1, empty while none runs.
namespace ost {

class LuaState : private ScriptStackSource {
public:
    // `standard_setup` opens the standard libraries and installs the loaders;
    // `classes` makes the global table "__classes" and runs every class registration
    // queued so far on the new state, each with an empty stack.
    LuaState(bool standard_setup, bool classes);
    // Leaves the live states, closes the state and raises the generation, so that
    // registry references made on it read as stale.
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* get() const { return link_.state; }
    // The generation the state was given.
    std::uint32_t generation() const { return generation_; }
    // The registry reference of "__classes"; LUA_NOREF without one.
    int classes_reference() const { return classes_; }

private:
    std::string script_stack_text() override;
    // Only the main state has a stack to tell: a state made later has taken over.
    bool has_script_stack() override;
    void create(bool standard_setup);
    void register_classes();

    LuaStateLink link_;
    int classes_ = LUA_NOREF;
    std::uint32_t generation_ = 0;
};

// The state's allocator: blocks from operator new and back to operator delete. A
// resized block moves (min(old, new) bytes are copied). Gives null when no memory is
// to be had, which Lua turns into its memory error.
void* lua_alloc(void* user_data, void* block, std::size_t old_size, std::size_t new_size);

// The panic function: a Lua error outside any protected call throws LuaRuntimeError
// with the error text, since the program cannot go on with the state.
int lua_panic(lua_State* state);

// Loads `path` through the virtual file system and runs it in a protected call; the
// error handler and the chunk's results stay on the stack. Throws LuaCompileError
// ("[Lua] Cannot load file <path>", or Lua's message) with the stack as it was, and
// LuaRuntimeError for an error while running.
void lua_run_file(std::string_view path, lua_State* state);

// Runs the module "data/lib/<name>" (".lua" appended unless the name ends with it)
// unless a module of the same system path was required before; the stack is left as
// it was.
void lua_require_module(std::string_view name, lua_State* state);

// The Lua globals "require" and "dofile": the first argument names the module or
// file; no results.
int lua_require(lua_State* state);
int lua_dofile(lua_State* state);

}  // namespace ost
