#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrelx/lua/lua_api.h"

// The process-wide state of the Lua binding. The owner of a Lua state keeps the main
// state pointer, the generation and the list of live states up to date; the binding
// reads them.
namespace ost {

// The registration of one class on one state.
using LuaBindingFunction = void (*)(lua_State* state);

// One state owner's node in the list of live states.
struct LuaStateLink {
    lua_State* state = nullptr;
    LuaStateLink* next = nullptr;
    LuaStateLink* previous = nullptr;
    // Bindings run only on states whose flag is set.
    bool alive = false;
};

// The live states, with the cursor of a walk in progress: a node may be unlinked
// while bindings are being run on the list.
struct LuaLiveStates {
    LuaStateLink* head = nullptr;
    LuaStateLink* cursor = nullptr;
    bool advance = true;

    // Puts the node at the head and marks it alive.
    void link(LuaStateLink& node);
    // Takes the node out; a walk standing on it moves on to its next node.
    void unlink(LuaStateLink& node);
};

// Points at the place where the owner of the main state keeps its state pointer;
// null while there is none.
extern lua_State** lua_main_state;
// Raised by one for each state made (and, here, each state closed). A registry
// reference is usable only while the generation it recorded is current.
extern std::uint32_t lua_state_generation;
extern LuaLiveStates lua_live_states;
// Class registrations in the order added; every state made later runs them all.
extern std::vector<LuaBindingFunction> lua_class_bindings;
// The script call stack captured at the last Lua error.
extern std::string lua_script_stack;
// Source of the keys that Lua sees for objects; shared by all classes.
extern std::uint32_t lua_next_key;

// The main state, or null.
lua_State* lua_current_main_state();

// Appends the registration and runs it at once on every live state.
void add_lua_binding(LuaBindingFunction binding);
// Runs one registration on a state inside a protected call, restoring the stack top.
// A Lua error (out of memory) throws LuaError instead of ending the process.
void run_lua_binding(lua_State* state, LuaBindingFunction binding);

}  // namespace ost
