/*
 * Runs the exporter's extraction stage end to end through ExportFixture, which reads a small text
 * scene (one "node" line per node, followed by its flags, position, offset, object and modifier
 * lines), runs the export and then exposes the error and warning streams, the extracted scene and
 * the host scene. Each test changes ExporterSettings before run(). Tests that turn export_ostrel
 * off check what extraction alone produces. The cases cover name collisions, qualification by
 * selection and visibility, relative transforms and pivots, unit snapping, object kinds,
 * cancelling, skin modifiers, material merging, the debug log and a chain thirty thousand levels
 * deep.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "export_fixture.h"
#include "support/temp_dir.h"

namespace {

// Both children of root are named twin. Extraction still keeps both, so root ends with 2 children
// and the scene with 3 nodes, while the collision is reported exactly once.
TEST(NodeExtraction, SiblingsOfOneNameAreBothKeptAndReportedOnce) {
    ExportFixture exported(R"(meshwright-scene 1
node root
node twin parent root
node twin parent root
)");
    exported.run();
    EXPECT_EQ(exported.errors(), "Node name collision for twin\n");
    EXPECT_EQ(exported.node("root")->children().size(), 2u);
    EXPECT_EQ(exported.driver().scene().nodes().size(), 3u);
}

// hider is hidden and export_hidden is off, so hider and everything under it are dropped, even
// child and grandchild, which carry no hidden flag. The single warning names only hider. shown has
// no object line, which gives the second warning, and it is the only node left.
TEST(NodeExtraction, HiddenSubtreeIsLeftOutWithOneWarning) {
    ExportFixture exported(R"(meshwright-scene 1
node shown
node hider
flags hidden
node child parent hider
node grandchild parent child
)");
    exported.settings().export_hidden = false;
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    EXPECT_EQ(exported.warnings(),
              "Node hider was disqualified from export and qualified child nodes were ignored\n"
              "No object for node shown\n");
    EXPECT_EQ(exported.driver().scene().nodes().size(), 1u);
}

// Each row gives the node's flags, the three settings and whether the single node n survives. Row
// two shows only_selected dropping an unselected node. The last two rows show that a selected
// hidden node is kept only while export_hidden is on.
TEST(NodeExtraction, QualificationTable) {
    const struct {
        const char* flags;
        bool only_selected, only_unselected, export_hidden, qualifies;
    } cases[] = {
        {"", false, false, true, true},           {"", true, false, true, false},
        {"selected", true, false, true, true},    {"selected", false, true, true, false},
        {"selected hidden", true, false, false, false}, {"selected hidden", true, false, true, true},
    };
    for (const auto& c : cases) {
        // A "flags" line is written only when the row has flags, so the empty rows yield a scene
        // of just "node n".
        ExportFixture exported(std::string("meshwright-scene 1\nnode n\n") + (*c.flags ? "flags " : "") + c.flags + "\n");
        exported.settings().only_selected = c.only_selected;
        exported.settings().only_unselected = c.only_unselected;
        exported.settings().export_hidden = c.export_hidden;
        EXPECT_EQ(exported.run().scene().nodes().size(), c.qualifies ? 1u : 0u) << c.flags << c.only_selected;
    }
}

// The parent sits at x=10 and the child at (12,3,0), so the child's translation row must be
// (2,3,0,1), its position minus the parent's. The first three offset values become the pivot's
// translation row. The pivot's first row comes out as (2,0,0,0), and for that pivot the test
// expects the scaling-pivot error.
TEST(NodeExtraction, TransformsArRelativeToTheParentAndPivotsFollowTheOffset) {
    ExportFixture exported(R"(meshwright-scene 1
node parent
position 10 0 0
node child parent parent
position 12 3 0
offset 1 2 3 0 0 0 1 2 1 1
)");
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    const st::Node* child = exported.node("child");
    EXPECT_EQ(child->transform().row(3), (st::Vector<4>{{2, 3, 0, 1}}));
    EXPECT_EQ(child->pivot().row(3), (st::Vector<4>{{1, 2, 3, 1}}));
    EXPECT_EQ(child->pivot().row(0), (st::Vector<4>{{2, 0, 0, 0}}));
    EXPECT_EQ(exported.errors(), "Node child has a scaling pivot transform\n");
}

// With a unit of 0.5: 1.2/0.5=2.4 rounds to 2 units, giving 1.0; -0.76/0.5=-1.52 rounds to -2,
// giving -1.0; 0.25/0.5=0.5 rounds away from zero to 1, giving 0.5.
TEST(NodeExtraction, SnappedTranslationsAndRounding) {
    ExportFixture exported("meshwright-scene 1\nnode n\nposition 1.2 -0.76 0.25\n");
    exported.settings().snap_to_unit = true;
    exported.settings().snap_to_unit_unit = 0.5;
    exported.run();
    EXPECT_EQ(exported.node("n")->transform().row(3), (st::Vector<4>{{1.0, -1.0, 0.5, 1}}));

    // Halves round away from zero: 1.25/0.5=2.5 becomes 3 units, or 1.5, and -2.5 by a unit of 1
    // becomes -3. The quotient 1e10/0.5=2e10 lies outside int32 yet comes back exact, and a zero,
    // negative or NaN unit returns the value unchanged.
    const struct {
        double value, unit, rounded;
    } cases[] = {
        {1.2, 0.5, 1.0},   {1.25, 0.5, 1.5}, {-1.25, 0.5, -1.5}, {0.2, 0.5, 0.0},
        {2.5, 1.0, 3.0},   {-2.5, 1.0, -3.0},
        // Beyond the 32-bit quotient range, still rounded.
        {1e10, 0.5, 1e10},
        // A unit that is no positive number rounds nothing.
        {1.2, 0.0, 1.2},   {1.2, -1.0, 1.2}, {1.2, std::nan(""), 1.2},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_unit(c.value, c.unit), c.rounded) << c.value << " by " << c.unit;
}

// Both nodes have helper objects, so the snap warning is the only one. It appears once even though
// two positions were snapped. b keeps 2.7, which is compared as a float because 2.7 has no exact
// binary form.
TEST(NodeExtraction, AUnitOfZeroSnapsNothingAndSaysSoOnce) {
    ExportFixture exported(
        "meshwright-scene 1\nnode a\nposition 1.3 0 0\nobject helper\nnode b\nposition 2.7 0 0\nobject helper\n");
    exported.settings().snap_to_unit = true;
    exported.settings().snap_to_unit_unit = 0.0;
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    EXPECT_FLOAT_EQ(exported.node("b")->transform().at(3, 0), 2.7f);
    EXPECT_EQ(exported.warnings(), "Snap to unit ignored: the unit 0 is not a positive number\n");
}

// A helper object leaves the node's object null. A node with no object line and a node with an
// unrecognised type code each produce a warning. Every host node must afterwards report zero open
// objects, so every object opened during extraction, skipped ones included, must have been
// released.
TEST(NodeExtraction, ObjectKinds) {
    ExportFixture exported(R"(meshwright-scene 1
node dummy
object helper
node empty
node odd
object 9
)");
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    EXPECT_EQ(exported.node("dummy")->object(), nullptr);
    EXPECT_EQ(exported.warnings(),
              "No object for node empty\nUnknown object type for node odd, object not extracted\n");
    for (const auto& node : exported.host_scene().nodes()) EXPECT_EQ(node->open_objects(), 0) << node->GetName();
}

// The host reports cancel at its fourth poll, during the object pass. The run must not finish, and
// the host scene must still be initialised and released exactly once. The skin modifier must end
// enabled again, with two notifications.
TEST(NodeExtraction, CancelStopsTheRunAndRestoresTheHostScene) {
    ExportFixture exported(R"(meshwright-scene 1
node a
modifier skin
node b
node c
)");
    // Polls: three in the node pass, then the first of the object pass.
    exported.host().cancel_at_poll = 4;
    exported.run();
    EXPECT_FALSE(exported.finished());
    EXPECT_EQ(exported.host_scene().initialisations(), 1);
    EXPECT_EQ(exported.host_scene().releases(), 1);
    const hostsdk::Modifier& skin = *exported.host_scene().modifiers().front();
    EXPECT_EQ(skin.flags() & hostsdk::modifier_disabled_flag, 0u);
    EXPECT_EQ(skin.notifications().size(), 2u);
}

// The modifiers are a skin, an unrelated one and a skin already marked off. The first skin is also
// attached to node b, yet it must get exactly two notifications and end with flags 0. The
// unrelated modifier gets nothing, and the skin that was off gets nothing and stays disabled.
TEST(NodeExtraction, SkinModifiersAreSwitchedOffOnceAndBackOn) {
    auto scene = fixture::read_scene(R"(meshwright-scene 1
node a
modifier skin
modifier other
modifier skin off
node b
)",
                                     "test.scene");
    // One modifier shared by two nodes is handled once.
    hostsdk::Modifier* shared = scene->nodes()[0]->modifiers[0];
    scene->nodes()[1]->modifiers.push_back(shared);
    ExportFixture exported(std::move(scene));
    exported.run();
    const auto& modifiers = exported.host_scene().modifiers();
    ASSERT_EQ(modifiers[0]->notifications().size(), 2u);
    const hostsdk::Notification& sent = modifiers[0]->notifications()[0];
    // These checks pin the exact fields of the first notification the host receives.
    EXPECT_EQ(sent.parts, 0x80003FFFu);
    EXPECT_EQ(sent.message, 0x50u);
    EXPECT_EQ(sent.targets, 0xFFFFFFF0u);
    EXPECT_EQ(sent.start, INT32_MIN);
    EXPECT_EQ(modifiers[0]->flags(), 0u);
    EXPECT_TRUE(modifiers[1]->notifications().empty());
    EXPECT_TRUE(modifiers[2]->notifications().empty());
    EXPECT_EQ(modifiers[2]->flags(), hostsdk::modifier_disabled_flag);
}

// The duplicate wood and stone submaterials collapse to one entry each, and a single warning
// covers every collision. The repeated top-level material multi is still listed a second time.
TEST(NodeExtraction, SubMaterialsOfOneNameMergeWithOneWarning) {
    ExportFixture exported(R"(meshwright-scene 1
material multi
submaterial multi wood
submaterial multi wood
material other
submaterial other stone
submaterial other stone
material multi
)");
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    EXPECT_EQ(exported.warnings(), "There were material name collisions, merged\n");
    std::vector<std::string> names;
    for (const st::Material* material : exported.driver().scene().materials()) names.push_back(material->name);
    EXPECT_EQ(names, (std::vector<std::string>{"multi", "wood", "other", "stone", "multi"}));
}

// Each heading is searched for from the previous match, so the headings must appear in this order.
// The tree dump indents d, the fourth level, by three spaces, and the last heading depends on
// whether any warnings were raised.
TEST(NodeExtraction, DebugLogHoldsTheStagesInOrderAndTheTreeDump) {
    ExportFixture exported(R"(meshwright-scene 1
node a
object helper
node b parent a
object helper
node c parent b
object helper
node d parent c
object helper
)");
    exported.settings().debug_output = true;
    exported.settings().debug_output_filename = (exported.folder() / "debug.txt").string();
    { exported.run(); }
    const std::string log = exported.folder().read_file("debug.txt");
    std::size_t at = 0;
    for (const char* heading : {"Extracting nodes:", "\n   d\n", "Extracting materials:",
                                "Extracting objects and controllers:", "Scenetree dump:", "There are 4 nodes in the scene",
                                "Serializing to brine", "Serializing to ostrel", "Export done, summary:", "No errors",
                                exported.warnings().empty() ? "No warnings" : "Warnings:"}) {
        const auto found = log.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading << " after " << at << " in\n" << log;
        at = found;
    }
}

// A chain far deeper than a walk that recurses once per level survives, beside a
// hidden chain as deep, which the disqualification check walks all the way down.
TEST(NodeExtraction, ChainOfThirtyThousandLevelsExportsWhole) {
    // Builds a visible chain n0 to n29999, each node with a helper object, next to a hidden chain
    // h0 to h29999.
    constexpr int depth = 30000;
    std::string text = "meshwright-scene 1\nnode n0\nobject helper\nnode h0\nflags hidden\n";
    for (int i = 1; i < depth; ++i) {
        const std::string level = std::to_string(i), above = std::to_string(i - 1);
        text += "node n" + level + " parent n" + above + "\nobject helper\n";
        text += "node h" + level + " parent h" + above + "\nflags hidden\n";
    }
    // h30000 has neither a hidden flag nor an object. If it were kept it would add a "No object"
    // warning, so the single expected warning shows it was dropped with h0's subtree.
    text += "node h" + std::to_string(depth) + " parent h" + std::to_string(depth - 1) + "\n";
    ExportFixture exported(text);
    exported.settings().export_hidden = false;
    exported.run();
    ASSERT_TRUE(exported.finished());
    EXPECT_EQ(exported.errors(), "");
    EXPECT_EQ(exported.warnings(), "Node h0 was disqualified from export and qualified child nodes were ignored\n");

    const auto& nodes = exported.driver().scene().nodes();
    // Nodes come out in chain order. Each node's parent is the one before it, and every node
    // except the last has exactly one child.
    ASSERT_EQ(nodes.size(), std::size_t{depth});
    const st::Node* above = nullptr;
    int level = 0;
    for (st::Node* node : nodes) {
        ASSERT_EQ(node->name(), "n" + std::to_string(level)) << "node " << level;
        ASSERT_EQ(node->parent(), above) << "node " << level;
        ASSERT_EQ(node->children().size(), level + 1 < depth ? 1u : 0u) << "node " << level;
        above = node;
        ++level;
    }
    // A lower bound of 64 bytes per node, 1,920,000 bytes in all, shows that the whole chain
    // reached the model file.
    EXPECT_GT(std::filesystem::file_size(exported.model_file()), std::uintmax_t{depth} * 64);
}

}  // namespace
