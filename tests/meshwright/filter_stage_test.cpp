/*
 * Runs the export driver through ExportFixture to check its filter stage: with a model file to
 * write, the built-in chain runs, the scene type changes and the debug log shows serializing
 * before the summary; with export_ostrel off, no filter touches the mesh or its scene type.
 */
#include <gtest/gtest.h>

#include <string>

#include "export_fixture.h"

namespace {

TEST(FilterStage, DirectPathRunsTheWholeBuiltInChain) {
    ExportFixture exported(one_triangle_scene);
    exported.settings().scene_type = "interior";
    exported.settings().debug_output = true;
    exported.settings().debug_output_filename = (exported.folder() / "debug.txt").string();
    exported.run();

    EXPECT_TRUE(exported.finished());
    // The chain replaces the "interior" type set above with the type checked here.
    EXPECT_EQ(exported.driver().scene().scene_type(), "fjord2_scene");
    EXPECT_EQ(exported.errors(), "");
    // The unique-vertex filter of the chain has been over the mesh.
    EXPECT_NE(exported.mesh("tri")->find_channel(st::ChannelType::unique_vertex), nullptr);

    const std::string log = exported.folder().read_file("debug.txt");
    const std::size_t stage = log.find("\n\nSerializing to ostrel\n");
    const std::size_t summary = log.find("\nExport done, summary:\n");
    ASSERT_NE(stage, std::string::npos) << log;
    ASSERT_NE(summary, std::string::npos) << log;
    // Serializing must be logged before the summary heading.
    EXPECT_LT(stage, summary);
    // The heading looked for follows from whether any warnings were gathered, and is searched for
    // only from the summary on.
    EXPECT_NE(log.find(exported.warnings().empty() ? "No warnings\n" : "Warnings:\n", summary), std::string::npos)
        << log;
}

TEST(FilterStage, NoModelFileMeansNoFilters) {
    ExportFixture exported(one_triangle_scene);
    exported.settings().scene_type = "interior";
    exported.settings().export_ostrel = false;
    exported.run();

    EXPECT_TRUE(exported.finished());
    // With no filters run, the type set above comes through unchanged.
    EXPECT_EQ(exported.driver().scene().scene_type(), "interior");
    EXPECT_EQ(exported.warnings(), "");
    EXPECT_EQ(exported.mesh("tri")->find_channel(st::ChannelType::unique_vertex), nullptr);
}

}  // namespace
