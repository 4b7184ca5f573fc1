#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/utility/symbol_table.h"

// Render templates found by name in the process-wide render system, and the names the
// scene model picks them by. The render system belongs to the renderer: the tools never
// make one, so every lookup in them finds nothing.
namespace ost {

// The names the custom shader parameter sources and the materials compare against,
// interned in this order on first use.
struct MaterialNames {
    Symbol time;
    Symbol delta_time;
    Symbol environmental_reflection_bump;
    Symbol diffuse_bump;
    Symbol embm_distorted_self_illumination;
    Symbol diffuse_self_illumination;
    Symbol diffuse_environmental_reflection;
    Symbol reflection;
    // Engine-wide names: the diffuse-only template and the final fallback.
    Symbol diffuse;
    Symbol gouraud;
    // The shading model a rasterizer reports; not the template "Gouraud".
    Symbol gouraud_shading;
};

const MaterialNames& material_names();

// The vocabulary of a render system definition, interned in the renderer's order.
// Nothing in the tools reads a definition; the names are kept so that their ids are
// issued as the renderer issues them.
std::span<const Symbol> render_definition_names();

// The render system definition the engine carries as text: ten methods, each a
// shader and the steps that feed it, one a line, and the fourteen templates that
// materials, models and the debug line buffer name, each drawn by its technique
// "default" as a list of methods. Nothing in the tools reads it.
std::string_view default_render_system_definition();

// What the renderer draws with; its content is the renderer's.
struct RenderTemplate {
    Symbol name;
};

class RenderSystem {
public:
    // Becomes the process-wide render system.
    RenderSystem();
    // Stops being the process-wide one, when it still is.
    ~RenderSystem();
    RenderSystem(const RenderSystem&) = delete;
    RenderSystem& operator=(const RenderSystem&) = delete;

    // The process-wide render system, or null.
    static RenderSystem* instance();

    // Appends a template and indexes it by its name.
    void add_template(Symbol name);
    // The template of that name, or null.
    const RenderTemplate* find(Symbol name) const;

    // Raised whenever the templates change, so models know to resolve again.
    std::uint32_t templates_version = 0;
    std::map<Symbol, std::uint32_t> template_index;
    std::vector<RenderTemplate> templates;
};

// The template of that name in the process-wide render system; null when there is no
// render system or no such template.
const RenderTemplate* find_template(Symbol name);

}  // namespace ost
