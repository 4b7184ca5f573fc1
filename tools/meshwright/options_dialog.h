#pragma once

#include <cstdint>

#include "ostrelx/hostsdk/ui.h"

class OstrelExporterPlugIn;

// The modal dialog shown before every export: the export scope and the rounding
// options of the exporter's settings. Export writes every control back into the
// settings; Cancel leaves them as they were.
namespace options_dialog {

inline constexpr int template_id = 104;

// Control identifiers.
enum : int {
    export_button = 1001,
    cancel_button = 1003,
    all_objects = 1004,
    selected_objects = 1005,
    unselected_objects = 1006,
    debug_output = 1008,
    debug_file = 1009,
    hidden_objects = 1011,
    unlit_lights = 1012,
    generate_ostrel = 1013,
    tool_path = 1015,
    debug_file_label = 1017,
    tool_path_label = 1018,
    snap = 1025,
    snap_unit = 1026,
    snap_unit_name = 1027,
    bounds_inc = 1028,
    bounds_amount = 1029,
    bounds_unit_name = 1030,
    email = 1031,
    email_label = 1033,
    scene_type = 1034,
};

const hostsdk::ui::DialogTemplate& dialog_template();

// The dialog procedure; the creation parameter is the exporter object.
std::intptr_t procedure(hostsdk::Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

// Runs the dialog for the exporter's settings: 1 for Export, 0 for Cancel.
std::intptr_t run(OstrelExporterPlugIn& exporter, hostsdk::Window owner);

// The name of the host's master unit type, as the two unit labels show it.
const char* unit_name(int type);

}  // namespace options_dialog
