#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrelx/lua/class_binding.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/oobb.h"

// The faces of the scene's geometric values in Lua: vectors and rotations by value
// (a tagged copy in a userdata), oriented boxes by reference.
namespace ost {

class ScriptVector3 : public ScriptValue<ScriptVector3>, public Vector3 {
public:
    static constexpr std::string_view lua_class_name = "Vector3";
    static constexpr std::uint32_t lua_type_id = 0x02B4DAB5;
    static std::span<const LuaMethod> lua_methods() { return {}; }

    ScriptVector3() = default;
    explicit ScriptVector3(const Vector3& value) : Vector3(value) {}

    // x, y, z as little-endian f32.
    void load(Archive& archive) override;
    void save(Archive& archive) const override;
};

class ScriptGQuat : public ScriptValue<ScriptGQuat>, public GQuat {
public:
    static constexpr std::string_view lua_class_name = "Rotation";
    static constexpr std::uint32_t lua_type_id = 0x80A63668;
    static std::span<const LuaMethod> lua_methods() { return {}; }

    ScriptGQuat() = default;
    explicit ScriptGQuat(const GQuat& value) : GQuat(value) {}

    // x, y, z, w as little-endian f32.
    void load(Archive& archive) override;
    void save(Archive& archive) const override;
};

class ScriptOOBB : public ScriptReference<ScriptOOBB> {
public:
    static constexpr std::string_view lua_class_name = "ScriptOOBB";
    static constexpr std::uint32_t lua_type_id = 0x9A116143;
    static std::span<const LuaMethod> lua_methods();

    explicit ScriptOOBB(const OOBB& copied) : box(copied) {}

    // A box made for a script goes once the script holds no handle of it.
    void last_weak_reference_released() override;

    OOBB box;
    bool owned_by_script = false;

    // ---- script methods, beyond the box's own ----
    bool equals(const ScriptOOBB* other) const;
    bool orders_before(const ScriptOOBB* other) const;
    bool orders_before_or_equals(const ScriptOOBB* other) const;
    std::string text() const { return "OOBB"; }
    float area() const { return box.area(); }
    float volume() const { return box.volume(); }
    Vector3 center() const { return box.center(); }
    Vector3 size() const { return box.size(); }
    Vector3 corner(int index) const { return box.corner(index); }
    Vector3 edge(int axis) const { return box.edge(axis); }
    Vector3 to_local(const Vector3& p) const { return box.to_local(p); }
    bool point_inside(const Vector3& p) const { return box.point_inside(p); }
    float distance_to_point(const Vector3& p) const { return box.distance(p); }
    // Channels in 0..1; alpha is 1.
    void debug_draw(float red, float green, float blue) const;
};

// Pushes a new table of the vectors at 1, 2, ... on the calling state.
int push_vector_list(lua_State* state, std::span<const Vector3> vectors);

// The tag of a value userdata at `index` (its first four bytes), or 0 for anything
// else.
std::uint32_t lua_value_tag(lua_State* state, int index);

template <>
struct LuaArgument<Vector3> {
    static constexpr bool consumes = true;
    static Vector3 read(lua_State* state, int index) {
        return *LuaClassBinding<ScriptVector3>::to_value(state, index);
    }
};

template <>
struct LuaArgument<GQuat> {
    static constexpr bool consumes = true;
    static GQuat read(lua_State* state, int index) { return *LuaClassBinding<ScriptGQuat>::to_value(state, index); }
};

template <>
struct LuaResult<Vector3> {
    static int push(lua_State* state, const Vector3& value) {
        ScriptVector3(value).push(state);
        return 1;
    }
};

template <>
struct LuaResult<GQuat> {
    static int push(lua_State* state, const GQuat& value) {
        ScriptGQuat(value).push(state);
        return 1;
    }
};

}  // namespace ost
