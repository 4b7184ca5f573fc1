#include "ostrelx/lua/class_binding.h"

namespace ost {

int lua_release_handle(lua_State* state) {
    // Only a handle (four bytes) carries an entry index. The handle forgets its index
    // before the entry is dropped, which may run engine code.
    if (lua_type(state, 1) != LUA_TUSERDATA || lua_objlen(state, 1) != sizeof(std::int32_t)) return 0;
    void* handle = lua_touserdata(state, 1);
    std::int32_t index;
    std::memcpy(&index, handle, sizeof index);
    const std::int32_t none = LuaWeakPointerTable::none;
    std::memcpy(handle, &none, sizeof none);
    return guarded_lua_call(state, [index] {
        WeakPointer::reset(index);
        return 0;
    });
}

void raise_lua_type_error(lua_State* state, int index, std::string_view class_name) {
    std::ostringstream message;
    if (index == 1)
        message << "Use : instead of . when calling methods of " << class_name;
    else
        message << "Argument " << (index - 1) << " is not of type " << class_name;
    raise_lua_error(state, message.str());
}

}  // namespace ost
