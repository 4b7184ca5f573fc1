/*
 * Stores a light's type, colour, ranges, spot angles and flags, and keeps derived values in step
 * with them. Changes from controllers and script setters raise light_change_counter. recompute
 * derives the final colour, enabled factor, squared far range and intensity, and records the
 * counter it applied. apply_controllers recomputes only when the counter has moved since then. The
 * light is saved and loaded field by field, converts between a bar-separated property string and
 * its type and flags, and exposes its accessors to Lua.
 */
#include "ostrelx/scene/light.h"

#include <stdexcept>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/resource_notifier.h"
#include "ostrelx/scene/script_values.h"

namespace ost {

namespace {

constexpr float pi = 3.1415927f;

struct TypeWord {
    std::uint32_t type;
    std::string_view word;
};
// Pairs each light type with the word used for it in the property string.
constexpr TypeWord type_words[] = {{Light::omni, "omni"},
                                   {Light::spot, "spot"},
                                   {Light::directional, "directional"},
                                   {Light::clipped_omni, "clipped_omni"},
                                   {Light::ambient_cube, "ambient_cube"}};

// Ambient cube faces are numbered 0 to 5. Other values throw instead of indexing outside the six
// colours.
std::size_t cube_side(std::int32_t side) {
    if (side < 0 || side > 5) throw std::out_of_range("Ambient cube side " + std::to_string(side) + " is not 0 to 5");
    return static_cast<std::size_t>(side);
}

}  // namespace

Light::Light() { LuaClassBinding<Light>::queue_registration(); }

Light::Light(const Light& other) = default;

Light::~Light() {
    // The notifier is told only if one exists at the time the light is destroyed.
    if (ResourceNotifier* notifier = ResourceNotifier::instance()) notifier->notify_light_destroyed(this);
}

int Light::push(lua_State* state) { return LuaClassBinding<Light>::push_reference(state, this); }

void Light::save(Archive& archive, ReferenceMap& references) const {
    Object3D::save(archive, references);
    // Enabled is stored as a single byte of 0 or 1. The byte is followed by type, colour, ranges,
    // spot angles and flags, the order load reads them in.
    const std::uint8_t enabled_byte = enabled ? 1 : 0;
    archive.checked_write(&enabled_byte, 1);
    write_u32(archive, type);
    for (float c : colour) write_f32(archive, c);
    write_f32(archive, near_range);
    write_f32(archive, far_range);
    write_f32(archive, spot_angle_start);
    write_f32(archive, spot_angle_end);
    write_u32(archive, property_flags);
}

void Light::load(Archive& archive, ReferenceMap& references) {
    Object3D::load(archive, references);
    std::uint8_t enabled_byte = 0;
    if (bytes_left(archive) < 1 || archive.checked_read(&enabled_byte, 1) != 1)
        throw std::range_error("Light payload ends before its enabled flag in " + archive.name());
    enabled = enabled_byte != 0;
    type = read_u32(archive);
    for (float& c : colour) c = read_f32(archive);
    near_range = read_f32(archive);
    far_range = read_f32(archive);
    spot_angle_start = read_f32(archive);
    spot_angle_end = read_f32(archive);
    property_flags = read_u32(archive);
    // The final colour and the enabled factor keep the values they had.
    derive_range_and_intensity();
}

void Light::link_to_parent() {
    Object3D::link_to_parent();
    // Reattaching to a parent replaces any flags with default_flags.
    property_flags = default_flags;
}

void Light::derive_range_and_intensity() {
    far_range_squared = far_range * far_range;
    // A zero far range gives an inverse of zero instead of dividing by zero.
    inverse_far_range_squared = far_range_squared == 0.0f ? 0.0f : 1.0f / far_range_squared;
    // For example, a final colour of (0.5, 0.5, 1) on an enabled light gives an intensity of 2;
    // when disabled, it gives 0.
    intensity = (final_colour[0] + final_colour[1] + final_colour[2]) * enabled_factor;
}

void Light::recompute() {
    // For example, colour (1, 0.5, 0) with multiplier 2 gives a final colour of (2, 1, 0) and an
    // intensity of 3.
    for (std::size_t i = 0; i < 3; ++i) final_colour[i] = colour[i] * multiplier;
    enabled_factor = enabled ? 1.0f : 0.0f;
    derive_range_and_intensity();
    applied_counter = light_change_counter;
}

void Light::apply_controllers() {
    Object3D::apply_controllers();
    const ControllerSlots& slots = controller_slots;
    // Once a script has set the colour, the colour controller no longer overrides it.
    if (slots.is_active(color_slot) && !colour_set_by_script) {
        Vector3 c{1, 1, 1};
        slots.evaluate_slot(color_slot, c);
        colour[0] = c.x;
        colour[1] = c.y;
        colour[2] = c.z;
        ++light_change_counter;
    }
    if (slots.is_active(multiplier_slot)) {
        // The multiplier falls back to 1 before evaluation. The range and angle slots below start
        // from their current values instead.
        multiplier = 1.0f;
        slots.evaluate_slot(multiplier_slot, multiplier);
        ++light_change_counter;
    }
    const std::pair<int, float*> ranges[] = {
        {far_range_slot, &far_range}, {spot_start_slot, &spot_angle_start}, {spot_end_slot, &spot_angle_end}};
    for (auto [slot, value] : ranges) {
        if (!slots.is_active(slot)) continue;
        slots.evaluate_slot(slot, *value);
        ++light_change_counter;
    }
    if (light_change_counter != applied_counter) recompute();
}

// Splits the text at each '|' and ignores pieces it does not know. The last type word wins, and
// flags are only ever added, never cleared. "spot|specular" sets the type to spot and adds the
// specular flag.
void Light::set_properties(const std::string& text) {
    std::string_view rest = text;
    for (;;) {
        std::size_t bar = rest.find('|');
        std::string_view piece = rest.substr(0, bar);
        for (const TypeWord& entry : type_words)
            if (piece == entry.word) type = entry.type;
        if (piece == "specular") property_flags |= specular;
        if (piece == "shadowcaster" || piece == "shadow_caster") property_flags |= shadow_caster;
        if (piece == "soft_shadow_caster") property_flags |= soft_shadow_caster;
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
}

// Builds the reverse string: the type word, then one word per set flag, each followed by '|'. The
// final bar is dropped, so spot with specular gives "spot|specular", and no matches gives an empty
// string.
std::string Light::properties() const {
    std::string text;
    for (const TypeWord& entry : type_words)
        if (entry.type == type) text.append(entry.word).append("|");
    if ((property_flags & specular) != 0) text += "specular|";
    if ((property_flags & shadow_caster) != 0) text += "shadow_caster|";
    if ((property_flags & soft_shadow_caster) != 0) text += "soft_shadow_caster|";
    if (!text.empty()) text.pop_back();
    return text;
}

// Multiplier and colour changes recompute at once. The far range, near range and enable setters
// only raise the counter, so the next apply_controllers recomputes.
void Light::set_multiplier(float value) {
    multiplier = value;
    ++light_change_counter;
    recompute();
}

void Light::set_color(const Vector3& value) {
    colour_set_by_script = true;
    colour[0] = value.x;
    colour[1] = value.y;
    colour[2] = value.z;
    ++light_change_counter;
    recompute();
}

void Light::set_far_range(float value) {
    far_range = value;
    ++light_change_counter;
}

void Light::set_near_range(float value) {
    near_range = value;
    ++light_change_counter;
}

// Spot angles are stored in radians and shown to scripts in degrees; for example, π/4 reads as 45.
float Light::spot_angle_start_degrees() const { return spot_angle_start * 180.0f / pi; }
void Light::set_spot_angle_start_degrees(float degrees) { spot_angle_start = degrees * pi / 180.0f; }
float Light::spot_angle_end_degrees() const { return spot_angle_end * 180.0f / pi; }
void Light::set_spot_angle_end_degrees(float degrees) { spot_angle_end = degrees * pi / 180.0f; }

void Light::set_enable(bool value) {
    enabled = value;
    ++light_change_counter;
}

void Light::set_ambient_cube_side(std::int32_t side, const Vector3& value) {
    // Alpha is always stored as 1.
    ambient_cube_colours[cube_side(side)] = {value.x, value.y, value.z, 1.0f};
}

Vector3 Light::ambient_cube_side(std::int32_t side) const {
    const auto& c = ambient_cube_colours[cube_side(side)];
    return {c[0], c[1], c[2]};
}

std::span<const LuaMethod> Light::lua_methods() {
    // The table is built on the first call: the inherited Object3D methods first, followed by the
    // light's own, under these script names.
    static const std::vector<LuaMethod> methods = [] {
        std::span<const LuaMethod> inherited = Object3D::lua_methods();
        std::vector<LuaMethod> all(inherited.begin(), inherited.end());
        const LuaMethod own[] = {
            {"multiplier", &lua_method<Light, &Light::script_multiplier>},
            {"set_multiplier", &lua_method<Light, &Light::set_multiplier>},
            {"color", &lua_method<Light, &Light::color>},
            {"set_color", &lua_method<Light, &Light::set_color>},
            {"final_color", &lua_method<Light, &Light::final_color>},
            {"far_range", &lua_method<Light, &Light::script_far_range>},
            {"set_far_range", &lua_method<Light, &Light::set_far_range>},
            {"near_range", &lua_method<Light, &Light::script_near_range>},
            {"set_near_range", &lua_method<Light, &Light::set_near_range>},
            {"spot_angle_start", &lua_method<Light, &Light::spot_angle_start_degrees>},
            {"set_spot_angle_start", &lua_method<Light, &Light::set_spot_angle_start_degrees>},
            {"spot_angle_end", &lua_method<Light, &Light::spot_angle_end_degrees>},
            {"set_spot_angle_end", &lua_method<Light, &Light::set_spot_angle_end_degrees>},
            {"enable", &lua_method<Light, &Light::enable>},
            {"set_enable", &lua_method<Light, &Light::set_enable>},
            {"properties", &lua_method<Light, &Light::properties>},
            {"set_properties", &lua_method<Light, &Light::set_properties>},
            {"set_ambient_cube_side", &lua_method<Light, &Light::set_ambient_cube_side>},
            {"ambient_cube_side", &lua_method<Light, &Light::ambient_cube_side>},
        };
        all.insert(all.end(), std::begin(own), std::end(own));
        return all;
    }();
    return methods;
}

}  // namespace ost
