#include <array>
#include <vector>

#include "ostrelx/scene/material.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/model_lighting.h"
#include "ostrelx/scene/script_values.h"

// The model's face in Lua: the renderable object's methods, then the model's own.
namespace ost {

namespace {

Model& self_of(lua_State* state) {
    Model* self = LuaClassBinding<Model>::method_self(state);
    if (self == nullptr) raise_lua_error(state, "Called method of destroyed " + std::string(Model::lua_class_name));
    return *self;
}

// A new table of the atoms' materials in atom order; an atom without one adds nothing.
int script_materials(lua_State* state) {
    return guarded_lua_call(state, [state] {
        Model& self = self_of(state);
        lua_createtable(state, static_cast<int>(self.materials.size()), 0);
        int index = 0;
        for (Material* material : self.materials) {
            if (material == nullptr) continue;
            material->push(state);
            lua_rawseti(state, -2, ++index);
        }
        return 1;
    });
}

// A new table of the six sides of the blended ambient cube, each as a vector of its
// colour; nil for a model the renderer has given no lighting.
int script_ambient_cube(lua_State* state) {
    return guarded_lua_call(state, [state] {
        Model& self = self_of(state);
        if (self.lighting_info == nullptr) {
            lua_pushnil(state);
            return 1;
        }
        const AmbientCube& cube = self.lighting_info->blend_ambient_cube();
        std::array<Vector3, std::tuple_size_v<AmbientCube>> sides;
        for (std::size_t side = 0; side < cube.size(); ++side)
            sides[side] = {cube[side][0], cube[side][1], cube[side][2]};
        return push_vector_list(state, sides);
    });
}

}  // namespace

std::span<const LuaMethod> Model::lua_methods() {
    static const std::vector<LuaMethod> methods = [] {
        std::span<const LuaMethod> inherited = RenderableObject3D::lua_methods();
        std::vector<LuaMethod> all(inherited.begin(), inherited.end());
        const LuaMethod own[] = {
            {"has_bones", &lua_method<Model, &Model::has_bones>},
            {"has_opacity", &lua_method<Model, &Model::has_opacity>},
            {"cast_shadows", &lua_method<Model, &Model::cast_shadows>},
            {"materials", &script_materials},
            {"ambient_cube", &script_ambient_cube},
        };
        all.insert(all.end(), std::begin(own), std::end(own));
        return all;
    }();
    return methods;
}

}  // namespace ost
