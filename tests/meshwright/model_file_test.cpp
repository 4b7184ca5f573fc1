#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "export_fixture.h"
#include "ostrelx/scene/animation_data.h"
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
            std::size_t look_ats = 0;
            for (const auto& object : loaded.objects())
                look_ats += object->name == ost::Symbol("tri.LookAtConstrRotationController") ? 1 : 0;
            EXPECT_EQ(look_ats, 1u);
        } else {
            EXPECT_EQ(bytes, first);
        }
    }
}

}  // namespace
