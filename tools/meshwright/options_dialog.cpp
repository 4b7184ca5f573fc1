/*
 * Runs the modal options dialog from a constant control table. On creation the procedure stores
 * the creation parameter as the window's user data, then fills every control from the exporter's
 * settings, applies the enabling rules and hides the options not offered. The user data must be
 * set first, since fill_controls reaches the settings through exporter_of. After each command the
 * rules are applied again, so the enabled states follow the check boxes. Export copies every
 * control back into the settings before closing with 1; Cancel closes with 0 and writes nothing.
 */
#include "options_dialog.h"

#include <array>
#include <cstdlib>
#include <string>

#include "dialog_exporter.h"
#include "ostrelx/exporter/scene_values.h"

namespace options_dialog {

namespace {

namespace ui = hostsdk::ui;
using hostsdk::Window;
using ui::ControlKind;
using ui::IDC_STATIC;

// Entries with IDC_STATIC are group boxes and labels the code never addresses; every other
// identifier is read, written, enabled or hidden below.
constexpr std::array controls{
    ui::ControlTemplate{export_button, ControlKind::default_push_button, "Export"},
    ui::ControlTemplate{cancel_button, ControlKind::push_button, "Cancel"},
    ui::ControlTemplate{IDC_STATIC, ControlKind::group_box, "Export"},
    ui::ControlTemplate{all_objects, ControlKind::radio_button, "All objects"},
    ui::ControlTemplate{selected_objects, ControlKind::radio_button, "Selected objects"},
    ui::ControlTemplate{unselected_objects, ControlKind::radio_button, "Unselected objects"},
    ui::ControlTemplate{hidden_objects, ControlKind::check_box, "Hidden objects"},
    ui::ControlTemplate{unlit_lights, ControlKind::check_box, "Unlit lights"},
    ui::ControlTemplate{IDC_STATIC, ControlKind::group_box, "Exporter Options"},
    ui::ControlTemplate{snap, ControlKind::check_box, "Snap to unit"},
    ui::ControlTemplate{IDC_STATIC, ControlKind::static_text, "Unit:"},
    ui::ControlTemplate{snap_unit, ControlKind::edit, ""},
    ui::ControlTemplate{snap_unit_name, ControlKind::static_text, "unit"},
    ui::ControlTemplate{bounds_inc, ControlKind::check_box, "Absolute bounds increase"},
    ui::ControlTemplate{IDC_STATIC, ControlKind::static_text, "Amount:"},
    ui::ControlTemplate{bounds_amount, ControlKind::edit, ""},
    ui::ControlTemplate{bounds_unit_name, ControlKind::static_text, "unit"},
    ui::ControlTemplate{debug_output, ControlKind::check_box, "Debug output"},
    ui::ControlTemplate{debug_file_label, ControlKind::static_text, "To file:"},
    ui::ControlTemplate{debug_file, ControlKind::edit, ""},
    ui::ControlTemplate{generate_ostrel, ControlKind::check_box, "Generate ostrel"},
    ui::ControlTemplate{tool_path_label, ControlKind::static_text, "Path to brinetoostrel tool:"},
    ui::ControlTemplate{tool_path, ControlKind::edit, ""},
    ui::ControlTemplate{email_label, ControlKind::static_text, "Your e-mail address:"},
    ui::ControlTemplate{email, ControlKind::edit, ""},
    ui::ControlTemplate{IDC_STATIC, ControlKind::static_text, "Scene type:"},
    ui::ControlTemplate{scene_type, ControlKind::combo_box, ""},
};

// Options the user does not choose here: they exist, are filled and read back, but
// stay out of sight.
constexpr std::array hidden_controls{email_label,     email,           debug_output, debug_file_label, debug_file,
                                     generate_ostrel, tool_path_label, tool_path,    scene_type};

// A control only enables or disables its neighbours; their check state and text
// stay as they are, so switching back restores what the user had.
void apply_enabling_rules(Window w) {
    const bool debug = ui::is_checked(w, debug_output);
    ui::enable_control(w, debug_file, debug);
    ui::enable_control(w, debug_file_label, debug);
    const bool generate = ui::is_checked(w, generate_ostrel);
    ui::enable_control(w, tool_path, generate);
    ui::enable_control(w, tool_path_label, generate);
    // The snap check gates its unit field and the bounds check box. The bounds amount needs both:
    // snap checked with bounds unchecked leaves the amount disabled while its check box stays
    // enabled.
    const bool snapping = ui::is_checked(w, snap);
    ui::enable_control(w, snap_unit, snapping);
    ui::enable_control(w, bounds_inc, snapping);
    ui::enable_control(w, bounds_amount, snapping && ui::is_checked(w, bounds_inc));
}

void fill_controls(Window w, const ExporterSettings& settings) {
    int unit_type = 0;
    float unit_scale = 0.0f;
    hostsdk::GetMasterUnitInfo(&unit_type, &unit_scale);
    // Both unit labels show the same host master unit; a type outside unit_name's table shows
    // "(unknown unit)".
    ui::set_text(w, snap_unit_name, unit_name(unit_type));
    ui::set_text(w, bounds_unit_name, unit_name(unit_type));
    // Settings that name both scopes show both buttons checked.
    ui::set_check(w, all_objects, !settings.only_selected && !settings.only_unselected);
    ui::set_check(w, selected_objects, settings.only_selected);
    ui::set_check(w, unselected_objects, settings.only_unselected);
    ui::set_check(w, hidden_objects, settings.export_hidden);
    ui::set_check(w, unlit_lights, settings.export_unlit_lights);
    ui::set_check(w, debug_output, settings.debug_output);
    ui::set_check(w, generate_ostrel, settings.export_ostrel);
    ui::set_check(w, snap, settings.snap_to_unit);
    ui::set_check(w, bounds_inc, settings.absolute_bounds_inc);
    ui::set_text(w, debug_file, settings.debug_output_filename);
    ui::set_text(w, tool_path, settings.brinetoostrel_tool_path);
    ui::set_text(w, email, settings.email);
    // The numbers travel as text: written here with st::to_string and parsed back with atof in
    // read_controls.
    ui::set_text(w, snap_unit, st::to_string(settings.snap_to_unit_unit));
    ui::set_text(w, bounds_amount, st::to_string(settings.absolute_bounds_inc_val));
    // The scene type list is never filled, so the setting reads back empty.
}

// Texts are read through a buffer of 2048 bytes, its terminating zero included.
std::string control_text(Window w, int id) { return ui::text(w, id).substr(0, 2047); }

// atof reads the longest leading number and ignores the rest, so "2.5m" gives 2.5 and "abc" or an
// empty field gives 0.0.
double control_number(Window w, int id) { return std::atof(control_text(w, id).c_str()); }

void read_controls(Window w, ExporterSettings& settings) {
    // all_objects is not read: the scope comes from these two flags alone, with both false meaning
    // all objects.
    settings.only_selected = ui::is_checked(w, selected_objects);
    settings.only_unselected = ui::is_checked(w, unselected_objects);
    settings.export_hidden = ui::is_checked(w, hidden_objects);
    settings.export_unlit_lights = ui::is_checked(w, unlit_lights);
    settings.debug_output = ui::is_checked(w, debug_output);
    settings.export_ostrel = ui::is_checked(w, generate_ostrel);
    settings.snap_to_unit = ui::is_checked(w, snap);
    settings.absolute_bounds_inc = ui::is_checked(w, bounds_inc);
    // The hidden fields come back as fill_controls wrote them, cut to 2047 characters, since the
    // user cannot edit them.
    settings.debug_output_filename = control_text(w, debug_file);
    settings.brinetoostrel_tool_path = control_text(w, tool_path);
    settings.email = control_text(w, email);
    settings.scene_type = control_text(w, scene_type);
    settings.snap_to_unit_unit = control_number(w, snap_unit);
    settings.absolute_bounds_inc_val = control_number(w, bounds_amount);
}

}  // namespace

const hostsdk::ui::DialogTemplate& dialog_template() {
    // Built on the first call; every later call returns the same object.
    static const ui::DialogTemplate dialog{template_id, "Brine / Ostrel Export", controls};
    return dialog;
}

const char* unit_name(int type) {
    // Indexed by the host's unit type: 5 gives "m", while -1 or 7 fall outside and give "(unknown
    // unit)".
    static constexpr std::array names{"inches", "feet", "miles", "mm", "cm", "m", "km"};
    return type >= 0 && type < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(type)]
                                                              : "(unknown unit)";
}

std::intptr_t procedure(Window w, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (message == ui::WM_INITDIALOG) {
        ui::set_user_data(w, lparam);
        fill_controls(w, exporter_of(w).settings());
        apply_enabling_rules(w);
        // Hidden only after being filled, so they still carry the settings' values for
        // read_controls.
        for (int id : hidden_controls) ui::show_control(w, id, false);
        return 1;
    }
    // Returning 0 leaves every other message to the default dialog handling.
    if (message != ui::WM_COMMAND) return 0;
    // Only the two buttons end the dialog: Enter, Escape and the close box (commands
    // 1 and 2) leave it open.
    const int id = static_cast<int>(wparam & 0xFFFF);
    if (id == export_button) {
        read_controls(w, exporter_of(w).settings());
        ui::end_dialog(w, 1);
    } else if (id == cancel_button) {
        ui::end_dialog(w, 0);
    }
    // Also runs for check box clicks, so toggling snap or bounds updates the dependent controls at
    // once.
    apply_enabling_rules(w);
    return 1;
}

std::intptr_t run(OstrelExporterPlugIn& exporter, Window owner) {
    // The result is the value given to end_dialog: 1 for Export, 0 for Cancel.
    return ui::dialog_box(dialog_template(), owner, procedure, as_dialog_parameter(exporter));
}

}  // namespace options_dialog
