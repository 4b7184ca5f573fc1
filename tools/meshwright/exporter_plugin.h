#pragma once

#include <sstream>
#include <string>

#include "exporter_settings.h"
#include "ostrelx/hostsdk/plugin.h"

// The scene exporter the host creates: it runs one export per DoExport, from the
// options dialog to the closed summary, and holds what the dialogs and the export
// driver share: the settings, the progress and three message streams.
class OstrelExporterPlugIn : public hostsdk::SceneExport {
public:
    // Loads the settings.
    OstrelExporterPlugIn() = default;

    int ExtCount() override { return 1; }
    const char* Ext(int index) override { return index == 0 ? "OSTREL" : ""; }
    const char* LongDesc() override { return "Ostrel Intermediate Format"; }
    const char* ShortDesc() override { return "Ostrel Export"; }
    const char* AuthorName() override { return "Qelvin"; }
    const char* CopyrightMessage() override { return "Copyright Qelvin"; }
    const char* OtherMessage1() override { return "other message 1"; }
    const char* OtherMessage2() override { return "other message 2"; }
    unsigned int Version() override { return 100; }
    void ShowAbout(hostsdk::Window parent) override;
    int DoExport(const char* name, hostsdk::ExpInterface* export_interface, hostsdk::Interface* host,
                 bool suppress_prompts, std::uint32_t options) override;

    ExporterSettings& settings() { return settings_; }
    void set_stage_text(std::string text) { stage_text_ = std::move(text); }
    void set_operation_text(std::string text) { operation_text_ = std::move(text); }
    const std::string& stage_text() const { return stage_text_; }
    const std::string& operation_text() const { return operation_text_; }
    void set_progress(float progress) { progress_ = progress; }
    float progress() const { return progress_; }
    bool is_done() const { return done_; }
    std::stringstream& warnings() { return warnings_; }
    std::stringstream& errors() { return errors_; }
    std::stringstream& info() { return info_; }
    // Raises the host's cancel flag.
    void request_cancel();
    // Posts the progress dialog its update when asked, then dispatches what waits.
    void pump_messages(bool update);
    hostsdk::Window progress_window() const { return progress_window_; }

private:
    // Forgets what the previous export left: its progress, its finished state and
    // its messages, which would otherwise stand in this export's summary.
    void start_afresh();
    int run_export(const std::string& name, hostsdk::ExpInterface* export_interface, hostsdk::Window owner);

    ExporterSettings settings_;
    hostsdk::Window progress_window_ = 0;
    std::string stage_text_;
    std::string operation_text_;
    float progress_ = 0.0f;
    bool done_ = false;
    hostsdk::Interface* host_ = nullptr;
    std::stringstream warnings_;
    std::stringstream errors_;
    std::stringstream info_;
};

// The engine model file for a chosen name: a ".ostrel" ending in any case is
// replaced by ".ostrel", any other name keeps all its characters and gains it.
std::string model_file_name(const std::string& chosen);
// The intermediate file beside it: the same stem with ".brine".
std::string intermediate_file_name(const std::string& chosen);

class OstrelExporterPlugInClassDesc : public hostsdk::ClassDesc {
public:
    int IsPublic() override { return 1; }
    void* Create(bool loading) override;
    const char* ClassName() override { return "OstrelExporterPlugIn"; }
    std::uint32_t SuperClassID() override { return hostsdk::scene_export_class; }
    hostsdk::Class_ID ClassID() override { return {0x47F651B2, 0x62C378B4}; }
    const char* Category() override { return ""; }
};

// The one class descriptor of the plug-in.
OstrelExporterPlugInClassDesc& exporter_class_desc();
