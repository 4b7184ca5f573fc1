// The weld filter's reading of the scene's materials text, which says which textures
// tile: any text either gives a welded mesh or the filter's parse error, never any
// other exception, and the XML reader's include setting must be as it was before.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exporter/measured_scene.h"
#include "fuzz_support.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/exporter/weld_filter.h"
#include "ostrelx/utility/xml.h"

namespace {

// One face of the material "wall" whose texture coordinates leave the unit square in
// both directions, so the tiling of its texture decides the metric.
void add_textured_face(st::Scene& scene)
{
    auto* wall = new st::Material("wall", nullptr);
    scene.add_material(wall);
    st::Mesh& mesh = measured_scene::add_mesh(scene, "box");
    auto& positions = measured_scene::add_positions(mesh, {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}});
    auto& uvs = measured_scene::add_uvs(mesh, 1, {{{0.0, 0.0}}, {{2.5, 0.0}}, {{0.0, 2.5}}});
    measured_scene::add_face(mesh, wall, {{&positions, 0, 1, 2}, {&uvs, 0, 1, 2}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    st::Scene scene;
    add_textured_face(scene);
    scene.materials_file = std::string(fuzz::as_text(fuzz::input(data, size)));
    WeldFilter filter;
    std::ostringstream report;
    SceneFilterChain chain;
    try {
        filter.apply(scene, report, chain);
    } catch (const std::runtime_error& error) {
        if (std::string_view(error.what()) != "Error parsing materials xml definition.")
            fuzz::fail(std::string("the weld filter raised an unexpected error: ") + error.what());
    } catch (...) {
        fuzz::fail("the weld filter let an unexpected exception out");
    }
    if (!ost::xml_process_includes) fuzz::fail("the weld filter left includes switched off");
    return 0;
}
