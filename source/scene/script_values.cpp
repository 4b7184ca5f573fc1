/*
 * Reads and writes script vectors and quaternions through an archive by way of their base types,
 * lets a ScriptOOBB delete itself when script owns it, and reads the leading tag of a Lua
 * userdata.
 */
#include "ostrelx/scene/script_values.h"

#include <cstring>

#include "ostrelx/scene/archive_values.h"

namespace ost {

void ScriptVector3::load(Archive& archive) { read_value(archive, static_cast<Vector3&>(*this)); }
void ScriptVector3::save(Archive& archive) const { write_value(archive, static_cast<const Vector3&>(*this)); }
void ScriptGQuat::load(Archive& archive) { read_value(archive, static_cast<GQuat&>(*this)); }
void ScriptGQuat::save(Archive& archive) const { write_value(archive, static_cast<const GQuat&>(*this)); }

// A box not owned by script is left to its C++ owner.
void ScriptOOBB::last_weak_reference_released() {
    if (owned_by_script) delete this;
}

std::uint32_t lua_value_tag(lua_State* state, int index) {
    // Returns 0 for anything that is not userdata, and for userdata no larger than a uint32_t;
    // otherwise it returns the first four bytes.
    if (lua_type(state, index) != LUA_TUSERDATA || lua_objlen(state, index) <= sizeof(std::uint32_t)) return 0;
    std::uint32_t tag = 0;
    std::memcpy(&tag, lua_touserdata(state, index), sizeof tag);
    return tag;
}

}  // namespace ost
