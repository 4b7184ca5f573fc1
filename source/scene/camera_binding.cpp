/*
 * Builds the camera's Lua method table: Object3D's entries come first, then the camera's own
 * getters, setters, projection and debug calls. Each entry pairs a script name with a lua_method
 * wrapper around a Camera member.
 */
#include <vector>

#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/script_values.h"

// The camera's face in Lua: Object3D's methods, then the camera's own.
namespace ost {

std::span<const LuaMethod> Camera::lua_methods() {
    // The table is built once, on the first call, and every later call returns the same span.
    static const std::vector<LuaMethod> methods = [] {
        std::span<const LuaMethod> inherited = Object3D::lua_methods();
        std::vector<LuaMethod> all(inherited.begin(), inherited.end());
        // The field of view goes to script in degrees through fov_degrees and set_fov_degrees, not
        // as the radians kept in fov.
        const LuaMethod own[] = {
            {"target_dist", &lua_method<Camera, &Camera::script_target_dist>},
            {"set_target_dist", &lua_method<Camera, &Camera::set_target_dist>},
            {"fov", &lua_method<Camera, &Camera::fov_degrees>},
            {"set_fov", &lua_method<Camera, &Camera::set_fov_degrees>},
            {"far_range", &lua_method<Camera, &Camera::script_far_range>},
            {"set_far_range", &lua_method<Camera, &Camera::set_far_range>},
            {"near_range", &lua_method<Camera, &Camera::script_near_range>},
            {"set_near_range", &lua_method<Camera, &Camera::set_near_range>},
            {"width_multiplier", &lua_method<Camera, &Camera::script_width_multiplier>},
            {"set_width_multiplier", &lua_method<Camera, &Camera::set_width_multiplier>},
            {"world_to_screen", &lua_method<Camera, &Camera::world_to_screen>},
            {"screen_to_world", &lua_method<Camera, &Camera::screen_to_world>},
            {"debug_draw_frustum", &lua_method<Camera, &Camera::debug_draw_frustum>},
            {"debug_draw_custom_clip_plane", &lua_method<Camera, &Camera::debug_draw_custom_clip_plane>},
            {"set_projection_type", &lua_method<Camera, &Camera::set_projection_type>},
            {"set_orthographic_screen", &lua_method<Camera, &Camera::set_orthographic_screen>},
        };
        // Own entries are appended after the inherited ones, so the span holds both in that order.
        all.insert(all.end(), std::begin(own), std::end(own));
        return all;
    }();
    return methods;
}

}  // namespace ost
