#include "ostrelx/scene/render_names.h"

#include <string_view>

namespace ost {

namespace {

RenderSystem* current_render_system = nullptr;

}  // namespace

const MaterialNames& material_names() {
    static const MaterialNames names{
        Symbol("time"),
        Symbol("delta_time"),
        Symbol("EnvironmentalReflectionBump"),
        Symbol("DiffuseBump"),
        Symbol("EMBMDistortedSelfIllumination"),
        Symbol("DiffuseSelfIllumination"),
        Symbol("DiffuseEnvironmentalReflection"),
        Symbol("Reflection"),
        Symbol("Diffuse"),
        Symbol("Gouraud"),
        Symbol("GOURAUD"),
    };
    return names;
}

std::span<const Symbol> render_definition_names() {
    static constexpr std::string_view texts[] = {
        "White", "GouraudDiffuse", "GouraudDiffuseClamp", "SelfIllumination", "GouraudDiffuseSelfIllumination",
        "GouraudTextureBlend", "GouraudDiffuseReflection", "PerPixelDiffuse1", "PerPixelCubicReflection",
        "SelfIlluminationEMBMDistorted", "ostrel_render_system", "render_templates", "render_methods", "template",
        "technique", "method", "lod_distance", "required_settings", "required_caps", "sort_value",
        "bind_shader_parameters",
    };
    static const auto ids = [] {
        std::array<Symbol, std::size(texts)> made;
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = Symbol(texts[i]);
        return made;
    }();
    return ids;
}

RenderSystem::RenderSystem() { current_render_system = this; }

RenderSystem::~RenderSystem() {
    if (current_render_system == this) current_render_system = nullptr;
}

RenderSystem* RenderSystem::instance() { return current_render_system; }

void RenderSystem::add_template(Symbol name) {
    template_index[name] = static_cast<std::uint32_t>(templates.size());
    templates.push_back(RenderTemplate{name});
    ++templates_version;
}

const RenderTemplate* RenderSystem::find(Symbol name) const {
    auto found = template_index.find(name);
    if (found == template_index.end() || found->second >= templates.size()) return nullptr;
    return &templates[found->second];
}

const RenderTemplate* find_template(Symbol name) {
    const RenderSystem* system = RenderSystem::instance();
    return system == nullptr ? nullptr : system->find(name);
}

}  // namespace ost
