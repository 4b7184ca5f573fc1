/*
 * Keeps each exporter option as text in the host's settings store: bools as "true" or "false" and
 * doubles as decimal text parsed back with atof. ExporterSettings loads every option when it is
 * constructed, falling back to defaults; save writes every option back, always under the newer
 * key.
 */
#include "exporter_settings.h"

#include <cstdlib>

#include "ostrelx/exporter/scene_values.h"
#include "ostrelx/hostsdk/settings_store.h"

namespace store = hostsdk::settings_store;

// If the newer key is missing, the default is returned without consulting the older key. Otherwise
// the newer key is tried first, then the older one, then the default.
std::string read_setting(std::string_view name, std::string_view default_text) {
    if (!store::key_exists(settings_key)) return std::string(default_text);
    if (auto text = store::query_value(settings_key, name)) return *text;
    if (auto text = store::query_value(fallback_settings_key, name)) return *text;
    return std::string(default_text);
}

void write_setting(std::string_view name, std::string_view text) {
    // A failed write is not reported: the options are then simply not remembered.
    store::set_value(settings_key, name, text);
}

// Any other stored text, such as "True" or "1", reads as false.
bool read_bool_setting(std::string_view name, bool default_value) {
    return read_setting(name, default_value ? "true" : "false") == "true";
}

void write_bool_setting(std::string_view name, bool value) { write_setting(name, value ? "true" : "false"); }

namespace {

// Text that atof cannot parse, such as "abc", gives 0.0.
double read_double_setting(std::string_view name, std::string_view default_text) {
    return std::atof(read_setting(name, default_text).c_str());
}

}  // namespace

// Every new exporter therefore starts from the stored values.
ExporterSettings::ExporterSettings() { load(); }

void ExporterSettings::load() {
    only_selected = read_bool_setting("only_selected", false);
    only_unselected = read_bool_setting("only_unselected", false);
    export_hidden = read_bool_setting("export_hidden", true);
    export_unlit_lights = read_bool_setting("export_unlit_lights", true);
    debug_output = read_bool_setting("debug_output", false);
    debug_output_filename = read_setting("debug_output_filename", "c:\\meshwright_debug.txt");
    export_ostrel = read_bool_setting("export_ostrel", true);
    brinetoostrel_tool_path = read_setting("brinetoostrel_tool_path", "c:\\brinetoostrel.exe");
    snap_to_unit = read_bool_setting("snap_to_unit", false);
    snap_to_unit_unit = read_double_setting("snap_to_unit_unit", "0.01");
    absolute_bounds_inc = read_bool_setting("absolute_bounds_inc", false);
    absolute_bounds_inc_val = read_double_setting("absolute_bounds_inc_val", "0.5");
    email = read_setting("email", "exporter@qelvin.com");
    scene_type = read_setting("scene_type", "");
}

// All values go to the newer key only, so after one save the older key is read only for a name
// missing under the newer one.
void ExporterSettings::save() const {
    write_bool_setting("only_selected", only_selected);
    write_bool_setting("only_unselected", only_unselected);
    write_bool_setting("export_hidden", export_hidden);
    write_bool_setting("export_unlit_lights", export_unlit_lights);
    write_bool_setting("debug_output", debug_output);
    write_setting("debug_output_filename", debug_output_filename);
    write_bool_setting("export_ostrel", export_ostrel);
    write_setting("brinetoostrel_tool_path", brinetoostrel_tool_path);
    write_bool_setting("snap_to_unit", snap_to_unit);
    write_setting("snap_to_unit_unit", st::to_string(snap_to_unit_unit));
    write_bool_setting("absolute_bounds_inc", absolute_bounds_inc);
    write_setting("absolute_bounds_inc_val", st::to_string(absolute_bounds_inc_val));
    write_setting("email", email);
    write_setting("scene_type", scene_type);
}
