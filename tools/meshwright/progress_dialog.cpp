#include "progress_dialog.h"

#include <array>
#include <cmath>
#include <string>

#include "dialog_exporter.h"
#include "summary_box.h"

namespace progress_dialog {

namespace {

namespace ui = hostsdk::ui;
using hostsdk::Window;
using ui::ControlKind;
using ui::IDC_STATIC;

constexpr std::array controls{
    ui::ControlTemplate{IDC_STATIC, ControlKind::static_text, "Summary:"},
    ui::ControlTemplate{summary, ControlKind::edit, ""},
    ui::ControlTemplate{IDC_STATIC, ControlKind::static_text, "Stage"},
    ui::ControlTemplate{stage, ControlKind::static_text, "Current stage (traversing nodes, etc)"},
    ui::ControlTemplate{IDC_STATIC, ControlKind::static_text, "Operation:"},
    ui::ControlTemplate{operation, ControlKind::static_text, "Current atomic operation (traversing node x)"},
    ui::ControlTemplate{progress_bar, ControlKind::progress_bar, ""},
    ui::ControlTemplate{done_button, ControlKind::default_push_button, "Done"},
    ui::ControlTemplate{cancel_export, ControlKind::push_button, "Cancel Export"},
};

// What the dialog wrote last. A value equal to it is not written again. Each new
// dialog starts with nothing shown, so it shows the export it belongs to and not a
// remainder of the one before.
struct LastShown {
    std::string stage;
    std::string operation;
    float progress = 0.0f;
    SummaryBox summary;
};
LastShown last_shown;

void show_finished(Window w) {
    ui::set_progress_position(w, progress_bar, 100);
    ui::enable_control(w, done_button, true);
    ui::set_focus(w, done_button);
    ui::enable_control(w, cancel_export, false);
}

void update(Window w, OstrelExporterPlugIn& exporter) {
    if (exporter.stage_text() != last_shown.stage) ui::set_text(w, stage, exporter.stage_text());
    if (exporter.operation_text() != last_shown.operation) ui::set_text(w, operation, exporter.operation_text());
    if (exporter.progress() != last_shown.progress)
        ui::set_progress_position(w, progress_bar, bar_position(exporter.progress()));
    if (exporter.is_done()) show_finished(w);
    last_shown.summary.show(SummaryContent{exporter.warnings().view(), exporter.errors().view(),
                                           exporter.info().view(), exporter.is_done()});
    last_shown.stage = exporter.stage_text();
    last_shown.operation = exporter.operation_text();
    last_shown.progress = exporter.progress();
}

}  // namespace

const hostsdk::ui::DialogTemplate& dialog_template() {
    static const ui::DialogTemplate dialog{template_id, "Export", controls};
    return dialog;
}

int bar_position(float progress) {
    if (!(progress > 0.0f)) return 0;
    if (progress >= 1.0f) return 100;
    return static_cast<int>(static_cast<double>(progress) * 100.0);
}

std::intptr_t procedure(Window w, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    switch (message) {
    case ui::WM_INITDIALOG:
        ui::set_user_data(w, lparam);
        // Done waits for the end of the export.
        ui::enable_control(w, done_button, false);
        last_shown = LastShown{};
        last_shown.summary.start(w, summary);
        return 1;
    case ui::WM_COMMAND: {
        // Either button raises the host's cancel flag, which the export polls, and
        // hides the window, which ends the wait for the summary to be closed.
        const int id = static_cast<int>(wparam & 0xFFFF);
        if (id == cancel_export || id == done_button) {
            exporter_of(w).request_cancel();
            ui::show_window(w, false);
        }
        return 1;
    }
    case ui::WM_ERASEBKGND: return 1;
    case ui::WM_USER: update(w, exporter_of(w)); return 1;
    default: return 0;
    }
}

Window open(OstrelExporterPlugIn& exporter, Window owner) {
    return ui::create_dialog(dialog_template(), owner, procedure, as_dialog_parameter(exporter));
}

}  // namespace progress_dialog
