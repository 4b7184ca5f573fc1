/*
 * Builds the export's two dialogs: a modal options dialog that shows the saved ExporterSettings
 * and writes them back when Export is pressed, and a modeless progress dialog that redraws its
 * stage, operation, progress bar and a warnings/errors/info summary each time it receives WM_USER.
 * Both dialogs get the exporter's address as their creation parameter, store it in the window's
 * user data at WM_INITDIALOG, and reach the exporter through it for every later message. The
 * file-wide last_shown records what the progress dialog displayed last, so an update rewrites only
 * controls whose content changed; each new progress dialog resets it at its init.
 */
#include <array>
#include <cstdlib>

#include "exporter_plugin.h"
#include "ostrelx/exporter/scene_values.h"
#include "ostrelx/hostsdk/ui.h"

namespace ui = hostsdk::ui;
using ui::ControlKind;

namespace dialogs {

namespace {

// Options dialog controls.
enum : int {
    export_button = 1001, cancel_button = 1003, all_objects = 1004, selected_objects = 1005,
    unselected_objects = 1006, debug_output = 1008, debug_file = 1009, hidden_objects = 1011, unlit_lights = 1012,
    generate_ostrel = 1013, tool_path = 1015, debug_file_label = 1017, tool_path_label = 1018, snap = 1025,
    snap_unit = 1026, snap_unit_name = 1027, bounds_inc = 1028, bounds_amount = 1029, bounds_unit_name = 1030,
    email = 1031, email_label = 1033, scene_type = 1034,
};

constexpr std::array options_controls{
    ui::ControlTemplate{export_button, ControlKind::default_push_button, "Export"},
    ui::ControlTemplate{cancel_button, ControlKind::push_button, "Cancel"},
    ui::ControlTemplate{all_objects, ControlKind::radio_button, "All objects"},
    ui::ControlTemplate{selected_objects, ControlKind::radio_button, "Selected objects"},
    ui::ControlTemplate{unselected_objects, ControlKind::radio_button, "Unselected objects"},
    ui::ControlTemplate{hidden_objects, ControlKind::check_box, "Hidden objects"},
    ui::ControlTemplate{unlit_lights, ControlKind::check_box, "Unlit lights"},
    ui::ControlTemplate{snap, ControlKind::check_box, "Snap to unit"},
    ui::ControlTemplate{snap_unit, ControlKind::edit, ""},
    ui::ControlTemplate{snap_unit_name, ControlKind::static_text, "unit"},
    ui::ControlTemplate{bounds_inc, ControlKind::check_box, "Absolute bounds increase"},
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
    ui::ControlTemplate{scene_type, ControlKind::combo_box, ""},
};

// Maps the host's master unit type, used as an index into the table: type 3 gives "mm", while a
// negative type or 7 and above gives "(unknown unit)" instead of reading past the array.
const char* unit_name(int type) {
    static constexpr std::array names{"inches", "feet", "miles", "mm", "cm", "m", "km"};
    return type >= 0 && type < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(type)]
                                                              : "(unknown unit)";
}

// Only meaningful once WM_INITDIALOG has stored the exporter's address in the window's user data.
OstrelExporterPlugIn& exporter_of(hostsdk::Window window) {
    return *reinterpret_cast<OstrelExporterPlugIn*>(ui::user_data(window));
}

// Runs after init and after every command, so control states follow each click. The bounds amount
// needs both Snap and the bounds increase checked, so unchecking Snap greys it even while its own
// box stays checked.
void apply_enabling_rules(hostsdk::Window w) {
    const bool debug = ui::is_checked(w, debug_output);
    ui::enable_control(w, debug_file, debug);
    ui::enable_control(w, debug_file_label, debug);
    const bool generate = ui::is_checked(w, generate_ostrel);
    ui::enable_control(w, tool_path, generate);
    ui::enable_control(w, tool_path_label, generate);
    const bool snapping = ui::is_checked(w, snap);
    ui::enable_control(w, snap_unit, snapping);
    ui::enable_control(w, bounds_inc, snapping);
    ui::enable_control(w, bounds_amount, snapping && ui::is_checked(w, bounds_inc));
}

// The two unit labels come from the host's master unit, not from the settings. All objects is
// checked only when neither selection filter is set, so exactly one of the three radio buttons
// starts checked.
void fill_options(hostsdk::Window w, const ExporterSettings& settings) {
    int type = 0;
    float scale = 0.0f;
    hostsdk::GetMasterUnitInfo(&type, &scale);
    ui::set_text(w, snap_unit_name, unit_name(type));
    ui::set_text(w, bounds_unit_name, unit_name(type));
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
    ui::set_text(w, snap_unit, st::to_string(settings.snap_to_unit_unit));
    ui::set_text(w, bounds_amount, st::to_string(settings.absolute_bounds_inc_val));
}

// Texts are read through a buffer of 2048 bytes.
std::string control_text(hostsdk::Window w, int id) { return ui::text(w, id).substr(0, 2047); }

// The All objects button is not read: both filters false already means all objects. The hidden
// controls are read too, so their values pass through unchanged. A unit or amount text that is not
// a number gives 0.0 through atof.
void read_options(hostsdk::Window w, ExporterSettings& settings) {
    settings.only_selected = ui::is_checked(w, selected_objects);
    settings.only_unselected = ui::is_checked(w, unselected_objects);
    settings.export_hidden = ui::is_checked(w, hidden_objects);
    settings.export_unlit_lights = ui::is_checked(w, unlit_lights);
    settings.debug_output = ui::is_checked(w, debug_output);
    settings.export_ostrel = ui::is_checked(w, generate_ostrel);
    settings.snap_to_unit = ui::is_checked(w, snap);
    settings.absolute_bounds_inc = ui::is_checked(w, bounds_inc);
    settings.debug_output_filename = control_text(w, debug_file);
    settings.brinetoostrel_tool_path = control_text(w, tool_path);
    settings.email = control_text(w, email);
    settings.scene_type = control_text(w, scene_type);
    settings.snap_to_unit_unit = std::atof(control_text(w, snap_unit).c_str());
    settings.absolute_bounds_inc_val = std::atof(control_text(w, bounds_amount).c_str());
}

// The user data is stored before fill_options, because fill_options reaches the settings through
// exporter_of. The listed controls are filled and then hidden, so they keep their loaded values
// without being shown.
std::intptr_t options_proc(hostsdk::Window w, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (message == ui::WM_INITDIALOG) {
        ui::set_user_data(w, lparam);
        fill_options(w, exporter_of(w).settings());
        apply_enabling_rules(w);
        for (int id : {email_label, email, debug_output, debug_file_label, debug_file, generate_ostrel,
                       tool_path_label, tool_path, scene_type})
            ui::show_control(w, id, false);
        return 1;
    }
    if (message != ui::WM_COMMAND) return 0;
    // The low 16 bits of wparam carry the id of the control that sent the command.
    const int id = static_cast<int>(wparam & 0xFFFF);
    // Export copies the controls into the exporter's settings before closing with 1; Cancel closes
    // with 0 and leaves the settings as loaded.
    if (id == export_button) {
        read_options(w, exporter_of(w).settings());
        ui::end_dialog(w, 1);
    } else if (id == cancel_button) {
        ui::end_dialog(w, 0);
    }
    // Also runs after end_dialog, on a window that is closing.
    apply_enabling_rules(w);
    return 1;
}

// Progress dialog controls.
enum : int { summary = 1021, stage = 1023, operation = 1024, progress_bar = 1019, done_button = 1022,
             cancel_export = 1003 };

constexpr std::array progress_controls{
    ui::ControlTemplate{summary, ControlKind::edit, ""},
    ui::ControlTemplate{stage, ControlKind::static_text, "Current stage (traversing nodes, etc)"},
    ui::ControlTemplate{operation, ControlKind::static_text, "Current atomic operation (traversing node x)"},
    ui::ControlTemplate{progress_bar, ControlKind::progress_bar, ""},
    ui::ControlTemplate{done_button, ControlKind::default_push_button, "Done"},
    ui::ControlTemplate{cancel_export, ControlKind::push_button, "Cancel Export"},
};

// Separator line of 65 dashes ending in CR LF.
const std::string dashes = std::string(65, '-') + "\r\n";

// What the progress dialog showed last; a new dialog starts afresh.
struct LastShown {
    std::string stage;
    std::string operation;
    float progress = 0.0f;
    std::string summary;
};
// One record for the whole file, shared by whichever progress dialog is open.
LastShown last_shown;

std::string whole_text(std::stringstream& stream) { return stream.str(); }

// With no warnings and errors "E", the text is "No warnings", dashes, "Errors:" and "E", dashes,
// then the info text. Once done, a headline is put in front; it depends only on whether the errors
// stream is empty, not on what the driver returned.
std::string summary_text(OstrelExporterPlugIn& exporter) {
    const std::string warnings = whole_text(exporter.warnings());
    const std::string errors = whole_text(exporter.errors());
    std::string text = warnings.empty() ? "No warnings\n" : "Warnings:\n" + warnings + "\n";
    text += dashes;
    text += errors.empty() ? "No errors\n" : "Errors:\n" + errors + "\n";
    text += dashes;
    text += whole_text(exporter.info());
    if (exporter.is_done()) {
        const char* headline = errors.empty() ? "Export Done!" : "EXPORT ABORTED! Correct errors and retry export.";
        text = std::string(headline) + "\n" + dashes + "\n" + text;
    }
    return text;
}

// Puts a '\r' before every '\n': "a\nb" becomes "a\r\nb".
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Progress is scaled by 100, so 0.37 sets the bar to 37. Once the export is done, the bar is set
// to 100, Done becomes the only active button with focus, and Cancel Export is disabled.
void update_progress(hostsdk::Window w, OstrelExporterPlugIn& exporter) {
    if (exporter.stage_text() != last_shown.stage) ui::set_text(w, stage, exporter.stage_text());
    if (exporter.operation_text() != last_shown.operation) ui::set_text(w, operation, exporter.operation_text());
    if (exporter.progress() != last_shown.progress)
        ui::set_progress_position(w, progress_bar, static_cast<int>(exporter.progress() * 100.0));
    std::string text = summary_text(exporter);
    if (exporter.is_done()) {
        ui::set_progress_position(w, progress_bar, 100);
        ui::enable_control(w, done_button, true);
        ui::set_focus(w, done_button);
        ui::enable_control(w, cancel_export, false);
    }
    if (text.size() != last_shown.summary.size()) {
        text = with_crlf(text);
        ui::set_text(w, summary, text);
    }
    last_shown = LastShown{exporter.stage_text(), exporter.operation_text(), exporter.progress(), text};
}

// Done is disabled at init and enabled only when the export is done, so until then only Cancel
// Export can be pressed. Both buttons raise the host's cancel flag and hide the window; the hidden
// window ends run_export's wait loop.
std::intptr_t progress_proc(hostsdk::Window w, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    switch (message) {
    case ui::WM_INITDIALOG:
        ui::set_user_data(w, lparam);
        ui::enable_control(w, done_button, false);
        last_shown = LastShown{};
        return 1;
    case ui::WM_COMMAND: {
        const int id = static_cast<int>(wparam & 0xFFFF);
        if (id == cancel_export || id == done_button) {
            exporter_of(w).request_cancel();
            ui::show_window(w, false);
        }
        return 1;
    }
    case ui::WM_ERASEBKGND: return 1;
    // WM_USER is the update that pump_messages posts.
    case ui::WM_USER: update_progress(w, exporter_of(w)); return 1;
    default: return 0;
    }
}

}  // namespace

// Modal: returns what end_dialog was given, 1 for Export and 0 for Cancel.
std::intptr_t run_options(OstrelExporterPlugIn& exporter, hostsdk::Window owner) {
    static const ui::DialogTemplate options{options_template, "Brine / Ostrel Export", options_controls};
    return ui::dialog_box(options, owner, options_proc, reinterpret_cast<std::intptr_t>(&exporter));
}

// Modeless: the returned window lives until DoExport destroys it.
hostsdk::Window open_progress(OstrelExporterPlugIn& exporter, hostsdk::Window owner) {
    static const ui::DialogTemplate progress{progress_template, "Export", progress_controls};
    return ui::create_dialog(progress, owner, progress_proc, reinterpret_cast<std::intptr_t>(&exporter));
}

}  // namespace dialogs
