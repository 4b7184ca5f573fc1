#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/scene/custom_shader_parameters.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/render_names.h"
#include "ostrelx/scene/shader_parameters.h"

// The engine's surface description: a custom shader parameter source with a render
// template name, a diffuse colour, a glossiness and a texture per texture channel.
namespace ost {

// An image a material draws with. Textures are read by the renderer, which is not
// part of the tools: a material only refers to them.
class Texture : public PersistentObject {};

// What scripts hand to a material's "set_texture".
class TextureWrapper : public ScriptReference<TextureWrapper> {
public:
    static constexpr std::string_view lua_class_name = "TextureWrapper";
    static constexpr std::uint32_t lua_type_id = 0x1E7A3C55;
    static std::span<const LuaMethod> lua_methods() { return {}; }

    Texture* texture() const { return texture_; }
    void set_texture(Texture* texture) { texture_ = texture; }

private:
    Texture* texture_ = nullptr;
};

inline constexpr std::size_t texture_channel_count = 14;

// The channel names in channel order: the index of a name is its texture slot.
std::span<const Symbol, texture_channel_count> texture_channel_names();
// The slot of a channel name, or -1.
int texture_channel(Symbol name);

namespace texture_channels {
inline constexpr int diffuse = 0;
inline constexpr int self_illumination = 2;
inline constexpr int opacity = 3;
inline constexpr int bump_normal = 4;
inline constexpr int distorsion = 5;
inline constexpr int reflection = 6;
inline constexpr int refraction = 12;
}  // namespace texture_channels

// Lua sees a material through its source's handle, as a "Material" with the source's
// methods and its own.
class Material : public CustomShaderParameterSource {
public:
    static constexpr std::uint32_t class_id = type_ids::material;
    static constexpr std::string_view lua_class_name = "Material";
    static constexpr std::uint32_t lua_type_id = class_id;
    static std::span<const LuaMethod> lua_methods();

    // The values a renderer reads for the material, read at the time of each call.
    // Without a material (a model's provider before its atom is bound, or an atom
    // whose group entry is empty) it answers no textures, no custom source, no
    // states, a zero colour and a zero power.
    class Shader : public ShaderParameterSource,
                   public RasterizerSPConfigurable,
                   public TransformSP,
                   public LightSP,
                   public ExponentialFogSP {
    public:
        explicit Shader(const Material* material);

        const Material* material() const { return material_; }
        void set_material(const Material* material) { material_ = material; }

        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }
        LightSP* light() override { return this; }
        using LightSP::light;
        // Only while the render context has fog on.
        ExponentialFogSP* fog() override;
        const Texture* texture(std::uint32_t channel) const override;
        // The material's override, or the material itself.
        CustomSP* custom() override;

        const std::vector<RasterizerState>& states() const override;

        const Matrix4& world() const override { return Matrix4::identity(); }
        // The render context's current camera's matrices as the renderer reads them;
        // the identity while no camera is current (the tools never draw).
        const Matrix4& view() const override;
        const Matrix4& projection() const override;

        const LightSet& light_set() const override;
        const float* diffuse() const override;
        const float* second_colour() const override;
        float scalar3() const override { return 1.0f; }
        float specular_power() const override { return material_ != nullptr ? material_->glossiness : 0.0f; }
        std::uint32_t value5() const override;

        std::uint32_t fog_color() const override;
        float fog_density() const override;

    private:
        const Material* material_;
    };

    Material();
    ~Material() override = default;

    bool is_kind_of(std::uint32_t id) const override;
    // A material is also a source to Lua, so the source's methods take it.
    bool is_instance_of(std::uint32_t id) const override {
        return is_kind_of(id) || id == CustomShaderParameterSource::class_id;
    }
    std::uint32_t type_id() const override { return class_id; }
    int push(lua_State* state) override { return LuaClassBinding<Material>::push_reference(state, this); }

    // Name, two reserved words, two reserved colours, two reserved values and the
    // set texture slots with their texture ids. Template, colour and glossiness are
    // not part of the saved form.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Null unless the material is copied with the objects that use it.
    std::unique_ptr<PersistentObject> clone() const override;
    void collect_references(SaveSet& set) override;
    void resolve_references(CloneMapping& mapping) override;

    // The template the material names, else the one its textures call for, else
    // "Gouraud"; null without a render system that has it.
    const RenderTemplate* effective_render_template() const;
    // Sets the texture of a channel name; an unknown name changes nothing.
    void set_texture(Symbol channel, Texture* texture);
    // Stores a colour given in 0..255 per channel.
    void set_diffuse_color(const Vector3& colour, float alpha);
    // The colour in 0..255, each channel truncated toward zero.
    Vector3 diffuse_color_255() const;
    int diffuse_color_alpha() const;

    std::array<Texture*, texture_channel_count> textures{};
    Symbol render_template;
    bool copy_on_clone = false;
    std::array<float, 4> diffuse_color{};
    float glossiness = 0.0f;
    CustomSP* custom_parameter_override = nullptr;
    std::vector<RasterizerState> rasterizer_states;

private:
    // The compound template name the set slots call for, or none.
    Symbol texture_template_name() const;
};

}  // namespace ost
