#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "object_list_bytes.h"
#include "whole_scene.h"

namespace ost {
namespace {

const char* const golden_path = OSTREL_SOURCE_DIR "/tests/scene/golden/whole_scene.ostrel";

// The golden bytes; with OSTREL_UPDATE_GOLDEN set they are first written from `bytes`.
std::string golden_bytes(const std::string& bytes) {
    if (std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << bytes;
    std::ifstream in(golden_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What linking a loaded list resets: a light's property flags and a model's flags.
void reset_as_linking_does(const PersistentObjectList& list) {
    for (const auto& object : list.objects()) {
        if (auto* light = dynamic_cast<Light*>(object.get())) light->property_flags = Light::default_flags;
        if (auto* model = dynamic_cast<Model*>(object.get())) model->flags = 0;
    }
}

// Where two byte strings first differ (their common length when one is a prefix of
// the other), or -1 when they are equal: a failure names the offset, not every byte.
std::int64_t first_difference(const std::string& a, const std::string& b) {
    if (a == b) return -1;
    auto [at, unused] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                                      b.begin());
    return at - a.begin();
}

template <class T>
T& find(const PersistentObjectList& list, const char* name) {
    for (const auto& object : list.objects())
        if (object->name == Symbol(name))
            if (auto* found = dynamic_cast<T*>(object.get())) return *found;
    throw std::runtime_error(std::string("no object ") + name);
}

TEST(WholeSceneTest, SavedSceneMatchesGoldenBytesAndLoadsToTheSameScene) {
    PersistentObjectList scene = test::whole_scene();
    const std::string saved = test::save(scene);
    EXPECT_EQ(first_difference(saved, golden_bytes(saved)), -1) << "the saved scene differs from " << golden_path;

    PersistentObjectList loaded = test::load(saved);
    ASSERT_EQ(loaded.size(), scene.size());
    for (std::size_t i = 0; i < scene.size(); ++i) EXPECT_EQ(loaded[i].type_id(), scene[i].type_id()) << i;
    reset_as_linking_does(scene);
    const std::string resaved = test::save(loaded);
    EXPECT_EQ(first_difference(resaved, test::save(scene)), -1);
    EXPECT_EQ(first_difference(test::save(test::load(resaved)), resaved), -1);

    // The references of the loaded scene point into it.
    auto& arm = find<Model>(loaded, "Arm");
    auto& shoulder = find<Object3D>(loaded, "Bone01");
    auto& skin = dynamic_cast<SkinBones&>(*arm.bones);
    EXPECT_EQ(skin.bones[0], &shoulder);
    EXPECT_EQ(shoulder.parent(), &find<Object3D>(loaded, "Scene Root"));
    EXPECT_EQ(find<Object3D>(loaded, "Bone03").position(), (Vector3{2, 0, 1}));
    auto& crate = find<Model>(loaded, "Crate1");
    ASSERT_EQ(crate.materials.size(), 2u);
    EXPECT_EQ(crate.materials[0], &find<Material>(loaded, "Wood"));
    EXPECT_EQ(crate.materials[1], &find<Material>(loaded, "Iron"));
    EXPECT_EQ(crate.atoms[1].vertex_sources, crate.atoms[0].vertex_sources);
    auto& camera = find<Camera>(loaded, "Camera01");
    EXPECT_NEAR(camera.fov_degrees(), 60.0f, 1e-3f);
    auto& data = find<AnimationData>(loaded, "AnimationData");
    ASSERT_EQ(data.objects.size(), 4u);
    EXPECT_EQ(data.objects[3], &camera);
}

// Loads bytes that may be damaged: an ObjectListError is the one way to refuse them.
void expect_loads_or_refuses(const std::string& bytes, bool must_refuse) {
    try {
        PersistentObjectList list = test::load(bytes);
        EXPECT_FALSE(must_refuse) << "a damaged list of " << bytes.size() << " bytes loaded";
    } catch (const ObjectListError&) {
    }
}

TEST(WholeSceneTest, TruncatedCopiesAreRefused) {
    const std::string saved = test::save(test::whole_scene());
    const std::size_t cuts = std::min<std::size_t>(saved.size(), 3072);
    for (std::size_t length = 0; length < cuts; ++length) {
        std::string cut = saved.substr(0, length);
        expect_loads_or_refuses(cut, true);
        // With the header's total size fitted to the cut, the reader goes on into the
        // records and finds them cut short.
        if (length >= 8) {
            const auto total = static_cast<std::uint32_t>(length);
            std::memcpy(cut.data() + 4, &total, 4);
            expect_loads_or_refuses(cut, true);
        }
    }
}

TEST(WholeSceneTest, CorruptedCopiesLoadOrAreRefused) {
    const std::string saved = test::save(test::whole_scene());
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> position(0, saved.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> flips(1, 4);
    for (int copy = 0; copy < 1500; ++copy) {
        std::string damaged = saved;
        for (int i = flips(random); i > 0; --i) damaged[position(random)] = static_cast<char>(byte(random));
        expect_loads_or_refuses(damaged, false);
    }
}

}  // namespace
}  // namespace ost
