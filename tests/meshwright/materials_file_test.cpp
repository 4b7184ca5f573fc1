/*
 * Tests how an export finds and reads its materials definition file. First they check the pure
 * helpers: the path built from the description line beside the export, the file-name helpers, how
 * includes are handled, and reading only regular files. Then they use `Locate`, which builds an
 * `ExportFixture`, loads scripted UI answers and runs `Meshwright::locate_materials_file`. Each of
 * those tests checks the text stored in the scene and counts what the headless UI wrote to its
 * transcript, so the dialog flow is checked through its transcript lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "export_fixture.h"
#include "materials_file.h"
#include "ostrelx/utility/xml.h"

namespace {

namespace ui = hostsdk::ui;

// One row of the path table: the export path, the description text and the materials path expected
// from them, or empty when nothing usable is found.
struct PathCase {
    const char* brine_file;
    const char* description;
    const char* expected;
};

TEST(MaterialsFile, PathFromTheDescriptionLine) {
    // Worked example: in "C:\\game\\data\\levels\\ship.brine" the part before the last "/data/" is
    // "C:/game", with backslashes turned to forward slashes, and "data\\materials.xml" joins it as
    // "C:/game/data/materials.xml". In ".../game/data/x/data/ship.brine" the last "/data/" leaves
    // "/home/u/game/data/x" as the root.
    const PathCase cases[] = {
        // Rooted at the part of the export path before its last "/data/".
        {"C:\\game\\data\\levels\\ship.brine", "<ostrel materials=\"data\\materials.xml\"/>",
         "C:/game/data/materials.xml"},
        {"C:\\game\\data\\levels\\ship.brine", "<ostrel materials=\"/data/materials.xml\"/>",
         "C:/game/data/materials.xml"},
        {"/home/u/game/data/levels/ship.brine", "<ostrel materials=\"data/materials.xml\"/>",
         "/home/u/game/data/materials.xml"},
        {"/home/u/game/data/x/data/ship.brine", "<ostrel materials=\"/data/m.xml\"/>", "/home/u/game/data/x/data/m.xml"},
        // Outside a data tree the attribute stands alone, rooted with "/".
        {"/home/u/levels/ship.brine", "<ostrel materials=\"data\\materials.xml\"/>", "/data/materials.xml"},
        // Without the attribute only the tree's root remains.
        {"/home/u/game/data/levels/ship.brine", "<ostrel/>", "/home/u/game"},
        // The first line holding "<ostrel" is the one read; lines before it are skipped.
        {"/g/data/s.brine", "<?xml version=\"1.0\"?>\n<ostrel materials=\"a.xml\"/>\n<ostrel materials=\"b.xml\"/>",
         "/g/a.xml"},
        // Nothing usable: no such line, or a line that is not one element.
        {"/g/data/s.brine", "<other materials=\"a.xml\"/>\n", ""},
        {"/g/data/s.brine", "<ostrel materials=\"a.xml\">\n</ostrel>", ""},
        {"/g/data/s.brine", "<ostrel materials=\"a.xml\"", ""},
        {"/g/data/s.brine", "", ""},
    };
    // The description is given as a stream, and each failure message shows the text that produced
    // it.
    for (const PathCase& c : cases) {
        std::istringstream description(c.description);
        EXPECT_EQ(materials_path_from_description(description, c.brine_file), c.expected) << c.description;
    }
}

// The ".xml" name replaces only an extension in the last path component, so "lev.els/ship" gains
// ".xml" instead of losing ".els". `folder_of` splits at either separator and gives an empty
// string when there is none.
TEST(MaterialsFile, DescriptionAndFolderNames) {
    EXPECT_EQ(materials_description_file_name("/g/data/levels/ship.brine"), "/g/data/levels/ship.xml");
    EXPECT_EQ(materials_description_file_name("/g/lev.els/ship"), "/g/lev.els/ship.xml");
    EXPECT_EQ(folder_of("/g/data/ship.brine"), "/g/data");
    EXPECT_EQ(folder_of("C:\\g\\ship.brine"), "C:\\g");
    EXPECT_EQ(folder_of("ship.brine"), "");
}

TEST(MaterialsFile, IncludesInOutsideFilesAreNeverFollowed) {
    const test_support::TempDir folder;
    const auto secret = folder.write_file("secret.xml", "<secret/>");
    const std::string include = "<xi:include href=\"" + secret.string() + "\"/>";
    // The description line's include does not open the file, and the switch is as before.
    std::istringstream description("<ostrel materials=\"m.xml\">" + include + "</ostrel>");
    EXPECT_EQ(materials_path_from_description(description, "/g/data/s.brine"), "/g/m.xml");
    // The global include switch reads true after each call, so parsing in either helper leaves it
    // as it found it.
    EXPECT_TRUE(ost::xml_process_includes);
    // An include of a missing file would fail the parse if it were followed.
    EXPECT_TRUE(is_well_formed_xml("<materials><xi:include href=\"/no/such/file.xml\"/></materials>"));
    EXPECT_TRUE(ost::xml_process_includes);
    EXPECT_FALSE(is_well_formed_xml(""));
    EXPECT_FALSE(is_well_formed_xml("<materials>"));
    // The string has an explicit length of 7, so the NUL byte is part of the text and makes it
    // malformed.
    EXPECT_FALSE(is_well_formed_xml(std::string("<m>\0</m", 7)));
}

// The text comes back byte for byte, CR and NUL included. A folder or a missing path gives an
// empty string instead of an error.
TEST(MaterialsFile, OnlyRegularFilesAreRead) {
    const test_support::TempDir folder;
    const std::string bytes("<m>\r\n\0</m>", 10);
    const auto file = folder.write_file("m.xml", bytes);
    EXPECT_EQ(read_materials_text(file.string()), bytes);
    EXPECT_EQ(read_materials_text(folder.path().string()), "");
    EXPECT_EQ(read_materials_text((folder / "missing.xml").string()), "");
}

// One locate over a fixture export whose intermediate file lies in `folder`/game/data/levels.
struct Locate {
    // The intermediate export path lies under game/data/levels, so the data-tree root is
    // `folder`/game. Answers are loaded only after the fixture is built.
    explicit Locate(std::string_view answers) : fixture("meshwright-scene 1\n") {
        ui::load_answers(answers, "answers");
        brine = (fixture.folder() / "game/data/levels/ship.brine").string();
        fixture.folder().make_directory("game/data/levels");
    }
    // Each call makes a new driver over the fixture's settings, host and exporter channels. It
    // returns the materials text that the locate stored in the scene, which is empty when the user
    // went on without one.
    std::string run() {
        Meshwright driver(brine, "ship.ostrel", fixture.settings(), nullptr, &fixture.host(), &fixture.exporter(),
                          fixture.exporter().warnings(), fixture.exporter().errors(), fixture.exporter().info());
        driver.locate_materials_file();
        return driver.scene().materials_file;
    }
    // Writes ship.xml beside ship.brine, which is the name `materials_description_file_name` gives
    // for the export.
    std::string description(std::string_view line) {
        return fixture.folder().write_file("game/data/levels/ship.xml", line).string();
    }
    std::string file(const char* relative, std::string_view bytes) {
        return fixture.folder().write_file(relative, bytes).string();
    }
    // Transcript lines holding `text`.
    int shown(std::string_view text) const {
        const auto& lines = ui::transcript();
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; }));
    }

    ExportFixture fixture;
    std::string brine;
};

// The smallest materials document these tests treat as parsing.
constexpr const char* good_materials = "<materials><material name=\"stone\"/></materials>";

// The XML declaration on the first line is skipped. "data\\materials.xml" then resolves to
// game/data/materials.xml. No dialog is shown because the transcript stays empty.
TEST(MaterialsFile, DescriptionBesideTheExportNamesTheFile) {
    Locate locate("");
    locate.file("game/data/materials.xml", good_materials);
    locate.description("<?xml version=\"1.0\"?>\n<ostrel materials=\"data\\materials.xml\"/>\n");
    EXPECT_EQ(locate.run(), good_materials);
    EXPECT_TRUE(ui::transcript().empty());
}

TEST(MaterialsFile, UnattendedUserGoesOnWithoutMaterials) {
    // No description: the chooser is cancelled and "Yes" ends the question.
    Locate locate("");
    EXPECT_EQ(locate.run(), "");
    // The chooser opens in the export's own folder, offering an "All" and an "XML" filter.
    EXPECT_EQ(locate.shown("open file \"Materials definition file for object not found; please select one\" in \"" +
                           (locate.fixture.folder() / "game/data/levels").string() +
                           "\" filters \"All\"=\"*.*\" \"XML\"=\"*.XML\"*"),
              1);
    EXPECT_EQ(locate.shown("open file -> cancel"), 1);
    EXPECT_EQ(locate.shown("\"Consider\" \"You have not selected a materials.xml file."), 1);
    EXPECT_EQ(locate.shown("-> YES"), 1);
}

// An empty, malformed or missing file all lead to the same parse question. With no script the
// answer is NO, which ends the search without ever opening the chooser.
TEST(MaterialsFile, UnparsableFileAsksAgainAndUnattendedAnswerIsNo) {
    struct Case {
        const char* name;
        const char* materials;  // null: no such file
    };
    const Case cases[] = {{"empty", ""}, {"malformed", "<materials>"}, {"missing", nullptr}};
    for (const Case& c : cases) {
        Locate locate("");
        if (c.materials) locate.file("game/data/m.xml", c.materials);
        locate.description("<ostrel materials=\"m.xml\"/>");
        EXPECT_EQ(locate.run(), "") << c.name;
        EXPECT_EQ(locate.shown("\"Consider\" \"Unable to parse the materials.xml file."), 1) << c.name;
        EXPECT_EQ(locate.shown("-> NO"), 1) << c.name;
        EXPECT_EQ(locate.shown("open file"), 0) << c.name;
    }
}

// "<ostrel/>" leaves only the tree root, which is a folder. Reading a folder gives no text, so it
// fails to parse exactly once.
TEST(MaterialsFile, AttributeMissingNamesTheTreeFolderWhichDoesNotParse) {
    Locate locate("");
    locate.description("<ostrel/>");
    EXPECT_EQ(locate.run(), "");
    EXPECT_EQ(locate.shown("Unable to parse"), 1);
}

TEST(MaterialsFile, UserPicksAnotherFileAfterAFailure) {
    Locate locate("msgbox Consider = YES\nopen cancel\nmsgbox Consider = YES\n");
    const std::string good = locate.file("elsewhere/good.xml", good_materials);
    // These answers add to the ones the constructor loaded, so the chooser first takes "cancel"
    // and then this file.
    ui::load_answers("open = " + good + "\n", "more answers");
    locate.file("game/data/m.xml", "not xml");
    locate.description("<ostrel materials=\"m.xml\"/>");
    // Unable to parse -> YES, cancelled chooser (empty path) -> Unable to parse -> YES, good file.
    EXPECT_EQ(locate.run(), good_materials);
    EXPECT_EQ(locate.shown("Unable to parse"), 2);
    EXPECT_EQ(locate.shown("open file -> \"" + good + "\""), 1);
}

// After a cancel, answering NO to "You have not selected" opens the chooser again. The missing
// file is refused, and the chooser takes the next answer.
TEST(MaterialsFile, NoAnswerAsksForTheFileAgain) {
    Locate locate("open cancel\nmsgbox Consider = NO\n");
    const std::string missing = (locate.fixture.folder() / "nothing.xml").string();
    const std::string good = locate.file("good.xml", good_materials);
    ui::load_answers("open = " + missing + "\nopen = " + good + "\n", "more answers");
    EXPECT_EQ(locate.run(), good_materials);
    EXPECT_EQ(locate.shown("You have not selected"), 1);
    // The dialog refuses a file that does not exist, as it requires the file to exist.
    EXPECT_EQ(locate.shown("open file refused \"" + missing + "\""), 1);
}

}  // namespace
