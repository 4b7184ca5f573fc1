/*
 * Owns one slot in a Lua registry and gives access to the value stored there. A reference records
 * the state, the slot from luaL_ref and the lua_state_generation at the time it was set, and it
 * counts as valid only while all three hold; once a state closes and the generation moves on, the
 * reference is forgotten rather than unreferenced. Copies take a new slot for the same value,
 * moves hand the slot over, and the table helpers push the referenced table before changing it.
 */
#include "ostrelx/lua/registry_ref.h"

#include "ostrelx/lua/lua_globals.h"
#include "ostrelx/lua/lua_stack.h"
#include "ostrelx/lua/script_reference.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"

namespace ost {
namespace {

const void* registry_of(lua_State* state) {
    lua_pushvalue(state, LUA_REGISTRYINDEX);
    // lua_topointer gives the registry table's identity, used only to tell whether two threads
    // share one registry.
    const void* registry = lua_topointer(state, -1);
    lua_pop(state, 1);
    return registry;
}

// The state a reference made on `state` keeps: the main state when `state` is one of
// its coroutines (they share its registry), since a coroutine may be collected while
// the reference lives.
lua_State* keeping_state(lua_State* state) {
    lua_State* main = lua_current_main_state();
    if (main != nullptr && main != state && registry_of(main) == registry_of(state)) return main;
    return state;
}

}  // namespace

LuaRegistryRef::LuaRegistryRef(const LuaRegistryRef& other) {
    if (!other.valid()) return;
    // The copy gets a registry slot of its own holding the same value; the guard pops the pushed
    // copy afterwards.
    LuaStackGuard guard(other.state_);
    set(other.state_, other.push());
}

LuaRegistryRef& LuaRegistryRef::operator=(const LuaRegistryRef& other) {
    // Self-assignment returns early, since release would otherwise drop the value before it is
    // copied.
    if (this == &other) return *this;
    release();
    if (other.valid()) {
        LuaStackGuard guard(other.state_);
        set(other.state_, other.push());
    }
    return *this;
}

LuaRegistryRef::LuaRegistryRef(LuaRegistryRef&& other) noexcept
    : state_(other.state_), ref_(other.ref_), generation_(other.generation_) {
    // The source is left empty, so its destructor releases nothing.
    other.state_ = nullptr;
    other.ref_ = no_ref;
}

LuaRegistryRef& LuaRegistryRef::operator=(LuaRegistryRef&& other) noexcept {
    if (this != &other) {
        release();
        state_ = other.state_;
        ref_ = other.ref_;
        generation_ = other.generation_;
        other.state_ = nullptr;
        other.ref_ = no_ref;
    }
    return *this;
}

LuaRegistryRef LuaRegistryRef::create_table(lua_State* state) {
    LuaStackGuard guard(state);
    lua_createtable(state, 0, 0);
    // The registry slot keeps the table alive after the guard pops it.
    LuaRegistryRef table;
    table.set(state, -1);
    return table;
}

bool LuaRegistryRef::valid() const {
    return state_ != nullptr && generation_ == lua_state_generation && ref_ != no_ref;
}

void LuaRegistryRef::set(lua_State* state, int index) {
    // Any earlier slot is released first, so reusing a reference does not keep the old value
    // alive.
    release();
    luaL_checkstack(state, 1, nullptr);
    // luaL_ref pops the value it stores, so a copy is pushed and the caller's stack is left as it
    // was.
    lua_pushvalue(state, index);
    ref_ = luaL_ref(state, LUA_REGISTRYINDEX);
    // The slot is valid through either state, since a coroutine shares its main state's registry.
    state_ = keeping_state(state);
    generation_ = lua_state_generation;
}

void LuaRegistryRef::release() {
    // A reference of an older generation belongs to a state that is gone: it is only
    // forgotten.
    if (valid()) luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
    state_ = nullptr;
    ref_ = no_ref;
}

int LuaRegistryRef::push(lua_State* state) const {
    // The atlas program's build asserts that engine code pushes only live references.
    if (!valid() && current_flavor() == Flavor::quiltmake) check_failed(__FILE__, __LINE__, "hasref()", "");
    luaL_checkstack(state, 1, nullptr);
    if (valid())
        lua_rawgeti(state, LUA_REGISTRYINDEX, ref_);
    else
        lua_pushnil(state);
    // Returns the absolute index of the pushed value, so callers can keep using it while more is
    // pushed.
    return lua_gettop(state);
}

void LuaRegistryRef::append_object(lua_State* state, ScriptReferenceBase* object) const {
    LuaStackGuard guard(state);
    const int table = push(state);
    // Appends after the current length: a table holding 3 entries gets the object at index 4.
    const int count = static_cast<int>(lua_objlen(state, table));
    if (object == nullptr)
        lua_pushnil(state);
    else
        object->push(state);
    lua_rawseti(state, table, count + 1);
}

void LuaRegistryRef::set_string_field(lua_State* state, Symbol key, const std::string& value) const {
    LuaStackGuard guard(state);
    luaL_checkstack(state, 3, nullptr);
    const int table = push(state);
    push_symbol_name(state, key);
    lua_pushlstring(state, value.data(), value.size());
    // Unlike the raw set in append_object, lua_settable may run the table's metamethods.
    lua_settable(state, table);
}

}  // namespace ost
