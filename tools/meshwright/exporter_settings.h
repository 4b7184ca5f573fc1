#pragma once

#include <string>
#include <string_view>

// The exporter's options, kept as texts in the host's settings store under
// "SOFTWARE\Qelvin\meshwright8". A value missing there is read from the older key
// "SOFTWARE\Qelvin\meshwright", but only while the newer key exists at all.
struct ExporterSettings {
    // Loads every option.
    ExporterSettings();

    void load();
    void save() const;

    bool only_selected = false;
    bool only_unselected = false;
    bool export_hidden = true;
    bool export_unlit_lights = true;
    bool debug_output = false;
    std::string debug_output_filename;
    bool export_ostrel = true;
    std::string brinetoostrel_tool_path;
    bool snap_to_unit = false;
    double snap_to_unit_unit = 0.01;
    bool absolute_bounds_inc = false;
    double absolute_bounds_inc_val = 0.5;
    std::string email;
    std::string scene_type;
};

inline constexpr const char* settings_key = "SOFTWARE\\Qelvin\\meshwright8";
inline constexpr const char* fallback_settings_key = "SOFTWARE\\Qelvin\\meshwright";

std::string read_setting(std::string_view name, std::string_view default_text);
void write_setting(std::string_view name, std::string_view text);
// True only for the exact text "true".
bool read_bool_setting(std::string_view name, bool default_value);
void write_bool_setting(std::string_view name, bool value);
