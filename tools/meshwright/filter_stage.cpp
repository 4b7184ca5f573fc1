/*
 * Runs the scene filter chain over the scene tree with the built-in configuration. It returns the
 * chain's report wrapped in brinetoostrel and filters elements, the form that
 * parse_converter_report reads.
 */
#include <sstream>
#include <stdexcept>

#include "meshwright.h"
#include "ostrelx/exporter/builtin_filter_configuration.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/utility/xml.h"

std::string Meshwright::run_filter_chain(SceneFilterChain& chain) {
    ost::XMLDocument configuration;
    if (!configuration.parse_from_string(builtin_filter_configuration()))
        throw std::runtime_error("The built-in filter configuration does not parse");
    chain.configure(configuration.root());

    std::ostringstream report;
    report << "<brinetoostrel><filters>";
    // This replaces the scene type that run took from the settings, for the chain run only.
    scene_.scene_type_string = "fjord2_scene";
    chain.run(scene_, report);
    report << "</filters></brinetoostrel>";
    return report.str();
}
