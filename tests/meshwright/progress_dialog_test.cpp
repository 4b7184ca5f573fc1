#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "export_fixture.h"
#include "progress_dialog.h"

namespace {

namespace ui = hostsdk::ui;
namespace pd = progress_dialog;

// The line of dashes as the summary box shows it: its own "\r\n" is converted too.
const std::string dashes = std::string(65, '-') + "\r\r\n";

// The summary box of a finished export, for the texts of its three streams.
std::string finished_summary(std::string_view headline, std::string_view warnings, std::string_view errors,
                             std::string_view info) {
    const auto crlf = [](std::string_view text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const auto part = [&](std::string_view text, std::string_view none, std::string_view heading) {
        return text.empty() ? std::string(none) + "\r\n" : std::string(heading) + "\r\n" + crlf(text) + "\r\n";
    };
    return std::string(headline) + "\r\n" + dashes + "\r\n" + part(warnings, "No warnings", "Warnings:") + dashes +
           part(errors, "No errors", "Errors:") + dashes + crlf(info);
}

// A text as the transcript writes it: line ends and quotes escaped, in quotes.
std::string transcript_form(std::string_view text) {
    std::string out = "\"";
    for (char c : text) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '"' ? "\\\"" : std::string(1, c);
    return out + "\"";
}

// A control's line in the transcript as the last progress dialog left it.
std::string final_state(int id) {
    const auto& lines = ui::transcript();
    const std::string prefix = "  " + std::to_string(id) + " ";
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (*line == "dialog 103 destroyed") break;
        if (line->starts_with(prefix)) return *line;
    }
    return "(no progress dialog was destroyed)";
}

int export_with(ExportFixture& exported) {
    hostsdk::ExpInterface export_interface{&exported.host_scene()};
    const std::string output = (exported.folder() / "scene.ostrel").string();
    return exported.exporter().DoExport(output.c_str(), &export_interface, &exported.host(), false, 0);
}

// Posts the dialog its update and dispatches it, as the export's message pump does.
void update(hostsdk::Window w) {
    ui::post_message(w, ui::WM_USER, 0, 0);
    while (ui::peek_and_dispatch()) {
    }
}

// Two roots of one name: the export finishes with an error.
constexpr const char* twin_scene = "meshwright-scene 1\nnode twin\nnode twin\n";

TEST(ProgressDialog, ShowsTheExportAsItRuns) {
    ExportFixture exported("meshwright-scene 1\n");
    OstrelExporterPlugIn& exporter = exported.exporter();
    const hostsdk::Window w = pd::open(exporter, 1);

    update(w);
    EXPECT_EQ(ui::text(w, pd::stage), "Current stage (traversing nodes, etc)");
    EXPECT_EQ(ui::text(w, pd::summary), "No warnings\r\n" + dashes + "No errors\r\n" + dashes);
    EXPECT_FALSE(ui::is_enabled(w, pd::done_button));
    EXPECT_TRUE(ui::is_enabled(w, pd::cancel_export));

    // As long as the shown summary, which has a carriage return more per line.
    exporter.info() << "abcd";
    update(w);
    EXPECT_EQ(ui::text(w, pd::summary), "No warnings\r\n" + dashes + "No errors\r\n" + dashes + "abcd");

    exporter.set_stage_text("Extracting nodes");
    exporter.set_operation_text("Node crate");
    exporter.set_progress(0.999f);
    exporter.warnings() << "first warning\nsecond warning\n";
    exporter.errors() << "an error\n";
    exporter.info() << "\nmetrics\n";
    update(w);
    EXPECT_EQ(ui::text(w, pd::stage), "Extracting nodes");
    EXPECT_EQ(ui::text(w, pd::operation), "Node crate");
    EXPECT_EQ(ui::progress_position(w, pd::progress_bar), 99);
    EXPECT_EQ(ui::text(w, pd::summary), "Warnings:\r\nfirst warning\r\nsecond warning\r\n\r\n" + dashes +
                                            "Errors:\r\nan error\r\n\r\n" + dashes + "abcd\r\nmetrics\r\n");
    ui::destroy_window(w);
}

// Messages come for every node, and the summary is shown after every step: the box
// gets each message once, at its place, and what it shows already is not written
// again. A mark put into the box stays where the dialog has nothing new to write.
TEST(ProgressDialog, EachMessageGoesIntoTheSummaryOnce) {
    ExportFixture exported("meshwright-scene 1\n");
    OstrelExporterPlugIn& exporter = exported.exporter();
    const hostsdk::Window w = pd::open(exporter, 1);
    exporter.warnings() << "first warning\n";
    exporter.errors() << "first error\n";
    update(w);
    ui::replace_text(w, pd::summary, ui::text(w, pd::summary).find("first warning"), 1, "F");

    // Warnings grow in front of the errors, and all three texts grow at once.
    for (const char* step : {"1", "2"}) {
        exporter.warnings() << "warning " << step << "\n";
        exporter.errors() << "error " << step << "\n";
        exporter.info() << "info " << step << "\n";
        update(w);
    }
    EXPECT_EQ(ui::text(w, pd::summary), "Warnings:\r\nFirst warning\r\nwarning 1\r\nwarning 2\r\n\r\n" + dashes +
                                            "Errors:\r\nfirst error\r\nerror 1\r\nerror 2\r\n\r\n" + dashes +
                                            "info 1\r\ninfo 2\r\n");

    // A text that became shorter is shown afresh.
    exporter.info().str("");
    exporter.info() << "new\n";
    update(w);
    EXPECT_TRUE(ui::text(w, pd::summary).ends_with(dashes + "new\r\n")) << ui::text(w, pd::summary);
    ui::destroy_window(w);
}

TEST(ProgressDialog, BarPositions) {
    const struct {
        float progress;
        int position;
    } cases[] = {{0.0f, 0}, {0.5f, 50}, {0.999f, 99}, {1.0f, 100}, {-0.25f, 0}, {3.0f, 100}, {NAN, 0}};
    for (const auto& c : cases) EXPECT_EQ(pd::bar_position(c.progress), c.position) << c.progress;
}

TEST(ProgressDialog, FinalSummaryOfACleanExport) {
    ExportFixture exported("meshwright-scene 1\n");
    ASSERT_EQ(export_with(exported), 1);
    ASSERT_EQ(exported.errors(), "");
    const std::string summary = finished_summary("Export Done!", exported.warnings(), "", "");
    EXPECT_EQ(final_state(pd::summary), "  1021 edit " + transcript_form(summary));
    EXPECT_EQ(final_state(pd::stage), "  1023 static \"Export Done\"");
    // No node, so no operation was ever named: the line keeps the template's text.
    EXPECT_EQ(final_state(pd::operation), "  1024 static \"Current atomic operation (traversing node x)\"");
    EXPECT_EQ(final_state(pd::progress_bar), "  1019 progress 100");
    EXPECT_EQ(final_state(pd::done_button), "  1022 default-button \"Done\"");
    EXPECT_EQ(final_state(pd::cancel_export), "  1003 button \"Cancel Export\" disabled");
    // The user closed it with Done, which raises the host's cancel flag as well.
    EXPECT_TRUE(exported.host().GetCancel());
}

TEST(ProgressDialog, FinalSummaryOfAnExportWithErrors) {
    ExportFixture exported(twin_scene);
    ASSERT_EQ(export_with(exported), 1);
    const std::string summary = finished_summary("EXPORT ABORTED! Correct errors and retry export.",
                                                 exported.warnings(), "Node name collision for twin\n", "");
    EXPECT_EQ(final_state(pd::summary), "  1021 edit " + transcript_form(summary));
}

TEST(ProgressDialog, FinalSummaryOfAStoppedExport) {
    ExportFixture exported("meshwright-scene 1\nnode crate\n");
    exported.host().cancel_at_poll = 1;
    ASSERT_EQ(export_with(exported), 2);
    const std::string line = std::string(65, '-') + "\\r\\r\\n";
    EXPECT_EQ(final_state(pd::summary), "  1021 edit \"Export Done!\\r\\n" + line + "\\r\\nNo warnings\\r\\n" + line +
                                             "No errors\\r\\n" + line + "\"");
    EXPECT_EQ(final_state(pd::stage), "  1023 static \"Extracting nodes\"");
}

TEST(ProgressDialog, CancelStopsTheExportAndTheNextExportStartsClean) {
    ExportFixture exported(twin_scene);
    ASSERT_EQ(export_with(exported), 1);
    ASSERT_NE(exported.errors(), "");

    // The finished state of the export before must not disable Cancel Export.
    ui::load_answers("dialog 103 @2: click 1003\n", "answers");
    EXPECT_EQ(export_with(exported), 2);
    EXPECT_TRUE(exported.host().GetCancel());
    EXPECT_FALSE(final_state(pd::stage).ends_with("\"Export Done\""));

    // No node is selected, so nothing is extracted: no errors, and none of the first
    // export's. The cancel raised before does not stop this one.
    ui::load_answers("dialog 104: check 1005\n", "answers");
    EXPECT_EQ(export_with(exported), 1);
    EXPECT_EQ(exported.errors(), "");
    EXPECT_TRUE(final_state(pd::summary).starts_with("  1021 edit \"Export Done!\\r\\n---"));
    EXPECT_EQ(final_state(pd::stage), "  1023 static \"Export Done\"");
}

}  // namespace
