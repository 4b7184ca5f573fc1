/*
 * Exposes Object3D to Lua scripts. A static method table maps each script name either to a generic
 * lua_method wrapper around an Object3D member or to one of the hand-written functions here. Each
 * hand-written function runs inside guarded_lua_call and first finds its receiver through self_of,
 * which raises a Lua error when the object behind the handle is gone. to_local and to_world share
 * one converter that looks at the tag of argument 2, so a position and a rotation go through
 * different math.
 */
#include <array>
#include <memory>
#include <new>

#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/script_values.h"

// Object3D's face in Lua: its method table and the methods that take either a
// position or a rotation.
namespace ost {

namespace {

// Returns the receiver of the current method call. A null from method_self means the script still
// holds a handle to a destroyed object, and raising here stops every method before it touches that
// object.
Object3D& self_of(lua_State* state) {
    Object3D* self = LuaClassBinding<Object3D>::method_self(state);
    if (self == nullptr) raise_lua_error(state, "Called method of destroyed " + std::string(Object3D::lua_class_name));
    return *self;
}

// Converts the position or rotation at argument 2 with the object's world
// transform: into the object's space, or out of it.
int convert(lua_State* state, bool into_object, const char* error) {
    return guarded_lua_call(state, [state, into_object, error] {
        Object3D& self = self_of(state);
        switch (lua_value_tag(state, 2)) {
            case ScriptVector3::lua_type_id: {
                Vector3 p = *LuaClassBinding<ScriptVector3>::to_value(state, 2);
                // Positions go through the full world matrix, translation included, and conversion
                // into object space uses its inverse. For example, an object at world (5,0,0) with
                // no rotation gives to_local((6,0,0)) = (1,0,0).
                Matrix4 m = into_object ? inverted(self.world_transform) : self.world_transform;
                return LuaResult<Vector3>::push(state, transform_point(p, m));
            }
            case ScriptGQuat::lua_type_id: {
                GQuat q = *LuaClassBinding<ScriptGQuat>::to_value(state, 2);
                // Rotations use only the object's world rotation, not the matrix. Inverting it
                // first gives the rotation relative to the object, and r is always multiplied on
                // the left of q.
                GQuat r = self.rotation();
                if (into_object) r.invert();
                return LuaResult<GQuat>::push(state, multiply(r, q));
            }
            // Any other argument type ends in a Lua error that carries the message the caller
            // passed in.
            default: raise_lua_error(state, error);
        }
    });
}

int script_to_local(lua_State* state) { return convert(state, true, "Argument to to_local() must be position or rotation."); }
int script_to_world(lua_State* state) { return convert(state, false, "Argument to to_world() must be position or rotation."); }

int script_oobb(lua_State* state) {
    return guarded_lua_call(state, [state] {
        Object3D& self = self_of(state);
        // Uses nothrow new, so on allocation failure the script gets nil instead of an exception.
        std::unique_ptr<ScriptOOBB> box(new (std::nothrow) ScriptOOBB(self.world_oobb()));
        if (box == nullptr) {
            lua_pushnil(state);
            return 1;
        }
        // The box is marked as owned by the script, and the unique_ptr gives it up only after
        // push. If push throws, the unique_ptr still frees the box.
        box->owned_by_script = true;
        box->push(state);
        (void)box.release();  // the handle owns it now
        return 1;
    });
}

int script_bounding_quad_on_plane(lua_State* state) {
    return guarded_lua_call(state, [state] {
        Object3D& self = self_of(state);
        // Argument 2 is read as a plane normal. The four corners of the world OOBB's quad on that
        // plane come back to the script as a list.
        Vector3 normal = LuaArgument<Vector3>::read(state, 2);
        std::array<Vector3, 4> quad = self.world_oobb().quad_on_plane(normal);
        return push_vector_list(state, quad);
    });
}

// A table of the children in order, at 1, 2, ...
int script_children(lua_State* state) {
    return guarded_lua_call(state, [state] {
        Object3D& self = self_of(state);
        const auto& list = self.children();
        // Preallocates the array part with the child count. lua_rawseti stores each child handle
        // at ++index, so indices start at 1 and metamethods are bypassed.
        lua_createtable(state, static_cast<int>(list.size()), 0);
        int index = 0;
        for (Object3D* child : list) {
            child->push(state);
            lua_rawseti(state, -2, ++index);
        }
        return 1;
    });
}

}  // namespace

// The table is a function-local static, so the returned span stays valid for the whole program.
// Script names such as inside_bv and inside_bs differ from the member names they call.
std::span<const LuaMethod> Object3D::lua_methods() {
    static const LuaMethod methods[] = {
        {"name", &lua_method<Object3D, &Object3D::script_name>},
        {"parent", &lua_method<Object3D, &Object3D::parent>},
        {"local_position", &lua_method<Object3D, &Object3D::local_position>},
        {"local_rotation", &lua_method<Object3D, &Object3D::local_rotation>},
        {"set_local_position", &lua_method<Object3D, &Object3D::set_local_position>},
        {"set_local_rotation", &lua_method<Object3D, &Object3D::set_local_rotation>},
        {"position", &lua_method<Object3D, &Object3D::position>},
        {"rotation", &lua_method<Object3D, &Object3D::rotation>},
        {"set_position", &lua_method<Object3D, &Object3D::set_position>},
        {"set_rotation", &lua_method<Object3D, &Object3D::set_rotation>},
        {"link", &lua_method<Object3D, &Object3D::script_link>},
        {"unlink", &lua_method<Object3D, &Object3D::unlink>},
        {"print_tree", &lua_method<Object3D, &Object3D::print_tree>},
        {"root", &lua_method<Object3D, &Object3D::root>},
        {"children", &script_children},
        {"inside_bv", &lua_method<Object3D, &Object3D::inside_bounding_volume>},
        {"inside_oobb", &lua_method<Object3D, &Object3D::inside_oobb>},
        {"inside_bs", &lua_method<Object3D, &Object3D::inside_bounding_sphere>},
        {"visibility", &lua_method<Object3D, &Object3D::visibility>},
        {"set_visibility", &lua_method<Object3D, &Object3D::set_visibility>},
        {"to_local", &script_to_local},
        {"to_world", &script_to_world},
        {"oobb", &script_oobb},
        {"distance_to_bounding_volume", &lua_method<Object3D, &Object3D::distance_to_bounding_volume>},
        {"bounding_quad_on_plane", &script_bounding_quad_on_plane},
    };
    return methods;
}

}  // namespace ost
