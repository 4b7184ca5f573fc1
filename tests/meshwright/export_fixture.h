#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "exporter_plugin.h"
#include "meshwright.h"
#include "ostrelx/hostsdk/ui.h"
#include "scene_fixture.h"
#include "support/temp_dir.h"

// A scene of one mesh node "tri" holding one triangle at the origin.
inline constexpr const char* one_triangle_scene = R"(meshwright-scene 1
node tri
object mesh
v 0 0 0
v 1 0 0
v 0 1 0
f 0 1 2
)";

// One export's surroundings in the test process: a host scene read from fixture
// text, the host interfaces, a settings store of its own and an exporter object.
class ExportFixture {
public:
    explicit ExportFixture(std::string_view scene_text) : ExportFixture(fixture::read_scene(scene_text, "test.scene")) {}
    explicit ExportFixture(std::unique_ptr<hostsdk::Scene> scene)
        : scene_(std::move(scene)), host_(*scene_), export_interface_{scene_.get()} {
        ::setenv("MESHWRIGHT_SETTINGS_ROOT", (folder_ / "settings").c_str(), 1);
        hostsdk::ui::reset();
        hostsdk::set_current_scene(scene_.get());
        exporter_ = std::make_unique<OstrelExporterPlugIn>();
        // As every export from the host runs: the direct path, no debug log.
        settings().brinetoostrel_tool_path.clear();
        settings().debug_output = false;
    }
    ~ExportFixture() { hostsdk::set_current_scene(nullptr); }

    hostsdk::Scene& host_scene() { return *scene_; }
    hostsdk::Interface& host() { return host_; }
    OstrelExporterPlugIn& exporter() { return *exporter_; }
    ExporterSettings& settings() { return exporter_->settings(); }
    const test_support::TempDir& folder() const { return folder_; }

    // A driver over the scene with the exporter's settings, run once.
    Meshwright& run(std::string brine_file = "scene.brine") {
        driver_ = std::make_unique<Meshwright>(std::move(brine_file), model_file(), settings(), &export_interface_,
                                               &host_, exporter_.get(), exporter_->warnings(), exporter_->errors(),
                                               exporter_->info());
        finished_ = driver_->run();
        return *driver_;
    }
    // Where `run` has the model file written.
    std::string model_file() const { return (folder_ / "scene.ostrel").string(); }
    Meshwright& driver() { return *driver_; }
    bool finished() const { return finished_; }
    std::string warnings() { return exporter_->warnings().str(); }
    std::string errors() { return exporter_->errors().str(); }
    // The first scene node of that name.
    st::Node* node(std::string_view name) {
        for (st::Node* node : driver_->scene().nodes())
            if (node->name() == name) return node;
        return nullptr;
    }
    st::Mesh* mesh(std::string_view name) { return dynamic_cast<st::Mesh*>(node(name)->object()); }

private:
    test_support::TempDir folder_;
    std::unique_ptr<hostsdk::Scene> scene_;
    hostsdk::Interface host_;
    hostsdk::ExpInterface export_interface_;
    std::unique_ptr<OstrelExporterPlugIn> exporter_;
    std::unique_ptr<Meshwright> driver_;
    bool finished_ = false;
};
