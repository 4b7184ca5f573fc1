/*
 * Tests the exporter's options dialog through the host SDK's UI layer. Scripted answers loaded
 * with ui::load_answers, keyed by dialog 104 and control ids, drive od::run or DoExport.
 * OpenOptions keeps the dialog open instead, so a test can look at its controls between simulated
 * clicks. Each script is loaded before the call that shows the dialog. The UI transcript records
 * each control's state, including hidden ones, and the tests then check ExporterSettings or the
 * stored settings files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dialog_exporter.h"
#include "export_fixture.h"
#include "options_dialog.h"

namespace {

namespace ui = hostsdk::ui;
namespace od = options_dialog;

constexpr const char* empty_scene = "meshwright-scene 1\n";

// Matches whole transcript lines only, so a line that merely contains the text does not count.
bool transcript_has(const std::string& line) {
    const auto& lines = ui::transcript();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The dialog open as a modeless window, so that a test can look at its controls
// between commands.
class OpenOptions {
public:
    // The exporter reaches the dialog procedure through as_dialog_parameter. The window is
    // destroyed with this object, so each test's dialog lasts only as long as its scope.
    explicit OpenOptions(OstrelExporterPlugIn& exporter)
        : window(ui::create_dialog(od::dialog_template(), 1, od::procedure, as_dialog_parameter(exporter))) {
        ui::show_window(window, true);
    }
    ~OpenOptions() { ui::destroy_window(window); }
    // A user's click on a button: its check changes, then the dialog hears of it.
    void click(int id, bool checked) {
        // The check is set before the command so that the procedure reads the new state, as it
        // would after a real click.
        ui::set_check(window, id, checked);
        od::procedure(window, ui::WM_COMMAND, static_cast<std::uintptr_t>(id), 0);
    }
    // Sends a command without touching any check, for plain buttons.
    void command(int id) { od::procedure(window, ui::WM_COMMAND, static_cast<std::uintptr_t>(id), 0); }

    const hostsdk::Window window;
};

// From the assertions: checking 1006 picks unselected objects only, the two unchecks clear
// export_hidden and export_unlit_lights, 1025 and 1026 set snapping and its unit, and 1028 and
// 1029 set the bounds increase and its amount. Setting the hidden control 1031 is refused, so the
// email stays as it was.
TEST(OptionsDialog, AnswerScriptSetsEveryOptionTheUserSees) {
    ExportFixture exported(empty_scene);
    ExporterSettings& settings = exported.settings();
    settings.debug_output_filename = "/tmp/export.log";
    settings.email = "artist@example.org";
    settings.scene_type = "dungeon";
    ui::load_answers("dialog 104: check 1006\n"
                     "dialog 104: uncheck 1011\n"
                     "dialog 104: uncheck 1012\n"
                     "dialog 104: check 1025\n"
                     "dialog 104: set 1026 0.25\n"
                     "dialog 104: check 1028\n"
                     "dialog 104: set 1029 2.5\n"
                     "# a hidden control is out of the user's reach\n"
                     "dialog 104: set 1031 intruder@example.org\n",
                     "answers");
    ASSERT_EQ(od::run(exported.exporter(), 1), 1);

    EXPECT_FALSE(settings.only_selected);
    EXPECT_TRUE(settings.only_unselected);
    EXPECT_FALSE(settings.export_hidden);
    EXPECT_FALSE(settings.export_unlit_lights);
    EXPECT_TRUE(settings.snap_to_unit);
    EXPECT_EQ(settings.snap_to_unit_unit, 0.25);
    EXPECT_TRUE(settings.absolute_bounds_inc);
    EXPECT_EQ(settings.absolute_bounds_inc_val, 2.5);
    // Hidden controls are filled and read back like the others; the scene type list
    // is never filled, so that setting comes back empty.
    EXPECT_TRUE(transcript_has("dialog 104: control 1031 cannot be used"));
    EXPECT_EQ(settings.email, "artist@example.org");
    EXPECT_EQ(settings.debug_output_filename, "/tmp/export.log");
    EXPECT_EQ(settings.brinetoostrel_tool_path, "");
    EXPECT_EQ(settings.scene_type, "");
    EXPECT_TRUE(transcript_has("  1031 edit \"artist@example.org\" hidden"));
    EXPECT_TRUE(transcript_has("  - group \"Exporter Options\""));
}

// The first script clicks Cancel (1003). DoExport returns 2, nothing is stored, and snap_to_unit
// stays off in memory even though it was checked in the dialog. The second export goes ahead and
// returns 1. "abc" in the unit field is stored as 0, and each option becomes one text file under
// the settings root.
TEST(OptionsDialog, ExportSavesTheChosenOptionsAndCancelSavesNothing) {
    ExportFixture exported(empty_scene);
    hostsdk::ExpInterface export_interface{&exported.host_scene()};
    const std::string output = (exported.folder() / "out.ostrel").string();
    // Reads the file that the settings store writes for one option name.
    const auto stored = [&](const char* name) {
        return exported.folder().read_file(std::string("settings/HKLM/SOFTWARE/Qelvin/meshwright8/") + name);
    };

    ui::load_answers("dialog 104: check 1025\ndialog 104: set 1026 0.5\ndialog 104: click 1003\n", "answers");
    EXPECT_EQ(exported.exporter().DoExport(output.c_str(), &export_interface, &exported.host(), false, 0), 2);
    EXPECT_FALSE(std::filesystem::exists(exported.folder() / "settings"));
    EXPECT_FALSE(exported.settings().snap_to_unit);

    ui::load_answers("dialog 104: check 1005\ndialog 104: check 1025\ndialog 104: set 1026 abc\n", "answers");
    EXPECT_EQ(exported.exporter().DoExport(output.c_str(), &export_interface, &exported.host(), false, 0), 1);
    EXPECT_EQ(stored("only_selected"), "true");
    EXPECT_EQ(stored("snap_to_unit"), "true");
    EXPECT_EQ(stored("snap_to_unit_unit"), "0");
    EXPECT_EQ(stored("export_ostrel"), "true");
    EXPECT_EQ(stored("email"), "");
}

// The All objects button clears both scope flags, even when both were set.
TEST(OptionsDialog, AllObjectsClearsBothScopes) {
    ExportFixture exported(empty_scene);
    exported.settings().only_selected = true;
    exported.settings().only_unselected = true;
    ui::load_answers("dialog 104: check 1004\n", "answers");
    ASSERT_EQ(od::run(exported.exporter(), 1), 1);
    EXPECT_FALSE(exported.settings().only_selected);
    EXPECT_FALSE(exported.settings().only_unselected);
}

// Whatever the starting state, a click turns on only its own scope: 1005 gives selected only, 1006
// unselected only, 1004 neither.
TEST(OptionsDialog, AClickOnAScopeButtonSelectsIt) {
    struct Case {
        const char* answers;
        bool start_selected, start_unselected;
        bool only_selected, only_unselected;
    };
    const Case cases[] = {
        {"dialog 104: click 1005\n", false, false, true, false},
        {"dialog 104: click 1006\n", true, false, false, true},
        {"dialog 104: click 1004\n", false, true, false, false},
    };
    for (const Case& c : cases) {
        ExportFixture exported(empty_scene);
        exported.settings().only_selected = c.start_selected;
        exported.settings().only_unselected = c.start_unselected;
        ui::load_answers(c.answers, "answers");
        ASSERT_EQ(od::run(exported.exporter(), 1), 1) << c.answers;
        EXPECT_EQ(exported.settings().only_selected, c.only_selected) << c.answers;
        EXPECT_EQ(exported.settings().only_unselected, c.only_unselected) << c.answers;
    }
}

// With both scopes set, both buttons show checked and All shows unchecked. The fields show the
// default amounts, and the unit labels show the host's unit, "m". unit_name covers indexes 0 to 6
// and returns "(unknown unit)" outside that range, negatives included.
TEST(OptionsDialog, OpensWithTheSettingsAndTheHostUnit) {
    ExportFixture exported(empty_scene);
    exported.settings().only_selected = true;
    exported.settings().only_unselected = true;
    OpenOptions dialog(exported.exporter());
    const hostsdk::Window w = dialog.window;
    // Both scopes set: both show checked.
    EXPECT_FALSE(ui::is_checked(w, od::all_objects));
    EXPECT_TRUE(ui::is_checked(w, od::selected_objects));
    EXPECT_TRUE(ui::is_checked(w, od::unselected_objects));
    EXPECT_EQ(ui::text(w, od::snap_unit), "0.01");
    EXPECT_EQ(ui::text(w, od::bounds_amount), "0.5");
    EXPECT_EQ(ui::text(w, od::snap_unit_name), "m");
    EXPECT_EQ(ui::text(w, od::bounds_unit_name), "m");
    for (int id : {od::email_label, od::email, od::debug_output, od::debug_file_label, od::debug_file,
                   od::generate_ostrel, od::tool_path_label, od::tool_path, od::scene_type})
        EXPECT_FALSE(ui::is_control_visible(w, id)) << id;
    EXPECT_TRUE(ui::is_control_visible(w, od::snap_unit));

    EXPECT_STREQ(od::unit_name(0), "inches");
    EXPECT_STREQ(od::unit_name(6), "km");
    EXPECT_STREQ(od::unit_name(7), "(unknown unit)");
    EXPECT_STREQ(od::unit_name(-1), "(unknown unit)");
}

// Unchecking snap disables the unit field, the bounds checkbox and the amount, but keeps their
// checks and text. Checking snap again enables the first two, while the amount stays disabled as
// long as bounds_inc is unchecked.
TEST(OptionsDialog, SnapToUnitGovernsItsNeighboursWithoutChangingThem) {
    ExportFixture exported(empty_scene);
    exported.settings().snap_to_unit = true;
    exported.settings().absolute_bounds_inc = true;
    OpenOptions dialog(exported.exporter());
    const hostsdk::Window w = dialog.window;
    EXPECT_TRUE(ui::is_enabled(w, od::bounds_amount));

    dialog.click(od::snap, false);
    for (int id : {od::snap_unit, od::bounds_inc, od::bounds_amount}) EXPECT_FALSE(ui::is_enabled(w, id)) << id;
    EXPECT_TRUE(ui::is_checked(w, od::bounds_inc));
    EXPECT_EQ(ui::text(w, od::snap_unit), "0.01");

    dialog.click(od::bounds_inc, false);
    dialog.click(od::snap, true);
    EXPECT_TRUE(ui::is_enabled(w, od::snap_unit));
    EXPECT_TRUE(ui::is_enabled(w, od::bounds_inc));
    EXPECT_FALSE(ui::is_enabled(w, od::bounds_amount));
}

TEST(OptionsDialog, OnlyItsButtonsCloseIt) {
    ExportFixture exported(empty_scene);
    OpenOptions dialog(exported.exporter());
    // Enter, Escape and the close box.
    for (int id : {1, 2}) {
        dialog.command(id);
        EXPECT_TRUE(ui::is_visible(dialog.window)) << id;
    }
    // A change made before Cancel hides the dialog and is never copied into the settings.
    dialog.click(od::snap, true);
    dialog.command(od::cancel_button);
    EXPECT_FALSE(ui::is_visible(dialog.window));
    EXPECT_FALSE(exported.settings().snap_to_unit);
}

// The leading number is read: "abc" gives 0, leading spaces are skipped, a trailing "cm" is
// ignored and an exponent is accepted. In the long case, 2046 zeros plus the 7 make 2047
// characters, so the value is 7 and "123" is cut off.
TEST(OptionsDialog, NumbersAreReadAsTheirLeadingNumber) {
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"abc", 0.0},
        {"  1.5cm", 1.5},
        {"-2e1", -20.0},
        // Only 2047 characters are read: the 3 beyond them are lost.
        {std::string(2046, '0') + "7" + "123", 7.0},
    };
    for (const auto& c : cases) {
        ExportFixture exported(empty_scene);
        // Both switches are turned on first, so that the amount field is enabled when the script
        // sets it.
        exported.settings().snap_to_unit = true;
        exported.settings().absolute_bounds_inc = true;
        ui::load_answers("dialog 104: set 1029 " + c.text + "\n", "answers");
        ASSERT_EQ(od::run(exported.exporter(), 1), 1);
        EXPECT_EQ(exported.settings().absolute_bounds_inc_val, c.value) << c.text.substr(0, 20);
    }
}

}  // namespace
