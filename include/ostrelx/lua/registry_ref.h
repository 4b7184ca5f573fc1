#pragma once

#include <cstdint>
#include <string>

#include "ostrelx/lua/lua_api.h"
#include "ostrelx/utility/symbol_table.h"

namespace ost {

class ScriptReferenceBase;

// A Lua value kept in the registry of a state. A reference belongs to the state
// generation that made it: once a newer state exists (or its state was closed), it
// reads as empty and is never touched through Lua again.
class LuaRegistryRef {
public:
    static constexpr std::int32_t no_ref = LUA_NOREF;

    LuaRegistryRef() = default;
    // References the other's value anew; an invalid one gives an empty reference.
    LuaRegistryRef(const LuaRegistryRef& other);
    LuaRegistryRef& operator=(const LuaRegistryRef& other);
    LuaRegistryRef(LuaRegistryRef&& other) noexcept;
    LuaRegistryRef& operator=(LuaRegistryRef&& other) noexcept;
    ~LuaRegistryRef() { release(); }

    // A reference to a new empty table made on `state`.
    static LuaRegistryRef create_table(lua_State* state);

    bool valid() const;
    lua_State* state() const { return state_; }
    std::int32_t ref() const { return ref_; }

    // Releases the current value and references the value at `index` of `state`.
    // A coroutine's value is kept under its main state, which outlives it.
    void set(lua_State* state, int index);
    // Unreferences the value (when valid) and empties the reference.
    void release();
    // Pushes the value on `state`, which shares the registry of the reference's
    // state; returns its stack index. An invalid reference pushes nil, and fails the
    // engine assertion "hasref()" in the quiltmake flavour.
    int push(lua_State* state) const;
    int push() const { return push(state_); }

    // The reference designates a table: appends the object's handle (nil for null)
    // after its last array element.
    void append_object(lua_State* state, ScriptReferenceBase* object) const;
    // The reference designates a table: table[key text] = value.
    void set_string_field(lua_State* state, Symbol key, const std::string& value) const;

private:
    lua_State* state_ = nullptr;
    std::int32_t ref_ = no_ref;
    std::uint32_t generation_ = 0;
};

}  // namespace ost
