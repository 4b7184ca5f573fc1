#include "progress_dialog.h"

#include <array>
#include <cmath>
#include <sstream>
#include <string>

#include "dialog_exporter.h"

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

const std::string dashes = std::string(65, '-') + "\r\n";

// What the dialog wrote last. A value equal to it is not written again. Each new
// dialog starts with nothing shown, so it shows the export it belongs to and not a
// remainder of the one before.
struct LastShown {
    std::string stage;
    std::string operation;
    float progress = 0.0f;
    std::string summary;
};
LastShown last_shown;

std::string messages_text(const std::string& messages, const char* none, const char* heading) {
    return messages.empty() ? std::string(none) + "\n" : std::string(heading) + "\n" + messages + "\n";
}

std::string summary_text(OstrelExporterPlugIn& exporter) {
    const std::string errors = exporter.errors().str();
    std::string text = messages_text(exporter.warnings().str(), "No warnings", "Warnings:");
    text += dashes;
    text += messages_text(errors, "No errors", "Errors:");
    text += dashes;
    text += exporter.info().str();
    if (exporter.is_done()) {
        const char* headline = errors.empty() ? "Export Done!" : "EXPORT ABORTED! Correct errors and retry export.";
        text = std::string(headline) + "\n" + dashes + "\n" + text;
    }
    return text;
}

// The edit box wants Windows line ends; a carriage return already there stays.
std::string with_crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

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
    // Compared by content: a new summary can have the length of the old one, and
    // must still be shown.
    std::string text = with_crlf(summary_text(exporter));
    if (text != last_shown.summary) ui::set_text(w, summary, text);
    last_shown = LastShown{exporter.stage_text(), exporter.operation_text(), exporter.progress(), std::move(text)};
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
