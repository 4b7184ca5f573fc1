/*
 * Tests the model file an export writes. They check that it loads back as an object list with
 * animation data first and a model for the mesh node, and that no file is written when the option
 * is off. Other tests check that the same scene gives the same bytes when exported twice, and that
 * a vertex that is not a number is warned about but still kept. Each test builds an
 * `ExportFixture`, runs it, and either loads the file it wrote or checks that the file is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "export_fixture.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/geometry.h"
#include "ostrelx/scene/model.h"
#include "scene/object_list_bytes.h"
#include "support/temp_dir.h"

namespace {

// A moving root with a child mesh that looks at a third node: links, keys and a
// constraint in the file as well.
constexpr const char* two_node_scene = R"(meshwright-scene 1
time 0 9600
material steel
node crane
key position 0 0 0 0
key position 4800 0 2 0
key position 9600 1 2 0
node hook
position 3 0 0
node tri parent crane
material steel
lookat hook
object mesh
v 0 0 0
v 1 0 0
v 0 1 0
f 0 1 2
)";

TEST(ModelFile, DirectPathWritesTheSceneThatReadsBack) {
    ExportFixture exported(one_triangle_scene);
    exported.run();
    ASSERT_TRUE(exported.finished());

    // The bytes are read back through the same object-list loader, and they must hold at least
    // five objects.
    const ost::PersistentObjectList loaded = ost::test::load(test_support::read_file(exported.model_file()));
    ASSERT_GE(loaded.size(), 5u);
    EXPECT_EQ(loaded[0].type_id(), ost::AnimationData::class_id);
    bool found = false;
    for (const auto& object : loaded.objects())
        if (object->name == ost::Symbol("tri")) found = object->type_id() == ost::Model::class_id;
    EXPECT_TRUE(found) << "no model named tri";
}

TEST(ModelFile, NoFileWithoutTheModelFileOption) {
    ExportFixture exported(one_triangle_scene);
    exported.settings().export_ostrel = false;
    exported.run();
    EXPECT_TRUE(exported.finished());
    EXPECT_FALSE(std::filesystem::exists(exported.model_file()));
}

// Two separate fixtures export the same scene, and their files must match byte for byte.
TEST(ModelFile, OneSceneExportedTwiceGivesTheSameBytes) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
        ExportFixture exported(two_node_scene);
        exported.run();
        ASSERT_TRUE(exported.finished());
        const std::string bytes = test_support::read_file(exported.model_file());
        if (run == 0) {
            first = bytes;
            const ost::PersistentObjectList loaded = ost::test::load(bytes);
            // The first run also checks that the "lookat" line produced exactly one look-at
            // rotation controller named after "tri".
            std::size_t look_ats = 0;
            for (const auto& object : loaded.objects())
                look_ats += object->name == ost::Symbol("tri.LookAtConstrRotationController") ? 1 : 0;
            EXPECT_EQ(look_ats, 1u);
        } else {
            EXPECT_EQ(bytes, first);
        }
    }
}

// A flat grid of 10 by 10 vertices named "grid", two triangles a square, with the
// vertex at (3, 5) moved to (nan, 5, 0), as a broken model gives it.
std::string grid_with_a_broken_vertex() {
    // Vertex index is 10·y + x, so the broken vertex at (3, 5) is vertex 53. Each grid cell with
    // lower corner a has its right neighbour b = a + 1, the corner above c = a + 10 and the
    // diagonal d = c + 1. The cell is split into triangles a, b, d and a, d, c, which gives 9 × 9
    // × 2 = 162 faces.
    std::string text = "meshwright-scene 1\nnode grid\nobject mesh\n";
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            text += (x == 3 && y == 5 ? std::string("v nan") : "v " + std::to_string(x)) + " " + std::to_string(y) +
                    " 0\n";
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            const int a = 10 * y + x, b = a + 1, c = a + 10, d = c + 1;
            text += "f " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(d) + "\n";
            text += "f " + std::to_string(a) + " " + std::to_string(d) + " " + std::to_string(c) + "\n";
        }
    return text;
}

// The NaN vertex brings a warning but no error. The written geometry still holds all 100 vertices,
// so no vertex was merged with the broken one.
TEST(ModelFile, AVertexThatIsNotANumberTakesNoSoundOneWithItAndIsReported) {
    ExportFixture exported(grid_with_a_broken_vertex());
    exported.run();
    ASSERT_TRUE(exported.finished());
    EXPECT_NE(exported.warnings().find("Mesh grid has vertex positions that are not finite numbers\n"),
              std::string::npos)
        << exported.warnings();
    EXPECT_EQ(exported.errors(), "");

    const ost::PersistentObjectList loaded = ost::test::load(test_support::read_file(exported.model_file()));
    const ost::Geometry* geometry = nullptr;
    for (const auto& object : loaded.objects())
        if (object->name == ost::Symbol("grid.Geometry")) geometry = dynamic_cast<const ost::Geometry*>(object.get());
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->vertex_count, 100u) << "every vertex of the grid keeps a place of its own";
}

}  // namespace
