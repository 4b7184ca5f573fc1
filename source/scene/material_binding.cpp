/*
 * Builds the Lua method tables for custom shader parameter sources and for materials. The shared
 * clock and variable methods are templates instantiated once per class, and Material's table
 * appends its own methods after them. Every method goes through with_self, which runs inside
 * guarded_lua_call and takes the object from argument 1. The lambda's return value is the number
 * of Lua values pushed, so setters return 0.
 */
#include <string>

#include "ostrelx/scene/custom_shader_parameters.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/script_values.h"

// The Lua faces of custom shader parameter sources and materials. A material's table
// starts with the source's methods; each method names the class it was called as when
// its object is gone.
namespace ost {

namespace {

// Runs `f` on the object at argument 1, seen as a T.
template <class T, class F>
int with_self(lua_State* state, F f) {
    return guarded_lua_call(state, [state, &f] {
        T* self = LuaClassBinding<T>::method_self(state);
        if (self == nullptr) raise_lua_error(state, "Called method of destroyed " + std::string(T::lua_class_name));
        return f(*self);
    });
}

template <class T>
int script_time(lua_State* state) {
    return with_self<T>(state, [state](T& self) { return LuaResult<float>::push(state, clock_time(self.clock)); });
}

template <class T>
int script_set_time(lua_State* state) {
    return with_self<T>(state, [state](T& self) {
        // lua_tonumber yields 0 for an argument that is not a number, so a missing time sets the
        // clock to 0.
        clock_set_time(self.clock, static_cast<float>(lua_tonumber(state, 2)));
        return 0;
    });
}

template <class T>
int script_play(lua_State* state) {
    return with_self<T>(state, [state](T& self) {
        clock_play(self.clock, static_cast<float>(lua_tonumber(state, 2)));
        return 0;
    });
}

template <class T>
int script_pause(lua_State* state) {
    return with_self<T>(state, [](T& self) {
        clock_pause(self.clock);
        return 0;
    });
}

template <class T>
int script_stop(lua_State* state) {
    return with_self<T>(state, [](T& self) {
        clock_stop(self.clock);
        return 0;
    });
}

template <class T>
int script_is_playing(lua_State* state) {
    return with_self<T>(state, [state](T& self) { return LuaResult<bool>::push(state, clock_is_playing(self.clock)); });
}

template <class T>
int script_set_variable(lua_State* state) {
    return with_self<T>(state, [state](T& self) {
        Symbol name = lua_to_symbol(state, 2);
        // Only scalar variables can be set from Lua; other kinds and unknown names are ignored
        // without an error. set_from_script reads the new value from argument 3.
        if (self.variable_kind(name) == variable_kinds::scalar)
            if (ScalarVariable* variable = self.find_scalar_variable(name)) variable->set_from_script(state, 3);
        return 0;
    });
}

template <class T>
int script_get_variable(lua_State* state) {
    return with_self<T>(state, [state](T& self) {
        Symbol name = lua_to_symbol(state, 2);
        switch (self.variable_kind(name)) {
            case variable_kinds::scalar: return LuaResult<float>::push(state, self.scalar(name));
            case variable_kinds::vector3: return LuaResult<Vector3>::push(state, self.vector3(name));
            // The rotation alone: a matrix that also scales has its axes made unit first.
            case variable_kinds::matrix4:
                return LuaResult<GQuat>::push(state, GQuat::from_scaled_matrix(self.matrix4(name)));
            // Texture, state and unknown variables return nil.
            default: lua_pushnil(state); return 1;
        }
    });
}

template <class T>
int script_variables(lua_State* state) {
    return with_self<T>(state, [state](T& self) {
        static const char* const kind_names[] = {"scalar", "vector3", "matrix4", "texture", "state"};
        const MaterialNames& names = material_names();
        lua_newtable(state);
        int row = 0;
        for (const auto& [name, kind] : self.kinds()) {
            // The time variables are left out of the listing.
            if (name == names.time || name == names.delta_time) continue;
            lua_newtable(state);
            lua_pushstring(state, name.text().c_str());
            lua_setfield(state, -2, "name");
            // Kinds past the end of the name list get a nil type, which leaves the field unset.
            if (kind < std::size(kind_names))
                lua_pushstring(state, kind_names[kind]);
            else
                lua_pushnil(state);
            lua_setfield(state, -2, "type");
            // The row table sits on top of the result table here. The counter rises only for
            // listed variables, so the result is a sequence from 1 with no gaps.
            lua_rawseti(state, -2, ++row);
        }
        return 1;
    });
}

// Each instantiation binds the shared methods to one class, so CustomShaderParameterSource and
// Material each get their own copy.
template <class T>
constexpr LuaMethod source_methods[] = {
    {"time", &script_time<T>},
    {"set_time", &script_set_time<T>},
    {"play", &script_play<T>},
    {"pause", &script_pause<T>},
    {"stop", &script_stop<T>},
    {"is_playing", &script_is_playing<T>},
    {"set_variable", &script_set_variable<T>},
    {"get_variable", &script_get_variable<T>},
    {"variables", &script_variables<T>},
};

int script_set_texture(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        Symbol channel = lua_to_symbol(state, 2);
        TextureWrapper* wrapper = LuaClassBinding<TextureWrapper>::to_object(state, 3);
        // Unknown channel names and arguments that are not texture wrappers are ignored.
        if (texture_channel(channel) >= 0 && wrapper != nullptr) self.set_texture(channel, wrapper->texture());
        return 0;
    });
}

int script_render_template(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        // An unset template reads as an empty string rather than nil.
        lua_pushstring(state, self.render_template == Symbol() ? "" : self.render_template.text().c_str());
        return 1;
    });
}

int script_set_render_template(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        self.render_template = lua_to_symbol(state, 2);
        return 0;
    });
}

int script_name(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        lua_pushstring(state, self.name == Symbol() ? "" : self.name.text().c_str());
        return 1;
    });
}

int script_set_diffuse_color(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        Vector3 colour = LuaArgument<Vector3>::read(state, 2);
        // Colour and alpha are taken in 0..255, and a missing alpha reads as 0.
        self.set_diffuse_color(colour, static_cast<float>(lua_tonumber(state, 3)));
        return 0;
    });
}

int script_diffuse_color(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        // Returns the channels in 0..255, truncated toward zero.
        return LuaResult<Vector3>::push(state, self.diffuse_color_255());
    });
}

int script_diffuse_color_alpha(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        return LuaResult<int>::push(state, self.diffuse_color_alpha());
    });
}

int script_set_glossiness(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) {
        self.glossiness = static_cast<float>(lua_tonumber(state, 2));
        return 0;
    });
}

int script_glossiness(lua_State* state) {
    return with_self<Material>(state, [state](Material& self) { return LuaResult<float>::push(state, self.glossiness); });
}

}  // namespace

std::span<const LuaMethod> CustomShaderParameterSource::lua_methods() { return source_methods<CustomShaderParameterSource>; }

std::span<const LuaMethod> Material::lua_methods() {
    // Built once, on the first call. The span refers to this static vector, so it stays valid, and
    // the shared source methods come before the material's own.
    static const auto methods = [] {
        std::vector<LuaMethod> all(std::begin(source_methods<Material>), std::end(source_methods<Material>));
        all.insert(all.end(), {
                                  {"set_texture", &script_set_texture},
                                  {"render_template", &script_render_template},
                                  {"set_render_template", &script_set_render_template},
                                  {"name", &script_name},
                                  {"set_diffuse_color", &script_set_diffuse_color},
                                  {"diffuse_color", &script_diffuse_color},
                                  {"diffuse_color_alpha", &script_diffuse_color_alpha},
                                  {"set_glossiness", &script_set_glossiness},
                                  {"glossiness", &script_glossiness},
                              });
        return all;
    }();
    return methods;
}

}  // namespace ost
