#include "startup_table.h"

#include <string>

#include "ostrelx/scene/render_names.h"
#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/locks.h"
#include "ostrelx/utility/name_constants.h"

namespace {

std::vector<std::string_view> engine_names() {
    auto texts = ost::names::engine_name_texts();
    return {texts.begin(), texts.end()};
}

// The reference-count table and its lock, made by taking and giving back a count.
void build_ref_count_table() { ost::release_ref_count(ost::new_ref_count()); }

// The plug-in has no debug output: each stream's name is built and dropped.
void build_and_drop_debug_stream_names() {
    for (std::size_t i = 0; i < ost::debug_channel_count; ++i)
        [[maybe_unused]] std::string name(ost::debug_channel_name(static_cast<ost::DebugChannel>(i)));
}

}  // namespace

std::span<const ost::StartupStep> meshwright_startup_table() {
    // The Lua class bindings keep their method tables in the code, and no state is ever
    // made in the plug-in: no binding has anything to empty or register here.
    static const std::vector<ost::StartupStep> steps{
        {"texture channel names of the material header block",
         {"diffuse_texture", "diffuse_texture_2", "self_illumination_texture", "opacity_texture",
          "bump_normal_texture", "distorsion_texture", "reflection_texture", "ambient_texture", "specular_texture",
          "glossiness_texture", "specular_level_texture", "filter_color_texture", "refraction_texture",
          "displacement_texture"},
         {}},
        {"engine-wide names", engine_names(), [] { ost::names::engine(); }},
        {"XML macro names", {"#text", "xdefine", "value", "expression", "href", "parse"}, [] { ost::names::xml(); }},
        {"animation key names", {"v", "t", "key", "cycle"}, {}},
        {"format name", {"format"}, {}},
        {"power source names", {"POWERSRC_AC", "POWERSRC_BATTERY", "POWERSRC_UNKNOWN"}, {}},
        {"value type names", {"bool", "boolean", "float", "number", "int", "integer", "string"}, {}},
        {"reference-count table", {}, build_ref_count_table},
        {"debug stream names", {}, build_and_drop_debug_stream_names},
        {"timer names", {"game", "pausable", "game_animation", "physics"}, {}},
        {"camera projection names", {"perspective", "orthographic"}, {}},
        {"shader parameter and render template names", {}, [] { ost::material_names(); }},
        {"render system names", {}, [] { ost::render_definition_names(); }},
        {"texture metadata names",
         {"texture", "metadata", "property", "database", "name", "type", "values", "resolution_order",
          "declare_property", "uses_properties"},
         {}},
        {"line object and model names", {"LineObject", "LineObject3D", "size_x", "size_y", "MODEL_WITHOUT_NAME"}, {}},
        {"filter configuration names", {"param", "name", "value"}, {}},
    };
    return steps;
}

void run_meshwright_startup() {
    static const bool done = (ost::run_startup_table(meshwright_startup_table()), true);
    (void)done;
}

namespace {
// Runs when the host loads the library, ahead of the other units' initializers.
__attribute__((init_priority(110))) const struct StartupAtLoad {
    StartupAtLoad() { run_meshwright_startup(); }
} startup_at_load;
}  // namespace
