/*
 * Loads the built plugin library and checks what the host sees: the library description, the class
 * descriptor, and the extensions and version of the exporter it creates. Also checks how the model
 * and intermediate file names are derived from the chosen name. Finally it covers how
 * ExporterSettings load and save through a settings store rooted at MESHWRIGHT_SETTINGS_ROOT,
 * which each test points at a fresh temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "exporter_plugin.h"
#include "ostrelx/hostsdk/settings_store.h"
#include "plugin_library.h"
#include "support/temp_dir.h"

namespace {

TEST(PlugIn, EntryPointsAndExporterAsTheHostSeesThem) {
    PluginLibrary library(MESHWRIGHT_PLUGIN_LIBRARY);
    EXPECT_EQ(library.description(), "Ostrel Exporter PlugIn");
    hostsdk::ClassDesc& descriptor = library.exporter_class();
    EXPECT_STREQ(descriptor.ClassName(), "OstrelExporterPlugIn");
    EXPECT_EQ(descriptor.ClassID(), (hostsdk::Class_ID{0x47F651B2, 0x62C378B4}));
    EXPECT_EQ(descriptor.IsPublic(), 1);

    test_support::TempDir settings;
    ::setenv("MESHWRIGHT_SETTINGS_ROOT", settings.path().c_str(), 1);
    std::unique_ptr<hostsdk::SceneExport> exporter(static_cast<hostsdk::SceneExport*>(descriptor.Create(false)));
    ASSERT_NE(exporter, nullptr);
    EXPECT_STREQ(exporter->Ext(0), "OSTREL");
    // An index past the only extension returns an empty string.
    EXPECT_STREQ(exporter->Ext(1), "");
    EXPECT_EQ(exporter->ExtCount(), 1);
    EXPECT_EQ(exporter->Version(), 100u);
}

// The extension matches without regard to case and is replaced by lowercase .ostrel and .brine. A
// name without it gets them appended with every character kept, and backslash paths work like
// slash paths.
TEST(PlugIn, ModelAndIntermediateFileNames) {
    const struct {
        const char* chosen;
        const char* model;
        const char* intermediate;
    } cases[] = {
        {"/home/u/scenes/ship.ostrel", "/home/u/scenes/ship.ostrel", "/home/u/scenes/ship.brine"},
        {"C:\\scenes\\ship.OSTREL", "C:\\scenes\\ship.ostrel", "C:\\scenes\\ship.brine"},
        {"abcde", "abcde.ostrel", "abcde.brine"},
        // A name without the extension keeps every character.
        {"/tmp/harbour_v2", "/tmp/harbour_v2.ostrel", "/tmp/harbour_v2.brine"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_file_name(c.chosen), c.model);
        EXPECT_EQ(intermediate_file_name(c.chosen), c.intermediate);
    }
}

class Settings : public testing::Test {
protected:
    // Points the store at this test's empty folder, so every test starts with nothing stored.
    void SetUp() override { ::setenv("MESHWRIGHT_SETTINGS_ROOT", folder.path().c_str(), 1); }
    void store(const char* key, const char* name, const char* text) {
        ASSERT_TRUE(hostsdk::settings_store::set_value(key, name, text));
    }
    test_support::TempDir folder;
};

TEST_F(Settings, DefaultsWithoutAnyKey) {
    const ExporterSettings settings;
    EXPECT_FALSE(settings.only_selected);
    EXPECT_TRUE(settings.export_hidden);
    EXPECT_EQ(settings.debug_output_filename, "c:\\meshwright_debug.txt");
    EXPECT_EQ(settings.brinetoostrel_tool_path, "c:\\brinetoostrel.exe");
    EXPECT_EQ(settings.snap_to_unit_unit, 0.01);
    EXPECT_EQ(settings.absolute_bounds_inc_val, 0.5);
    EXPECT_EQ(settings.scene_type, "");
}

// The fallback key alone is ignored and export_hidden keeps its default of true. Once the newer
// key holds any value, names missing from it are looked up in the fallback key.
TEST_F(Settings, TheOlderKeyIsAskedOnlyWhenTheNewerOneExists) {
    store(fallback_settings_key, "export_hidden", "false");
    EXPECT_TRUE(ExporterSettings().export_hidden);
    store(settings_key, "only_selected", "true");
    const ExporterSettings settings;
    EXPECT_FALSE(settings.export_hidden);
    EXPECT_TRUE(settings.only_selected);
}

// A boolean is true only for the exact text "true", so "True" and "1" read as false. A number
// takes its leading number: "abc" gives 0 and "  2.5cm" gives 2.5.
TEST_F(Settings, TextsAreReadStrictly) {
    store(settings_key, "only_selected", "True");
    store(settings_key, "snap_to_unit", "1");
    store(settings_key, "snap_to_unit_unit", "abc");
    store(settings_key, "absolute_bounds_inc_val", "  2.5cm");
    const ExporterSettings settings;
    EXPECT_FALSE(settings.only_selected);
    EXPECT_FALSE(settings.snap_to_unit);
    EXPECT_EQ(settings.snap_to_unit_unit, 0.0);
    EXPECT_EQ(settings.absolute_bounds_inc_val, 2.5);
}

// save writes one file per option, 14 in all, and leaves no dot-prefixed temporary file behind. A
// freshly built ExporterSettings reads the values back.
TEST_F(Settings, SaveWritesEveryOptionAndLoadsItBack) {
    ExporterSettings settings;
    settings.only_unselected = true;
    settings.email = "artist@example.com";
    settings.save();
    EXPECT_EQ(folder.read_file("HKLM/SOFTWARE/Qelvin/meshwright8/snap_to_unit_unit"), "0.01");
    EXPECT_EQ(folder.read_file("HKLM/SOFTWARE/Qelvin/meshwright8/absolute_bounds_inc_val"), "0.5");
    EXPECT_EQ(folder.read_file("HKLM/SOFTWARE/Qelvin/meshwright8/only_unselected"), "true");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "HKLM/SOFTWARE/Qelvin/meshwright8")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "temporary file left behind";
        ++files;
    }
    EXPECT_EQ(files, 14u);
    const ExporterSettings loaded;
    EXPECT_TRUE(loaded.only_unselected);
    EXPECT_EQ(loaded.email, "artist@example.com");
}

// A key or name that uses ".." to climb out is refused by both set and query, and nothing is
// written outside the root.
TEST_F(Settings, StoreRefusesNamesThatLeaveTheirKey) {
    EXPECT_FALSE(hostsdk::settings_store::set_value("SOFTWARE\\..\\..\\x", "v", "t"));
    EXPECT_FALSE(hostsdk::settings_store::set_value(settings_key, "../v", "t"));
    EXPECT_FALSE(hostsdk::settings_store::query_value(settings_key, "..").has_value());
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

}  // namespace
