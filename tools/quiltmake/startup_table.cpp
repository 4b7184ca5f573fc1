/*
 * Lists the steps the atlas program runs at startup. Each step has a description, the names it
 * contributes, and an optional action that builds a process-wide object. The steps are kept in one
 * static table that is handed to ost::run_startup_table. run_quiltmake_startup guards that call
 * with a function-local static, and a prioritized static object calls it during static
 * initialization. The table therefore runs once, whether the constructor or a later caller reaches
 * it first.
 */
#include "startup_table.h"

#include "ostrelx/debug_output/debug_stream.h"
#include "ostrelx/lua/weak_pointer_table.h"
#include "ostrelx/utility/locks.h"
#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/xml_diagnostics.h"

namespace {

// engine_name_texts returns a range; copying its elements into a vector gives the step's name list
// the type it takes.
std::vector<std::string_view> engine_names() {
    auto texts = ost::names::engine_name_texts();
    return {texts.begin(), texts.end()};
}

// The channels engine code writes its warnings and errors to ("WRN", "ERR" and the
// others). Made once and kept until exit: without them every such line is dropped.
void create_debug_channels() {
    // A function-local static is built on the first call and destroyed at exit, so calling this
    // again creates no second set of channels.
    static ost::DebugChannels channels;
    (void)channels;
}

}  // namespace

// The vector is built on the first call and lives until exit, so the returned span stays valid and
// callers may keep it.
std::span<const ost::StartupStep> quiltmake_startup_table() {
    // The Lua class bindings keep their method tables in the code: there is nothing to
    // empty before a class is registered on the program's state.
    static const std::vector<ost::StartupStep> steps{
        {"engine-wide names", engine_names(), [] { ost::names::engine(); }},
        {"XML macro names", {"#text", "xdefine", "value", "expression", "href", "parse"}, [] { ost::names::xml(); }},
        {"list of XML files being parsed", {}, [] { ost::parsing_files(); }},
        {"timer names", {"game", "pausable", "game_animation"}, {}},
        {"animation key names", {"v", "t", "key", "cycle"}, {}},
        {"format name", {"format"}, {}},
        {"texture channel names of the material header block",
         {"diffuse_texture", "diffuse_texture_2", "self_illumination_texture", "opacity_texture",
          "bump_normal_texture", "distorsion_texture", "reflection_texture", "ambient_texture", "specular_texture",
          "glossiness_texture", "specular_level_texture", "filter_color_texture", "refraction_texture",
          "displacement_texture"},
         {}},
        {"debug channels", {}, create_debug_channels},
        {"weak-pointer table", {}, [] { ost::LuaWeakPointerTable::instance(); }},
        {"value type names", {"bool", "boolean", "float", "number", "int", "integer", "string"}, {}},
        {"reference-count table", {}, [] { ost::release_ref_count(ost::new_ref_count()); }},
        {"camera projection names", {"perspective", "orthographic"}, {}},
        {"shader parameter and render template names",
         {"time", "delta_time", "EnvironmentalReflectionBump", "DiffuseBump", "EMBMDistortedSelfIllumination",
          "DiffuseSelfIllumination", "DiffuseEnvironmentalReflection", "Diffuse", "Reflection", "Gouraud"},
         {}},
        {"render system names",
         {"White", "Gouraud", "GouraudDiffuse", "GouraudDiffuseClamp", "SelfIllumination",
          "GouraudDiffuseSelfIllumination", "GouraudTextureBlend", "Reflection", "GouraudDiffuseReflection",
          "PerPixelDiffuse1", "PerPixelCubicReflection", "SelfIlluminationEMBMDistorted", "default",
          "ostrel_render_system", "render_templates", "render_methods", "template", "technique", "method",
          "lod_distance", "required_settings", "required_caps", "sort_value", "bind_shader_parameters"},
         {}},
        {"line object and model names", {"LineObject", "LineObject3D", "size_x", "size_y", "MODEL_WITHOUT_NAME"}, {}},
        {"text object class name", {"Text"}, {}},
    };
    // Every call returns a view of the same vector; the steps are never rebuilt.
    return steps;
}

void run_quiltmake_startup() {
    // The comma expression runs the table and then initializes done to true. Static local
    // initialization happens once, even with concurrent callers, so any later call skips the
    // table.
    static const bool done = (ost::run_startup_table(quiltmake_startup_table()), true);
    (void)done;
}

namespace {
// Runs before main, ahead of the other units' initializers.
__attribute__((init_priority(110))) const struct StartupBeforeMain {
    // Since run_quiltmake_startup does nothing after its first call, a later explicit call from
    // main is harmless.
    StartupBeforeMain() { run_quiltmake_startup(); }
} startup_before_main;
}  // namespace
