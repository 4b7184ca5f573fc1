/*
 * Runs a full export through the external converter path, with a shell script standing in for the
 * converter. Each test checks what reaches the user: the errors and warnings streams, the stage
 * text, the message boxes recorded in the UI transcript, the debug log, and whether the
 * intermediate file is left behind. The last test runs the direct path, where no converter runs,
 * and checks that its rule failures land in the summary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "export_fixture.h"

namespace {

constexpr const char* errors_box_text =
    "There were errors reported by the brinetoostrel tool during export. Export was aborted.\n"
    "Review the output and correct errors to complete export.";
// boxes_shown matches only the first 40 characters of these texts.
constexpr const char* warnings_box_text =
    "There were warnings reported by the brinetoostrel tool during export.\n"
    "Make sure to review the output and either fix the problem, or alert someone if you think the problem "
    "requires a new scene type template.";

// A stand-in converter: writes `report` to its standard output and exits with `code`.
// `extra` runs first, with the intermediate file name in $3.
std::filesystem::path write_converter(const test_support::TempDir& folder, const std::string& report, int code,
                                      const std::string& extra = "") {
    // The report sits inside single quotes for printf, so it must contain no single quote. The
    // converter is called as -r -x followed by the file, so inside extra, $3 is the intermediate
    // file name.
    const std::filesystem::path script = folder.write_file(
        "brinetoostrel", "#!/bin/sh\n" + extra + "\nprintf '%s' '" + report + "'\nexit " + std::to_string(code) + "\n");
    // Owner read, write and execute, so the driver can start the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// How many message boxes with that caption and text the user saw.
long boxes_shown(std::string_view caption, std::string_view text) {
    const auto& shown = hostsdk::ui::transcript();
    // Counts transcript lines that start with "message box" and contain both the caption and the
    // text's first 40 characters.
    return std::count_if(shown.begin(), shown.end(), [&](const std::string& line) {
        return line.starts_with("message box") && line.find(caption) != std::string::npos &&
               line.find(text.substr(0, 40)) != std::string::npos;
    });
}

struct ExitCodeCase {
    int code;
    std::string errors_line;  // what the driver adds to the errors before the report's own
    bool aborted;
    const char* box_caption;  // nullptr: no box
    const char* box_text;
};

TEST(ConverterPath, EachExitCodeReachesTheSummary) {
    // Exit 0 finishes quietly; 5 shows the warnings box without aborting; 6 aborts with the errors
    // box and no driver error line; 3 aborts and also adds the driver's own line.
    const std::vector<ExitCodeCase> cases{
        {0, "", false, nullptr, nullptr},
        {5, "", false, "Consider", warnings_box_text},
        {6, "", true, "Export Aborted", errors_box_text},
        {3, "Error while executing brinetoostrel tool, failed with return code 3\n", true, "Export Aborted",
         errors_box_text},
    };
    const std::string report =
        R"(<brinetoostrel><brine_unserialize warnings="odd key&#10;" errors="" /></brinetoostrel>)";
    for (const ExitCodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        ExportFixture exported(one_triangle_scene);
        exported.settings().brinetoostrel_tool_path = write_converter(exported.folder(), report, c.code).string();
        exported.settings().debug_output = true;
        exported.settings().debug_output_filename = (exported.folder() / "debug.txt").string();
        // The script never creates this file, so each run also warns that it could not be removed.
        const std::string brine = (exported.folder() / "ship.brine").string();
        exported.run(brine);

        EXPECT_TRUE(exported.finished());
        EXPECT_EQ(exported.errors(), c.errors_line);
        // The report is read whatever the exit code; the intermediate file was never made.
        EXPECT_EQ(exported.warnings(),
                  "Brinetoostrel tool reported warnings during brine unserialization:\nodd key\nFailed to remove " +
                      brine + "\n");
        EXPECT_EQ(exported.exporter().stage_text(), c.aborted ? "EXPORT ABORTED" : "Export Done");
        if (c.box_caption) {
            EXPECT_EQ(boxes_shown(c.box_caption, c.box_text), 1);
        }
        EXPECT_EQ(boxes_shown("Export Aborted", errors_box_text) + boxes_shown("Consider", warnings_box_text),
                  c.box_caption ? 1 : 0);

        const std::string log = exported.folder().read_file("debug.txt");
        // The log must show the exact command, with the tool path and the file in double quotes,
        // before the summary, and it must have no direct serialization stage.
        const std::size_t stage = log.find("\n\nRunning brinetoostrel tool\n\"" +
                                           exported.settings().brinetoostrel_tool_path + "\" -r -x \"" + brine +
                                           "\"\n");
        const std::size_t summary =
            log.find(c.aborted ? "\nEXPORT ABORTED, summary:\n" : "\nExport done, summary:\n");
        ASSERT_NE(stage, std::string::npos) << log;
        ASSERT_NE(summary, std::string::npos) << log;
        EXPECT_LT(stage, summary);
        EXPECT_EQ(log.find("Serializing to ostrel"), std::string::npos);
        EXPECT_NE(log.find("Warnings:\n", summary), std::string::npos) << log;
    }
}

// A path with no program behind it aborts the export, and the empty output is still parsed, giving
// the parse failure with nothing after its header.
TEST(ConverterPath, MissingConverterAbortsAndTheEmptyReportIsStillRead) {
    ExportFixture exported(one_triangle_scene);
    exported.settings().brinetoostrel_tool_path = (exported.folder() / "no-such-converter").string();
    exported.run((exported.folder() / "ship.brine").string());

    EXPECT_TRUE(exported.finished());
    EXPECT_EQ(exported.errors(),
              "Error executing brinetoostrel tool, invalid executable path?\n"
              "Failure parsing brinetoostrel output:\n\n");
    EXPECT_EQ(exported.exporter().stage_text(), "EXPORT ABORTED");
    EXPECT_EQ(boxes_shown("Export Aborted", errors_box_text), 1);
}

// The first script writes the intermediate file through $3 and the export then deletes it; the
// second leaves alone a file the user already had, which keeps its content and brings no warning.
TEST(ConverterPath, OnlyAnIntermediateFileTheConverterMadeIsRemoved) {
    const std::string report = "<brinetoostrel/>";
    {
        SCOPED_TRACE("made by the converter");
        ExportFixture exported(one_triangle_scene);
        exported.settings().brinetoostrel_tool_path =
            write_converter(exported.folder(), report, 0, "echo made > \"$3\"").string();
        const std::filesystem::path brine = exported.folder() / "ship.brine";
        exported.run(brine.string());
        EXPECT_FALSE(std::filesystem::exists(brine));
        EXPECT_EQ(exported.warnings(), "");
    }
    {
        SCOPED_TRACE("the user's own file");
        ExportFixture exported(one_triangle_scene);
        exported.settings().brinetoostrel_tool_path = write_converter(exported.folder(), report, 0).string();
        const std::filesystem::path brine = exported.folder().write_file("ship.brine", "user data");
        exported.run(brine.string());
        EXPECT_EQ(exported.folder().read_file("ship.brine"), "user data");
        EXPECT_EQ(exported.warnings(), "");
    }
}

// With no file name given, run takes the direct path, and the rule results appear in the warnings
// and in the exporter's info.
TEST(ConverterPath, DirectPathSummaryCarriesTheRuleFailures) {
    ExportFixture exported(one_triangle_scene);
    exported.run();

    // Three corners for one triangle is above the ratio the rules allow.
    EXPECT_NE(exported.warnings().find("tri:\nFailed test vertices_per_tri(3) < 2.9 - This mesh has a high "
                                       "vertex/tri ratio.\n"),
              std::string::npos)
        << exported.warnings();
    EXPECT_EQ(exported.errors(), "");
    EXPECT_NE(exported.exporter().info().str().find("tri:\n"), std::string::npos);
    EXPECT_EQ(exported.exporter().stage_text(), "Export Done");
}

}  // namespace
