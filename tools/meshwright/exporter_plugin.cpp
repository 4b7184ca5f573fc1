/*
 * Carries out one export for each host DoExport call: it clears the previous run's state, runs the
 * options dialog, overrides some options and saves them, opens the progress dialog, runs the
 * Meshwright driver and then keeps dispatching messages until the user hides the summary. An
 * exception from the driver becomes a message box. Output file names are derived from the name the
 * host passed in.
 */
#include "exporter_plugin.h"

#include <exception>
#include <memory>
#include <new>

#include "meshwright.h"
#include "options_dialog.h"
#include "ostrelx/hostsdk/ui.h"
#include "ostrelx/utility/flavor.h"
#include "progress_dialog.h"

namespace ui = hostsdk::ui;

namespace {

constexpr std::string_view model_extension = ".ostrel";

// Compares case-insensitively against the lowercase extension, so "car.OSTREL" matches.
bool ends_with_model_extension(const std::string& name) {
    if (name.size() < model_extension.size()) return false;
    const auto tail = name.substr(name.size() - model_extension.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != model_extension[i]) return false;
    return true;
}

// "car.OSTREL" gives "car"; "car.obj" stays whole, giving model "car.obj.ostrel" and intermediate
// "car.obj.brine".
std::string stem_of(const std::string& chosen) {
    // Only the extension the host appended is cut: cutting seven characters of any
    // other name would send the model to another file.
    return ends_with_model_extension(chosen) ? chosen.substr(0, chosen.size() - model_extension.size()) : chosen;
}

}  // namespace

std::string model_file_name(const std::string& chosen) { return stem_of(chosen) + std::string(model_extension); }

std::string intermediate_file_name(const std::string& chosen) { return stem_of(chosen) + ".brine"; }

void OstrelExporterPlugIn::ShowAbout(hostsdk::Window parent) {
    ui::message_box(parent, "Ostrel Export Plugin", "About...", ui::Buttons::ok);
}

void OstrelExporterPlugIn::request_cancel() {
    if (host_) host_->SetCancel(true);
}

// The update is posted before dispatching, so the queue drain that follows delivers it to
// progress_proc.
void OstrelExporterPlugIn::pump_messages(bool update) {
    if (update && progress_window_) ui::post_message(progress_window_, ui::WM_USER, 0, 0);
    for (int pass = 0; pass < 2; ++pass)
        while (ui::peek_and_dispatch()) {
        }
}

void OstrelExporterPlugIn::start_afresh() {
    done_ = false;
    stage_text_.clear();
    operation_text_.clear();
    progress_ = 0.0f;
    for (std::stringstream* messages : {&warnings_, &errors_, &info_}) {
        messages->str(std::string());
        messages->clear();
    }
}

// Returns 2 when the options dialog is cancelled or the driver does not finish, 1 when it
// finishes, and 0 after an exception. After the dialog, debug output is switched off, ostrel
// generation on, and the tool path and e-mail cleared, and these are saved.
int OstrelExporterPlugIn::DoExport(const char* name, hostsdk::ExpInterface* export_interface,
                                   hostsdk::Interface* host, bool, std::uint32_t) {
    host_ = host;
    // A cancel left raised by the previous export (its summary's Done button raises
    // it) would stop this one at its first poll.
    host_->SetCancel(false);
    start_afresh();
    const hostsdk::Window owner = host_->GetMAXHWnd();
    if (options_dialog::run(*this, owner) == 0) return 2;
    settings_.debug_output = false;
    settings_.export_ostrel = true;
    settings_.brinetoostrel_tool_path.clear();
    settings_.email.clear();
    settings_.save();

    int result = 0;
    try {
        result = run_export(name ? name : "", export_interface, owner);
    } catch (const std::exception& failure) {
        ui::message_box(owner, failure.what(), "Export failure", ui::Buttons::ok);
        result = 0;
    } catch (...) {
        ui::message_box(owner, "Export failed due to an unknown exception", "Export failure", ui::Buttons::ok);
        result = 0;
    }
    // Reached after success and after an exception alike, so no progress window outlives the
    // export.
    if (progress_window_) {
        ui::destroy_window(progress_window_);
        progress_window_ = 0;
    }
    return result;
}

// done_ is set before the last update, so the summary gets its headline and the Done button. The
// loop then keeps the summary on screen until Done or Cancel Export hides it.
int OstrelExporterPlugIn::run_export(const std::string& name, hostsdk::ExpInterface* export_interface,
                                     hostsdk::Window owner) {
    progress_window_ = progress_dialog::open(*this, owner);
    if (progress_window_) {
        ui::show_window(progress_window_, true);
        pump_messages(true);
    }
    const std::string ostrel_file = settings_.export_ostrel ? model_file_name(name) : std::string();
    Meshwright driver(intermediate_file_name(name), ostrel_file, settings_, export_interface, host_, this, warnings_,
                      errors_, info_);
    const bool finished = driver.run();
    done_ = true;
    pump_messages(true);
    while (progress_window_ && ui::is_visible(progress_window_)) pump_messages(false);
    return finished ? 1 : 2;
}

// Sets the global flavor before construction. The nothrow new gives null rather than throwing when
// allocation fails.
void* OstrelExporterPlugInClassDesc::Create(bool) {
    ost::set_flavor(ost::Flavor::meshwright);
    auto* exporter = new (std::nothrow) OstrelExporterPlugIn();
    return exporter ? static_cast<hostsdk::SceneExport*>(exporter) : nullptr;
}

OstrelExporterPlugInClassDesc& exporter_class_desc() {
    static OstrelExporterPlugInClassDesc descriptor;
    return descriptor;
}
