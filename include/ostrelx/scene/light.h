#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/scene/object3d.h"

// A light source placed in the scene: its kind, colour and multiplier, range, spot
// cone and property flags, with the values its users read derived from them.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t light = 0xFFA13B80;
}

class Light : public Object3D {
public:
    static constexpr std::uint32_t class_id = type_ids::light;
    static constexpr std::string_view lua_class_name = "Light";
    static constexpr std::uint32_t lua_type_id = type_ids::light;
    static std::span<const LuaMethod> lua_methods();

    enum Type : std::uint32_t { omni = 1, spot = 2, directional = 3, clipped_omni = 4, ambient_cube = 5 };
    // Property flags.
    static constexpr std::uint32_t shadow_caster = 0x2;
    static constexpr std::uint32_t default_flags = 0x4;
    static constexpr std::uint32_t specular = 0x8;
    static constexpr std::uint32_t soft_shadow_caster = 0x40;
    // Controller slots.
    static constexpr int color_slot = 2;
    static constexpr int multiplier_slot = 3;
    static constexpr int far_range_slot = 4;
    static constexpr int spot_start_slot = 5;
    static constexpr int spot_end_slot = 6;

    Light();
    Light(const Light& other);
    // Tells the process-wide resource notifier, when there is one.
    ~Light() override;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || Object3D::is_kind_of(id); }
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    int push(lua_State* state) override;

    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<Light>(*this); }
    // After Object3D's payload: enabled, type, colour, near and far range, the spot
    // angles and the property flags. The multiplier is not saved.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Object3D's, then the property flags become the default.
    void link_to_parent() override;
    // Object3D's, then the colour, multiplier, range and spot slots; the derived
    // values follow when anything changed.
    void apply_controllers() override;

    // Final colour, enabled factor, squared range and its inverse, intensity.
    void recompute();
    // Handles the pieces of "word|word|...": a type word sets the type (the last one
    // wins), a flag word adds its flag; other words are ignored.
    void set_properties(const std::string& text);
    // The type's word and the flags' words, joined by "|".
    std::string properties() const;

    // ---- script methods ----
    float script_multiplier() const { return multiplier; }
    void set_multiplier(float value);
    Vector3 color() const { return {colour[0], colour[1], colour[2]}; }
    void set_color(const Vector3& value);
    Vector3 final_color() const { return {final_colour[0], final_colour[1], final_colour[2]}; }
    float script_far_range() const { return far_range; }
    void set_far_range(float value);
    float script_near_range() const { return near_range; }
    void set_near_range(float value);
    // In degrees.
    float spot_angle_start_degrees() const;
    void set_spot_angle_start_degrees(float degrees);
    float spot_angle_end_degrees() const;
    void set_spot_angle_end_degrees(float degrees);
    bool enable() const { return enabled; }
    void set_enable(bool value);
    // Sides 0 to 5; another side is refused.
    void set_ambient_cube_side(std::int32_t side, const Vector3& value);
    Vector3 ambient_cube_side(std::int32_t side) const;

    std::uint32_t type = omni;
    float multiplier = 1.0f;
    std::array<float, 4> colour{1, 1, 1, 1};
    std::array<float, 3> final_colour{};
    float enabled_factor = 1.0f;
    float near_range = 0.0f;
    float far_range = 5000.0f;
    float spot_angle_start = 1.0471976f;  // 60 degrees
    float spot_angle_end = 1.2217305f;    // 70 degrees
    float far_range_squared = 0.0f;
    float inverse_far_range_squared = 0.0f;
    float intensity = 0.0f;
    std::uint32_t property_flags = default_flags;
    bool enabled = true;
    std::uint32_t second_counter = 1;
    std::uint32_t light_change_counter = 1;
    std::uint32_t applied_counter = 0;
    bool colour_set_by_script = false;
    std::uint32_t light_word = 0;
    std::array<std::array<float, 4>, 6> ambient_cube_colours{};
    std::vector<Matrix4> matrices;

private:
    void derive_range_and_intensity();
};

}  // namespace ost
