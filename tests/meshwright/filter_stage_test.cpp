#include <gtest/gtest.h>

#include <string>

#include "export_fixture.h"
#include "ostrelx/exporter/builtin_filter_configuration.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/utility/xml.h"

namespace {

// The warning lines an export gives for the filters of the built-in configuration
// that this build lacks, in configuration order.
std::string unavailable_filter_warnings() {
    ost::XMLDocument configuration;
    configuration.parse_from_string(builtin_filter_configuration());
    SceneFilterChain chain;
    chain.configure(configuration.root());
    std::string lines;
    for (const std::string& name : chain.unavailable_filters())
        lines += "Filter " + name + " is not built into this exporter: the export runs without it\n";
    return lines;
}

TEST(FilterStage, DirectPathRunsTheBuiltInChainAndNamesTheFiltersItLacks) {
    ExportFixture exported(one_triangle_scene);
    exported.settings().scene_type = "interior";
    exported.settings().debug_output = true;
    exported.settings().debug_output_filename = (exported.folder() / "debug.txt").string();
    exported.run();

    EXPECT_TRUE(exported.finished());
    EXPECT_EQ(exported.driver().scene().scene_type(), "fjord2_scene");
    // The rule failures of the filter report follow the filters the chain lacks.
    EXPECT_TRUE(exported.warnings().starts_with(unavailable_filter_warnings())) << exported.warnings();
    EXPECT_EQ(exported.errors(), "");
    // The unique-vertex filter of the chain has been over the mesh.
    EXPECT_NE(exported.mesh("tri")->find_channel(st::ChannelType::unique_vertex), nullptr);

    const std::string log = exported.folder().read_file("debug.txt");
    const std::size_t stage = log.find("\n\nSerializing to ostrel\n");
    const std::size_t summary = log.find("\nExport done, summary:\n");
    ASSERT_NE(stage, std::string::npos) << log;
    ASSERT_NE(summary, std::string::npos) << log;
    EXPECT_LT(stage, summary);
    EXPECT_NE(log.find(exported.warnings().empty() ? "No warnings\n" : "Warnings:\n", summary), std::string::npos)
        << log;
}

TEST(FilterStage, NoModelFileMeansNoFilters) {
    ExportFixture exported(one_triangle_scene);
    exported.settings().scene_type = "interior";
    exported.settings().export_ostrel = false;
    exported.run();

    EXPECT_TRUE(exported.finished());
    EXPECT_EQ(exported.driver().scene().scene_type(), "interior");
    EXPECT_EQ(exported.warnings(), "");
    EXPECT_EQ(exported.mesh("tri")->find_channel(st::ChannelType::unique_vertex), nullptr);
}

}  // namespace
