#include <gtest/gtest.h>

#include <stdexcept>

#include "export_fixture.h"

namespace {

// A scene whose one node carries a Skin modifier that is switched on.
constexpr const char* skinned_scene = R"(meshwright-scene 1
node a
modifier skin
)";

TEST(ExportDriver, SkinModifiersComeBackOnWhenTheHostHasNoSceneToOpen) {
    ExportFixture exported(skinned_scene);
    // The scene is still enumerated through the export interface, but the
    // host offers no scene to open.
    hostsdk::set_current_scene(nullptr);
    EXPECT_THROW(exported.run(), std::runtime_error);
    const hostsdk::Modifier& skin = *exported.host_scene().modifiers().front();
    EXPECT_EQ(skin.flags() & hostsdk::modifier_disabled_flag, 0u);
    EXPECT_EQ(skin.notifications().size(), 2u);
    EXPECT_EQ(exported.host_scene().initialisations(), 0);
}

}  // namespace
