// Scene fixtures, the text scenes meshwright_host exports. Any bytes are read or
// refused with an error; what is read goes through the exporter's extraction, which
// must check every face index the scene holds instead of reading past a channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "exporter_plugin.h"
#include "fuzz_support.h"
#include "meshwright.h"
#include "ostrelx/hostsdk/ui.h"
#include "scene_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        ::setenv("MESHWRIGHT_SETTINGS_ROOT", (fuzz::scratch_folder() / "settings").c_str(), 1);
        return true;
    }();
    (void)ready;
    std::unique_ptr<hostsdk::Scene> scene;
    try {
        scene = fixture::read_scene(fuzz::as_text(fuzz::input(data, size)), "fuzzed.scene");
    } catch (const std::runtime_error&) {
        return 0;
    }
    hostsdk::ui::reset();
    hostsdk::set_current_scene(scene.get());
    hostsdk::Interface host(*scene);
    hostsdk::ExpInterface export_interface{scene.get()};
    OstrelExporterPlugIn exporter;
    exporter.settings().brinetoostrel_tool_path.clear();
    try {
        Meshwright driver("fuzzed.brine", "fuzzed.ostrel", exporter.settings(), &export_interface, &host, &exporter,
                          exporter.warnings(), exporter.errors(), exporter.info());
        driver.run();
        for (const st::Node* node : driver.scene().nodes()) {
            const auto* mesh = dynamic_cast<const st::Mesh*>(node->object());
            if (!mesh) continue;
            for (const st::Face& face : mesh->faces())
                for (const st::IndexTriplet& triplet : face.triplets)
                    for (std::uint32_t index : triplet.index)
                        if (index >= triplet.channel->size()) fuzz::fail("a face index beyond its channel was kept");
        }
    } catch (const std::runtime_error&) {
        // A bone that did not qualify ends the export with the lookup failure.
    }
    hostsdk::set_current_scene(nullptr);
    if (scene->initialisations() != scene->releases()) fuzz::fail("the host scene was left open");
    return 0;
}
