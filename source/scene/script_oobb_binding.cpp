/*
 * Exposes ScriptOOBB to Lua. Most entries wrap member functions through lua_method, while
 * quad_on_plane and raycast are written by hand because they push a table or a varying number of
 * results. Each hand-written function gets its box through self_of, which raises a Lua error for a
 * destroyed object. The comparison metamethods reject a destroyed right-hand box with an
 * invalid_argument exception.
 */
#include <array>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/script_values.h"

// The oriented box's face in Lua: comparisons, measures, corners and edges,
// containment, the footprint on a plane, segment casting and debug drawing.
namespace ost {

namespace {

// The other box of a comparison; a destroyed one cannot be compared.
const OOBB& compared_box(const ScriptOOBB* other) {
    // A null pointer means the script passed a destroyed box, and it is reported with the class
    // name.
    if (other == nullptr)
        throw std::invalid_argument("Argument 1 is a destroyed " + std::string(ScriptOOBB::lua_class_name));
    return other->box;
}

const ScriptOOBB& self_of(lua_State* state) {
    const ScriptOOBB* self = LuaClassBinding<ScriptOOBB>::method_self(state);
    if (self == nullptr)
        raise_lua_error(state, "Called method of destroyed " + std::string(ScriptOOBB::lua_class_name));
    return *self;
}

// Argument 1 is the box itself. Argument 2 is read as a Vector3 and passed to quad_on_plane, and
// the four resulting points come back as one Lua array.
int script_quad_on_plane(lua_State* state) {
    return guarded_lua_call(state, [state] {
        const OOBB& box = self_of(state).box;
        const std::array<Vector3, 4> quad = box.quad_on_plane(LuaArgument<Vector3>::read(state, 2));
        return push_vector_list(state, quad);
    });
}

// The hit point and the face normal; nothing on a miss.
int script_raycast(lua_State* state) {
    return guarded_lua_call(state, [state] {
        const OOBB& box = self_of(state).box;
        const Vector3 from = LuaArgument<Vector3>::read(state, 2);
        const Vector3 to = LuaArgument<Vector3>::read(state, 3);
        const BoxHit hit = box.raycast(from, to);
        if (!hit.hit) return 0;
        LuaResult<Vector3>::push(state, hit.point);
        LuaResult<Vector3>::push(state, hit.normal);
        // Returns the count of pushed values, so Lua receives the point and then the normal.
        return 2;
    });
}

}  // namespace

bool ScriptOOBB::equals(const ScriptOOBB* other) const { return box == compared_box(other); }
bool ScriptOOBB::orders_before(const ScriptOOBB* other) const { return box < compared_box(other); }
bool ScriptOOBB::orders_before_or_equals(const ScriptOOBB* other) const {
    const OOBB& that = compared_box(other);
    // Computed as "equal or less", so __le agrees with __eq and __lt for the same pair of boxes.
    return box == that || box < that;
}

void ScriptOOBB::debug_draw(float red, float green, float blue) const { box.debug_draw(line_colour(red, green, blue)); }

int push_vector_list(lua_State* state, std::span<const Vector3> vectors) {
    // Reserves two stack slots: one for the table and one for the vector being stored, which
    // lua_rawseti pops again each time.
    luaL_checkstack(state, 2, nullptr);
    // The array part is pre-sized to the count. For example, four points fill keys 1 to 4, since
    // the index is incremented before each store.
    lua_createtable(state, static_cast<int>(vectors.size()), 0);
    int index = 0;
    for (const Vector3& vector : vectors) {
        LuaResult<Vector3>::push(state, vector);
        lua_rawseti(state, -2, ++index);
    }
    // One result: the table, left on top of the stack.
    return 1;
}

std::span<const LuaMethod> ScriptOOBB::lua_methods() {
    // __tostring and tostring share text, so tostring(box) and box:tostring() give the same
    // string.
    static const LuaMethod methods[] = {
        {"__eq", &lua_method<ScriptOOBB, &ScriptOOBB::equals>},
        {"__lt", &lua_method<ScriptOOBB, &ScriptOOBB::orders_before>},
        {"__le", &lua_method<ScriptOOBB, &ScriptOOBB::orders_before_or_equals>},
        {"__tostring", &lua_method<ScriptOOBB, &ScriptOOBB::text>},
        {"tostring", &lua_method<ScriptOOBB, &ScriptOOBB::text>},
        {"area", &lua_method<ScriptOOBB, &ScriptOOBB::area>},
        {"volume", &lua_method<ScriptOOBB, &ScriptOOBB::volume>},
        {"center", &lua_method<ScriptOOBB, &ScriptOOBB::center>},
        {"size", &lua_method<ScriptOOBB, &ScriptOOBB::size>},
        {"corner", &lua_method<ScriptOOBB, &ScriptOOBB::corner>},
        {"edge", &lua_method<ScriptOOBB, &ScriptOOBB::edge>},
        {"to_local", &lua_method<ScriptOOBB, &ScriptOOBB::to_local>},
        {"point_inside", &lua_method<ScriptOOBB, &ScriptOOBB::point_inside>},
        {"distance_to_point", &lua_method<ScriptOOBB, &ScriptOOBB::distance_to_point>},
        {"quad_on_plane", &script_quad_on_plane},
        {"raycast", &script_raycast},
        {"debug_draw", &lua_method<ScriptOOBB, &ScriptOOBB::debug_draw>},
    };
    return methods;
}

}  // namespace ost
