#pragma once

#include <cstdint>

#include "exporter_plugin.h"
#include "ostrelx/hostsdk/ui.h"

// The export's dialogs are created with the exporter object as their parameter and
// keep it in their window's user data.
inline std::intptr_t as_dialog_parameter(OstrelExporterPlugIn& exporter) {
    return reinterpret_cast<std::intptr_t>(&exporter);
}

inline OstrelExporterPlugIn& exporter_of(hostsdk::Window dialog) {
    return *reinterpret_cast<OstrelExporterPlugIn*>(hostsdk::ui::user_data(dialog));
}
