/*
 * Holds the fixed names and the default definition text for the render system, and keeps one
 * current RenderSystem that templates are registered in and looked up from. material_names and
 * render_definition_names build their Symbol sets once, on the first call, and return the same
 * storage every time after that. RenderSystem keeps its templates in a vector, with a map from
 * name to position beside it. find_template goes through the current system and yields null when
 * no system is current.
 */
#include "ostrelx/scene/render_names.h"

#include <string_view>

namespace ost {

namespace {

// Each RenderSystem constructor sets this, so the most recently built system becomes current; it
// is cleared only by the destructor of the system it points at.
RenderSystem* current_render_system = nullptr;

}  // namespace

const MaterialNames& material_names() {
    // Built once, on the first call. The Symbols fill MaterialNames' members in declaration order,
    // so this list and that struct must stay in the same order.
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
    // Twenty-one texts. Each Symbol's position in the returned span is its position here, so
    // inserting or reordering a text shifts every entry after it.
    static constexpr std::string_view texts[] = {
        "White", "GouraudDiffuse", "GouraudDiffuseClamp", "SelfIllumination", "GouraudDiffuseSelfIllumination",
        "GouraudTextureBlend", "GouraudDiffuseReflection", "PerPixelDiffuse1", "PerPixelCubicReflection",
        "SelfIlluminationEMBMDistorted", "ostrel_render_system", "render_templates", "render_methods", "template",
        "technique", "method", "lod_distance", "required_settings", "required_caps", "sort_value",
        "bind_shader_parameters",
    };
    // The array length follows std::size(texts), so adding a text needs no other change here. The
    // lambda runs once, on the first call.
    static const auto ids = [] {
        std::array<Symbol, std::size(texts)> made;
        for (std::size_t i = 0; i < made.size(); ++i) made[i] = Symbol(texts[i]);
        return made;
    }();
    return ids;
}

std::string_view default_render_system_definition() {
    // A raw string with static storage, so the returned view never dangles. Each of the ten
    // render_methods names a shader and then lists its steps. Each of the fourteen
    // render_templates gives a default technique that lists one or two of those methods by name.
    static constexpr std::string_view text = R"(<ostrel_render_system>
  <render_methods>
    <method name="gouraud_diffuse">
      shader GouraudDiffuse
      transform
      light
    </method>
    <method name="gouraud_diffuse_clamp">
      shader GouraudDiffuseClamp
      transform
      light
    </method>
    <method name="gouraud_self_illumination">
      shader GouraudDiffuseSelfIllumination
      transform
      emissive_vertex
      light
    </method>
    <method name="gouraud_texture_blend">
      shader GouraudTextureBlend
      transform
      light
    </method>
    <method name="gouraud_reflection">
      shader GouraudDiffuseReflection
      transform
      light
      cubic_reflection_worldspace
    </method>
    <method name="unlit">
      shader GouraudDiffuse
      transform
      emissive_vertex
    </method>
    <method name="unlit_clamp">
      shader GouraudDiffuseClamp
      transform
      emissive_vertex
    </method>
    <method name="unlit_blend">
      shader GouraudTextureBlend
      transform
      emissive_vertex
    </method>
    <method name="reflection_only">
      shader GouraudDiffuseReflection
      transform
      cubic_reflection_worldspace
    </method>
    <method name="self_lit_reflection">
      shader GouraudDiffuseSelfIllumination
      transform
      emissive_vertex
      cubic_reflection_worldspace
    </method>
  </render_methods>
  <render_templates>
    <template name="Gouraud">
      <technique name="default">
        <method name="gouraud_diffuse"/>
      </technique>
    </template>
    <template name="Diffuse">
      <technique name="default">
        <method name="gouraud_diffuse"/>
      </technique>
    </template>
    <template name="Reflection">
      <technique name="default">
        <method name="reflection_only"/>
      </technique>
    </template>
    <template name="DiffuseSelfIllumination">
      <technique name="default">
        <method name="gouraud_self_illumination"/>
      </technique>
    </template>
    <template name="DiffuseEnvironmentalReflection">
      <technique name="default">
        <method name="gouraud_reflection"/>
      </technique>
    </template>
    <template name="DiffuseBump">
      <technique name="default">
        <method name="gouraud_diffuse_clamp"/>
      </technique>
    </template>
    <template name="EnvironmentalReflectionBump">
      <technique name="default">
        <method name="gouraud_diffuse_clamp"/>
        <method name="reflection_only"/>
      </technique>
    </template>
    <template name="EMBMDistortedSelfIllumination">
      <technique name="default">
        <method name="self_lit_reflection"/>
      </technique>
    </template>
    <template name="Sprite">
      <technique name="default">
        <method name="unlit_blend"/>
      </technique>
    </template>
    <template name="Halo">
      <technique name="default">
        <method name="unlit_clamp"/>
      </technique>
    </template>
    <template name="LineObject">
      <technique name="default">
        <method name="unlit"/>
      </technique>
    </template>
    <template name="ShadowDecal">
      <technique name="default">
        <method name="gouraud_texture_blend"/>
      </technique>
    </template>
    <template name="Landscape">
      <technique name="default">
        <method name="gouraud_texture_blend"/>
        <method name="gouraud_diffuse"/>
      </technique>
    </template>
    <template name="Text">
      <technique name="default">
        <method name="unlit_clamp"/>
      </technique>
    </template>
  </render_templates>
</ostrel_render_system>
)";
    return text;
}

RenderSystem::RenderSystem() { current_render_system = this; }

RenderSystem::~RenderSystem() {
    // When a second RenderSystem has replaced the first, destroying the newer one leaves
    // instance() null; it does not point back at the older one.
    if (current_render_system == this) current_render_system = nullptr;
}

RenderSystem* RenderSystem::instance() { return current_render_system; }

void RenderSystem::add_template(Symbol name) {
    // The new entry's position is the vector's size before the push; for example, with three
    // templates held, the next name maps to 3. Adding a name that is already present points the
    // map at the new entry, and the old entry stays in the vector but is no longer found.
    template_index[name] = static_cast<std::uint32_t>(templates.size());
    templates.push_back(RenderTemplate{name});
    // Counts every add, including repeated names.
    ++templates_version;
}

const RenderTemplate* RenderSystem::find(Symbol name) const {
    auto found = template_index.find(name);
    // Also yields null if the stored position lies outside the vector, so find never indexes past
    // the end.
    if (found == template_index.end() || found->second >= templates.size()) return nullptr;
    // The pointer refers into the vector, so a later add_template that makes the vector grow may
    // invalidate it.
    return &templates[found->second];
}

const RenderTemplate* find_template(Symbol name) {
    const RenderSystem* system = RenderSystem::instance();
    // Null when no RenderSystem is current.
    return system == nullptr ? nullptr : system->find(name);
}

}  // namespace ost
