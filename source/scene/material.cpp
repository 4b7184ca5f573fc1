/*
 * Describes a material's textures, how it is saved and loaded, and how its render template is
 * chosen, and supplies the values a shader reads while drawing with it. Textures live in a fixed
 * array indexed by channel, and texture_channel_names gives each index its name, so the Lua
 * setter, save and load share one numbering. The template is the explicit one when it is found,
 * else one picked from which channels hold textures, else the Gouraud fallback. Material::Shader
 * reads the material, the current RenderContext and its camera, and returns fixed defaults where
 * any of them is absent.
 */
#include "ostrelx/scene/material.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/camera.h"

namespace ost {

namespace {

constexpr float one_255th = 0.003921569f;

}  // namespace

// A name's position in this list is its channel index, so reordering the list renumbers the
// channels that archives store.
std::span<const Symbol, texture_channel_count> texture_channel_names() {
    static const std::array<Symbol, texture_channel_count> names{
        Symbol("diffuse_texture"),        Symbol("diffuse_texture_2"),   Symbol("self_illumination_texture"),
        Symbol("opacity_texture"),        Symbol("bump_normal_texture"), Symbol("distorsion_texture"),
        Symbol("reflection_texture"),     Symbol("ambient_texture"),     Symbol("specular_texture"),
        Symbol("glossiness_texture"),     Symbol("specular_level_texture"), Symbol("filter_color_texture"),
        Symbol("refraction_texture"),     Symbol("displacement_texture"),
    };
    return names;
}

int texture_channel(Symbol name) {
    auto names = texture_channel_names();
    auto found = std::ranges::find(names, name);
    // Returns the name's index, or -1 when it is not a channel name: "opacity_texture" gives 3.
    return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

Material::Material() { LuaClassBinding<Material>::queue_registration(); }

bool Material::is_kind_of(std::uint32_t id) const {
    return id == class_id || CustomShaderParameterSource::is_kind_of(id);
}

void Material::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    // Fixed values fill the slots before the texture list, and load skips these same twelve words.
    write_u32(archive, 0);
    write_u32(archive, 0);
    for (int colour = 0; colour < 2; ++colour)
        for (float value : {0.0f, 0.0f, 0.0f, 1.0f}) write_f32(archive, value);
    write_f32(archive, 0.0f);
    write_f32(archive, 0.0f);
    // Only filled channels are written, as (channel, reference index) pairs in channel order,
    // after their count.
    auto set = std::ranges::count_if(textures, [](const Texture* texture) { return texture != nullptr; });
    write_u32(archive, static_cast<std::uint32_t>(set));
    for (std::size_t channel = 0; channel < textures.size(); ++channel) {
        if (textures[channel] == nullptr) continue;
        write_u32(archive, static_cast<std::uint32_t>(channel));
        write_u32(archive, references.reference_index(textures[channel], false));
    }
}

void Material::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    // Two reserved words, two reserved colours and two reserved values.
    for (int word = 0; word < 2 + 4 + 4 + 2; ++word) read_u32(archive);
    std::uint32_t count = read_u32(archive);
    // The count is rejected before any texture is changed, because more entries than channels
    // cannot be valid.
    if (count > texture_channel_count)
        throw std::range_error("Material with " + std::to_string(count) + " textures; a material has " +
                               std::to_string(texture_channel_count) + " texture channels");
    // Channels the archive does not list are left empty rather than keeping their earlier
    // textures.
    textures.fill(nullptr);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t channel = read_u32(archive);
        std::uint32_t id = read_u32(archive);
        if (channel >= texture_channel_count)
            throw std::range_error("Material texture channel " + std::to_string(channel) + " does not exist");
        patch_reference(references, id, &textures[channel]);
    }
}

std::unique_ptr<PersistentObject> Material::clone() const {
    // Without copy_on_clone no copy is made, and the two reference passes below skip the material
    // as well.
    if (!copy_on_clone) return nullptr;
    auto copy = std::make_unique<Material>();
    copy->copy_from(*this, false);
    copy->register_time_variables();
    copy->render_template = render_template;
    copy->copy_on_clone = copy_on_clone;
    copy->custom_parameter_override = custom_parameter_override;
    // The texture pointers are copied as they are; resolve_references later swaps each one for its
    // clone.
    copy->textures = textures;
    copy->diffuse_color = diffuse_color;
    copy->glossiness = glossiness;
    copy->rasterizer_states = rasterizer_states;
    return copy;
}

void Material::collect_references(SaveSet& set) {
    if (!copy_on_clone) return;
    CustomShaderParameterSource::collect_references(set);
    for (Texture* texture : textures) collect_object(set, texture);
}

void Material::resolve_references(CloneMapping& mapping) {
    if (!copy_on_clone) return;
    CustomShaderParameterSource::resolve_references(mapping);
    for (Texture*& texture : textures)
        if (texture != nullptr) texture = clone_lookup(mapping, texture);
}

// Chooses by the filled channels in priority order: bump first, then distortion, then diffuse,
// then reflection. Bump with diffuse and no reflection gives diffuse_bump, while bump alone, or
// distortion without self-illumination, gives an empty Symbol.
Symbol Material::texture_template_name() const {
    using namespace texture_channels;
    auto has = [&](int channel) { return textures[static_cast<std::size_t>(channel)] != nullptr; };
    const MaterialNames& names = material_names();
    if (has(bump_normal)) {
        if (has(reflection)) return names.environmental_reflection_bump;
        return has(diffuse) ? names.diffuse_bump : Symbol();
    }
    if (has(distorsion)) return has(self_illumination) ? names.embm_distorted_self_illumination : Symbol();
    if (has(diffuse)) {
        if (has(self_illumination)) return names.diffuse_self_illumination;
        if (has(reflection)) return names.diffuse_environmental_reflection;
        return names.diffuse;
    }
    return has(reflection) ? names.reflection : Symbol();
}

// An explicit name that finds no template falls through to the texture-based choice, and that one
// falls through to gouraud.
const RenderTemplate* Material::effective_render_template() const {
    if (render_template != Symbol())
        if (const RenderTemplate* chosen = find_template(render_template)) return chosen;
    if (Symbol name = texture_template_name(); name != Symbol())
        if (const RenderTemplate* picked = find_template(name)) return picked;
    return find_template(material_names().gouraud);
}

void Material::set_texture(Symbol channel, Texture* texture) {
    int slot = texture_channel(channel);
    // Names that are not channel names are ignored.
    if (slot >= 0) textures[static_cast<std::size_t>(slot)] = texture;
}

void Material::set_diffuse_color(const Vector3& colour, float alpha) {
    // Takes channels in 0..255 and stores them in 0..1, so 51 becomes about 0.2; alpha is scaled
    // the same way.
    diffuse_color = {colour.x * one_255th, colour.y * one_255th, colour.z * one_255th, alpha * one_255th};
}

namespace {

// 0..1 to 0..255, truncated toward zero; values that no int holds are clamped, and
// NaN reads as 0.
int to_255(float value) {
    float scaled = value * 255.0f;
    if (!(scaled == scaled)) return 0;
    return static_cast<int>(std::clamp(scaled, -2147483520.0f, 2147483520.0f));
}

}  // namespace

// Converts back with to_255, so a stored 0.5 reads as 127 after truncation.
Vector3 Material::diffuse_color_255() const {
    return {static_cast<float>(to_255(diffuse_color[0])), static_cast<float>(to_255(diffuse_color[1])),
            static_cast<float>(to_255(diffuse_color[2]))};
}

int Material::diffuse_color_alpha() const { return to_255(diffuse_color[3]); }

// ---- the shader parameter provider ----

Material::Shader::Shader(const Material* material) : material_(material) {
    values.v0 = 1;
    values.v3 = 1;
    values.v4 = 0;
}

ExponentialFogSP* Material::Shader::fog() {
    const RenderContext* context = RenderContext::instance();
    // The shader itself serves as the fog parameters, and only while the current context has fog
    // enabled.
    return context != nullptr && context->fog_enabled ? this : nullptr;
}

const Texture* Material::Shader::texture(std::uint32_t channel) const {
    return material_ != nullptr && channel < texture_channel_count ? material_->textures[channel] : nullptr;
}

CustomSP* Material::Shader::custom() {
    if (material_ == nullptr) return nullptr;
    // An override replaces the material as the custom parameter source. Without one the material
    // itself serves, cast from the const pointer the shader holds.
    if (material_->custom_parameter_override != nullptr) return material_->custom_parameter_override;
    return const_cast<Material*>(material_);
}

const std::vector<RasterizerState>& Material::Shader::states() const {
    // Without a material the base class's rasterizer states are used.
    return material_ != nullptr ? material_->rasterizer_states : RasterizerSP::states();
}

const float* Material::Shader::diffuse() const {
    static const std::array<float, 4> zero{};
    return material_ != nullptr ? material_->diffuse_color.data() : zero.data();
}

namespace {

const Camera* current_camera() {
    const RenderContext* context = RenderContext::instance();
    return context != nullptr ? context->camera : nullptr;
}

}  // namespace

const Matrix4& Material::Shader::view() const {
    const Camera* camera = current_camera();
    // With no render context or no camera the view is the identity; projection below follows the
    // same rule.
    return camera != nullptr ? camera->render_view() : Matrix4::identity();
}

const Matrix4& Material::Shader::projection() const {
    const Camera* camera = current_camera();
    return camera != nullptr ? camera->render_projection() : Matrix4::identity();
}

const LightSet& Material::Shader::light_set() const {
    // Always an empty light set, whatever the material.
    static const LightSet none;
    return none;
}

const float* Material::Shader::second_colour() const {
    static const std::array<float, 4> zero{};
    return zero.data();
}

std::uint32_t Material::Shader::value5() const {
    const RenderContext* context = RenderContext::instance();
    return context != nullptr ? context->light_value : 0;
}

std::uint32_t Material::Shader::fog_color() const {
    const RenderContext* context = RenderContext::instance();
    return context != nullptr ? context->fog_color : 0;
}

float Material::Shader::fog_density() const {
    const RenderContext* context = RenderContext::instance();
    return context != nullptr ? context->fog_density : 0.0f;
}

}  // namespace ost
