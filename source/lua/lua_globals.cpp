/*
 * Holds the process-wide Lua globals and the list of live states, and applies class bindings to
 * them. LuaLiveStates is an intrusive doubly linked list; add_lua_binding walks it with a shared
 * cursor, and unlink moves that cursor off a node being removed and clears advance, so the walk
 * neither touches the removed node nor skips its successor.
 */
#include "ostrelx/lua/lua_globals.h"

#include "ostrelx/lua/lua_errors.h"
#include "ostrelx/lua/lua_stack.h"

namespace ost {

lua_State** lua_main_state = nullptr;
std::uint32_t lua_state_generation = 0;
LuaLiveStates lua_live_states;
std::vector<LuaBindingFunction> lua_class_bindings;
std::string lua_script_stack;
std::uint32_t lua_next_key = 1;

lua_State* lua_current_main_state() { return lua_main_state != nullptr ? *lua_main_state : nullptr; }

// Linking at the front means a walk already under way never reaches states linked during it.
void LuaLiveStates::link(LuaStateLink& node) {
    node.previous = nullptr;
    node.next = head;
    if (head != nullptr) head->previous = &node;
    head = &node;
    node.alive = true;
}

void LuaLiveStates::unlink(LuaStateLink& node) {
    if (head == &node) head = node.next;
    // The walk resumes at the successor without advancing once more.
    if (cursor == &node) {
        cursor = node.next;
        advance = false;
    }
    if (node.previous != nullptr) node.previous->next = node.next;
    if (node.next != nullptr) node.next->previous = node.previous;
    node.next = node.previous = nullptr;
    node.alive = false;
}

void run_lua_binding(lua_State* state, LuaBindingFunction binding) {
    LuaStackGuard guard(state);
    // A Lua error outside any protected call would end the process: the binding runs
    // inside one.
    const int status = lua_cpcall(
        state,
        [](lua_State* inner) {
            // The binding arrives as light userdata at index 1; clearing the stack gives it an
            // empty one.
            auto function = reinterpret_cast<LuaBindingFunction>(lua_touserdata(inner, 1));
            lua_settop(inner, 0);
            function(inner);
            return 0;
        },
        reinterpret_cast<void*>(binding));
    if (status != 0) throw LuaError("[Lua] Class registration failed: " + lua_to_string(state, -1));
}

void add_lua_binding(LuaBindingFunction binding) {
    lua_class_bindings.push_back(binding);
    LuaLiveStates& states = lua_live_states;
    states.cursor = states.head;
    states.advance = true;
    try {
        while (states.cursor != nullptr) {
            if (states.cursor->alive) run_lua_binding(states.cursor->state, binding);
            // cursor is null when the binding unlinked the last node.
            if (states.cursor != nullptr && states.advance) states.cursor = states.cursor->next;
            states.advance = true;
        }
    } catch (...) {
        states.cursor = nullptr;  // no walk is in progress any more
        throw;
    }
}

}  // namespace ost
