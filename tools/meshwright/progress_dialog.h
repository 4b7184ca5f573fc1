#pragma once

#include <cstdint>

#include "ostrelx/hostsdk/ui.h"

class OstrelExporterPlugIn;

// The modeless dialog that follows an export: its stage, operation and progress,
// and the summary of warnings, errors and metric information, which grows as the
// export writes them. Once the export has returned it is the summary window that
// the user closes with Done. It shows what it finds whenever the export pumps
// messages; it never changes the export's state except to ask the host to cancel.
namespace progress_dialog {

inline constexpr int template_id = 103;

// Control identifiers.
enum : int {
    cancel_export = 1003,
    progress_bar = 1019,
    summary = 1021,
    done_button = 1022,
    stage = 1023,
    operation = 1024,
};

const hostsdk::ui::DialogTemplate& dialog_template();

// The dialog procedure; the creation parameter is the exporter object.
std::intptr_t procedure(hostsdk::Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

// Creates the dialog, hidden, for the exporter; 0 when it cannot be made.
hostsdk::Window open(OstrelExporterPlugIn& exporter, hostsdk::Window owner);

// The bar position for a progress between 0 and 1: truncated toward zero and, as
// the bar itself does, kept within its range of 0 to 100.
int bar_position(float progress);

}  // namespace progress_dialog
