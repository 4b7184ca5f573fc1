#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/lua/class_binding.h"
#include "ostrelx/lua/script_reference.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/scene/shader_parameters.h"
#include "ostrelx/utility/timers.h"

// Named values handed to shaders, with a playback clock of their own: every source
// reports its clock as the variables "time" and "delta_time".
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t custom_shader_parameter_source = 0x5DE610B1;
inline constexpr std::uint32_t script_reference_base = 0x0024AA91;
}  // namespace type_ids

// The kinds of variables, and the list each lives in.
namespace variable_kinds {
inline constexpr std::uint32_t scalar = 0;
inline constexpr std::uint32_t vector3 = 1;
inline constexpr std::uint32_t matrix4 = 2;
inline constexpr std::uint32_t texture = 3;
inline constexpr std::uint32_t state = 4;
inline constexpr std::uint32_t none = 8;
}  // namespace variable_kinds

// One named value of a source. It takes part in copying a group of objects, so it is
// handled through the persistent-object face, but it is never saved.
template <typename T>
class CustomShaderVariable : public PersistentObject {
public:
    bool is_kind_of(std::uint32_t id) const override { return id == type_ids::clonable; }
    std::uint32_t type_id() const override { return type_ids::clonable; }
    virtual T value() const = 0;
    // Sets the value from the Lua value at `index`.
    virtual void set_from_script(lua_State* state, int index) = 0;
};

using ScalarVariable = CustomShaderVariable<float>;
using Vector3Variable = CustomShaderVariable<Vector3>;
using Matrix4Variable = CustomShaderVariable<Matrix4>;
using TextureVariable = CustomShaderVariable<const Texture*>;
using StateVariable = CustomShaderVariable<std::uint32_t>;

// The clock operations a source's script face offers.
float clock_time(const PlaybackClock& clock);
bool clock_is_playing(const PlaybackClock& clock);
void clock_set_time(PlaybackClock& clock, float time);
void clock_play(PlaybackClock& clock, float rate);
void clock_pause(PlaybackClock& clock);
void clock_stop(PlaybackClock& clock);

class CustomShaderParameterSource : public CustomSP,
                                    public PersistentObject,
                                    public ScriptReference<CustomShaderParameterSource> {
public:
    static constexpr std::uint32_t class_id = type_ids::custom_shader_parameter_source;
    static constexpr std::string_view lua_class_name = "CustomShaderParameterSource";
    static constexpr std::uint32_t lua_type_id = class_id;
    static std::span<const LuaMethod> lua_methods();

    template <typename T>
    struct Entry {
        Symbol name;
        CustomShaderVariable<T>* variable = nullptr;
    };
    // Created with its first entry; the variables are not owned.
    template <typename T>
    using VariableList = std::unique_ptr<std::vector<Entry<T>>>;

    // Starts from a copy of the default game clock and registers "time" and "delta_time".
    CustomShaderParameterSource();
    // A source with the other's name, clock, kinds and variables (deep: each variable
    // that can be copied is); "time" and "delta_time" report the new source's clock.
    CustomShaderParameterSource(const CustomShaderParameterSource& other);
    CustomShaderParameterSource& operator=(const CustomShaderParameterSource&) = delete;
    ~CustomShaderParameterSource() override = default;

    // Both faces answer the source's id and the bound-object id only.
    bool is_kind_of(std::uint32_t id) const override;
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    float scalar(Symbol name) const override;
    const Vector3& vector3(Symbol name) const override;
    const Matrix4& matrix4(Symbol name) const override;
    const Texture* texture(Symbol name) const override;
    std::uint32_t state(Symbol name) const override;
    std::uint32_t variable_kind(Symbol name) const override;

    std::unique_ptr<PersistentObject> clone() const override;
    void collect_references(SaveSet& set) override;
    // Points every variable at its copy; the source's own "time" and "delta_time"
    // are its own and stay.
    void resolve_references(CloneMapping& mapping) override;

    // Copies name, clock, kinds and variable lists from `other`; `deep` replaces each
    // variable that can be copied by its copy.
    void copy_from(const CustomShaderParameterSource& other, bool deep);
    // Replaces the variable of an entry of that name, or appends one.
    void add_scalar_variable(Symbol name, ScalarVariable* variable);
    // The scalar variable of that name, or null.
    ScalarVariable* find_scalar_variable(Symbol name) const;

    const std::map<Symbol, std::uint32_t>& kinds() const { return variable_kinds_; }

    PlaybackClock clock;

protected:
    class TimeVariable : public ScalarVariable {
    public:
        explicit TimeVariable(const CustomShaderParameterSource* owner) : owner_(owner) {}
        float value() const override { return clock_time(owner_->clock); }
        void set_from_script(lua_State*, int) override {}

    private:
        const CustomShaderParameterSource* owner_;
    };

    class DeltaTimeVariable : public ScalarVariable {
    public:
        explicit DeltaTimeVariable(const CustomShaderParameterSource* owner) : owner_(owner) {}
        float value() const override;
        void set_from_script(lua_State*, int) override {}

    private:
        const CustomShaderParameterSource* owner_;
    };

    // Every variable of the five lists, in the order vector, scalar, texture, matrix,
    // state; `f` may replace the pointer it is given.
    template <typename F>
    void for_each_variable(F f);
    bool is_own_time_variable(const PersistentObject* variable) const {
        return variable == &time_variable_ || variable == &delta_time_variable_;
    }
    void register_time_variables();

    VariableList<Vector3> vectors_;
    VariableList<float> scalars_;
    VariableList<const Texture*> textures_;
    VariableList<Matrix4> matrices_;
    VariableList<std::uint32_t> states_;
    std::map<Symbol, std::uint32_t> variable_kinds_;
    TimeVariable time_variable_{this};
    DeltaTimeVariable delta_time_variable_{this};
};

}  // namespace ost
