#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ostrelx/hostsdk/matrix3.h"
#include "ostrelx/hostsdk/scene.h"
#include "ostrelx/hostsdk/settings_store.h"
#include "ostrelx/hostsdk/ui.h"
#include "support/pipe_reader.h"
#include "support/temp_dir.h"

namespace {

using hostsdk::Matrix3;
using hostsdk::Point3;
namespace ui = hostsdk::ui;

void expect_near(const Point3& a, const Point3& b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

TEST(HostMatrix, ProductsApplyLeftFirstAndInverseUndoes) {
    Matrix3 move;
    move.set_row(3, Point3{1, 2, 3});
    const Matrix3 turn = Matrix3::rotation(hostsdk::Quat{0, 0, 0.70710678f, -0.70710678f});
    // The host quaternion (0, 0, s, -c) is the usual +90 degrees about z.
    expect_near(turn.transform_point(Point3{1, 0, 0}), Point3{0, 1, 0});
    expect_near((move * turn).transform_point(Point3{0, 0, 0}), Point3{-2, 1, 3});
    const Matrix3 both = move * turn;
    expect_near(both.Inverse().transform_point(both.transform_point(Point3{4, 5, 6})), Point3{4, 5, 6});
}

TEST(HostMatrix, ObjectOffsetScalesThenRotatesThenTranslates) {
    Matrix3 pivot;
    pivot.PreTranslate(Point3{10, 0, 0});
    hostsdk::PreRotateMatrix(pivot, hostsdk::Quat{0, 0, 0.70710678f, -0.70710678f});
    hostsdk::ApplyScaling(pivot, hostsdk::ScaleValue{Point3{2, 1, 1}, hostsdk::Quat{}});
    expect_near(pivot.transform_point(Point3{1, 0, 0}), Point3{10, 2, 0});
}

// A scene read for one export drops each mesh and skin at the last release of its
// object; any other scene keeps them for the next export.
TEST(HostScene, ObjectDataGoesAtTheLastReleaseOnlyWhenReadForOneExport) {
    for (const bool one_export : {false, true}) {
        hostsdk::Scene scene;
        hostsdk::Node& node = scene.add_node("mesh", nullptr);
        node.object() = std::make_unique<hostsdk::IGameObject>(hostsdk::IGameObject::mesh_kind);
        node.object()->make_mesh().vertices.push_back(Point3{1, 2, 3});
        node.object()->make_skin();
        if (one_export) scene.drop_object_data_when_released();

        hostsdk::IGameObject* object = node.GetIGameObject();
        node.GetIGameObject();
        node.ReleaseIGameObject();
        ASSERT_NE(object->mesh(), nullptr) << "a handle is still open";
        node.ReleaseIGameObject();
        EXPECT_EQ(object->mesh() == nullptr, one_export);
        EXPECT_EQ(object->IsObjectSkinned(), !one_export);
        EXPECT_EQ(node.open_objects(), 0);
    }
}

const ui::ControlTemplate controls[] = {
    {1, ui::ControlKind::default_push_button, "OK"},
    {2, ui::ControlKind::push_button, "Close"},
    {3, ui::ControlKind::check_box, "Flag"},
    {4, ui::ControlKind::edit, ""},
};
const ui::DialogTemplate dialog{7, "Test", controls};

// Ends the dialog with 10 + the id of the button pressed, so a test can tell them apart.
std::intptr_t ending_proc(hostsdk::Window window, unsigned message, std::uintptr_t wparam, std::intptr_t) {
    if (message == ui::WM_COMMAND && (wparam == 1 || wparam == 2))
        ui::end_dialog(window, 10 + static_cast<std::intptr_t>(wparam));
    return 1;
}

// Never ends: the scripted user must still leave.
std::intptr_t stubborn_proc(hostsdk::Window, unsigned, std::uintptr_t, std::intptr_t) { return 1; }

TEST(HeadlessUi, ScriptedUserAndDefaults) {
    ui::reset();
    ui::load_answers("dialog 7: check 3\ndialog 7: set 4 hello world\nmsgbox Question = NO\n", "answers");
    EXPECT_EQ(ui::dialog_box(dialog, 1, ending_proc, 0), 11);
    EXPECT_EQ(ui::message_box(1, "Go on?", "Question", ui::Buttons::yes_no), ui::IDNO);
    EXPECT_EQ(ui::message_box(1, "Go on?", "Question", ui::Buttons::yes_no), ui::IDYES);
    EXPECT_EQ(ui::dialog_box(dialog, 1, stubborn_proc, 0), 0);
    const auto& lines = ui::transcript();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  3 check \"Flag\" checked"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  4 edit \"hello world\""), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "message box \"Question\" \"Go on?\" -> NO"), lines.end());
    EXPECT_EQ(lines.back(), "  4 edit \"\"");
}

// The commands other than OK that a dialog run by counting_proc heard.
int other_commands = 0;

std::intptr_t counting_proc(hostsdk::Window window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
    if (message == ui::WM_COMMAND && wparam != 1) ++other_commands;
    return ending_proc(window, message, wparam, lparam);
}

// A user types only into an edit and checks only a check box: an action the control
// cannot take leaves it as it was, and the dialog hears nothing of it.
TEST(HeadlessUi, AnActionTheControlCannotTakeIsRefused) {
    ui::reset();
    other_commands = 0;
    ui::load_answers("dialog 7: set 3 renamed\ndialog 7: set 1 renamed\ndialog 7: check 4\ndialog 7: uncheck 4\n",
                     "answers");
    EXPECT_EQ(ui::dialog_box(dialog, 1, counting_proc, 0), 11);
    EXPECT_EQ(other_commands, 0);
    const auto& lines = ui::transcript();
    for (const char* line : {"dialog 7: control 3 cannot be set", "dialog 7: control 1 cannot be set",
                             "dialog 7: control 4 cannot be checked", "dialog 7: control 4 cannot be unchecked",
                             "  1 default-button \"OK\"", "  3 check \"Flag\" unchecked", "  4 edit \"\""})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST(HeadlessUi, MalformedScriptsNameTheirLine) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"\nmsgbox Title = MAYBE\n", "a:2: the answer must be OK, YES or NO: MAYBE"},
        {"dialog x: click 1\n", "a:1: not a number: x"},
        {"dialog 1 5: click 1\n", "a:1: expected '@<updates>': 5"},
        {"wave 1\n", "a:1: unknown line: wave"},
    };
    for (const auto& c : cases) {
        ui::reset();
        try {
            ui::load_answers(c.script, "a");
            ADD_FAILURE() << c.script;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A value is written where its name leads, as the tool set writes every file: the
// file a link leads to, into a named pipe as it stands; a folder in the way is refused
// and leaves nothing behind.
TEST(SettingsStore, AValueIsWrittenWhereItsNameLeads) {
    namespace fs = std::filesystem;
    namespace store = hostsdk::settings_store;
    test_support::TempDir folder;
    ::setenv("MESHWRIGHT_SETTINGS_ROOT", folder.path().c_str(), 1);
    const char* key = "SOFTWARE\\Qelvin\\meshwright8";
    const fs::path key_folder = folder.make_directory("HKLM/SOFTWARE/Qelvin/meshwright8");
    fs::create_symlink(folder.write_file("elsewhere/email", "old"), key_folder / "email");
    ASSERT_EQ(::mkfifo((key_folder / "scene_type").c_str(), 0600), 0);
    test_support::PipeReader reader(key_folder / "scene_type");
    folder.make_directory("HKLM/SOFTWARE/Qelvin/meshwright8/only_selected");

    EXPECT_TRUE(store::set_value(key, "email", "artist@example.org"));
    EXPECT_TRUE(store::set_value(key, "scene_type", "dungeon"));
    EXPECT_FALSE(store::set_value(key, "only_selected", "true"));

    EXPECT_TRUE(fs::is_symlink(key_folder / "email"));
    EXPECT_EQ(folder.read_file("elsewhere/email"), "artist@example.org");
    EXPECT_TRUE(fs::is_fifo(key_folder / "scene_type"));
    EXPECT_EQ(reader.bytes(), "dungeon");
    EXPECT_TRUE(fs::is_directory(key_folder / "only_selected"));
    EXPECT_EQ(std::distance(fs::directory_iterator(key_folder), fs::directory_iterator()), 3);
    ::unsetenv("MESHWRIGHT_SETTINGS_ROOT");
}

}  // namespace
