/*
 * Runs OstrelSerializer over small hand-built scenes and checks what it writes: the header words
 * of the file, the object list read back through a loader, the text on the warning, error and log
 * streams, and what a failed export leaves in the target folder. Most tests fill an st::Scene,
 * convert it with the fixture's Converted helper, and look objects up by name or by position.
 * Others write into a temporary folder through serialize and read the bytes back. Nodes, materials
 * and controllers are created with new and handed to the scene as raw pointers.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/exporter/ostrel_serializer.h"
#include "ostrelx/exporter/unique_vertices.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/author_tag.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/key_events.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/look_at_controller.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/material_group.h"
#include "ostrelx/scene/model.h"
#include "scene/object_list_bytes.h"
#include "serializer_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace serializer_fixture;

// Copies four bytes at the offset into a word, so an unaligned offset is fine. The value is in
// host byte order, and the caller must make sure offset + 4 lies within the string, as the size
// assertion before each use does.
std::uint32_t word_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

// Writes the scene's model file to `path` and answers what the three streams got.
std::string serialize(st::Scene& scene, const std::filesystem::path& path) {
    std::ostringstream warnings, errors, log;
    OstrelSerializer serializer(scene, path.string(), warnings, errors, log);
    serializer.serialize();
    return warnings.str() + errors.str();
}

// The header is three words: a marker with every bit set, the total file size, and a count that
// matches the four objects read back. Those four are the time range, the author tag, one material
// group and its default material.
TEST(OstrelSerializer, EmptySceneFileHoldsTheRangeTheAuthorAndTheDefaultMaterial) {
    st::Scene scene;
    scene.set_start_time(0.5);
    scene.set_end_time(4.0);
    scene.set_email("artist@example.org");
    scene.source_file = "/scenes/harbour.max";
    test_support::TempDir folder;
    EXPECT_EQ(serialize(scene, folder / "empty.ostrel"), "");

    const std::string bytes = folder.read_file("empty.ostrel");
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(word_at(bytes, 0), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(bytes, 4), bytes.size());
    EXPECT_EQ(word_at(bytes, 8), 4u);

    const ost::PersistentObjectList loaded = ost::test::load(bytes);
    ASSERT_EQ(loaded.size(), 4u);
    // The times are stored as floats; 0.5 and 4.0 are exact in single precision, so exact
    // comparison holds.
    const auto& range = dynamic_cast<const ost::AnimationData&>(loaded[0]);
    EXPECT_EQ(range.name.text(), "AnimationData");
    EXPECT_EQ(range.start_time, 0.5f);
    EXPECT_EQ(range.end_time, 4.0f);
    const auto& author = dynamic_cast<const ost::AuthorTag&>(loaded[1]);
    EXPECT_EQ(author.first_text, "artist@example.org");
    EXPECT_EQ(author.second_text, "/scenes/harbour.max");
    const auto& group = dynamic_cast<const ost::MaterialGroup&>(loaded[2]);
    ASSERT_EQ(group.materials.size(), 1u);
    // The group refers to the material by its address inside the loaded list, so the link is
    // resolved when the file is loaded.
    EXPECT_EQ(group.materials[0], &loaded[3]);
    EXPECT_EQ(loaded[3].type_id(), ost::Material::class_id);
    EXPECT_EQ(loaded[3].name.text(), "Material: Default Material");
    // Only the temporary file's rename made the file: nothing else is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// Beats come before triggers whatever the insertion order, each group keeping its own order, and
// kind 0 marks a beat and 1 a trigger. A scene with no events produces no KeyEvents object at all.
TEST(OstrelSerializer, KeyEventsHoldBeatsThenTriggersWithTheirTimeWordsAsTheyAre) {
    {
        st::Scene scene;
        EXPECT_EQ(Converted(scene).count<ost::KeyEvents>(), 0u);
    }
    st::Scene scene;
    // A time word that is not a sensible float still passes bit for bit.
    scene.trigger_events().push_back(std::make_unique<st::KeyEventEntry>(st::KeyEventEntry{0x7FC00001u, "door"}));
    scene.beat_events().push_back(std::make_unique<st::KeyEventEntry>(st::KeyEventEntry{0x3F800000u, "one"}));
    scene.beat_events().push_back(std::make_unique<st::KeyEventEntry>(st::KeyEventEntry{0x40000000u, "two"}));
    const Converted converted(scene);
    ASSERT_EQ(converted.count<ost::KeyEvents>(), 1u);
    // Index 2 comes after the range and author objects, so the event list comes before the
    // material groups. Its name is the empty symbol.
    const auto& events = dynamic_cast<const ost::KeyEvents&>(converted.list[2]);
    EXPECT_EQ(events.name, ost::Symbol());
    ASSERT_EQ(events.events.size(), 3u);
    const std::uint32_t kinds[] = {0, 0, 1};
    const std::uint32_t times[] = {0x3F800000u, 0x40000000u, 0x7FC00001u};
    const char* names[] = {"one", "two", "door"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events.events[i]->kind(), kinds[i]);
        // bit_cast compares the raw bit pattern, so even a time word that is not an ordinary float
        // has to come back exactly.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(events.events[i]->time()), times[i]);
        EXPECT_EQ(events.events[i]->name(), names[i]);
    }
}

// A material with sub-materials becomes a group named with a .MaterialGroup suffix that holds only
// its subs. A material without subs becomes a group of itself, and a line is logged. Then come the
// default group and material, and after them the nodes in the order they were added to the scene.
// Each listing entry is a type id in hex followed by the object's name.
TEST(OstrelSerializer, ObjectsComeInTheirOrderWithTheirNames) {
    st::Scene scene;
    auto* wood = new st::Material("wood", nullptr);
    auto* bark = new st::Material("bark", wood);
    auto* grain = new st::Material("grain", wood);
    wood->add_sub_material(bark);
    wood->add_sub_material(grain);
    auto* glass = new st::Material("glass", nullptr);
    for (st::Material* material : {wood, bark, grain, glass}) scene.add_material(material);

    add_node(scene, "lamp", make_light());
    add_node(scene, "eye", new st::Camera(0.8, 900.0, 2.0, nullptr, 50.0, 1.5));
    // The child is listed before its parent.
    auto* root = new st::Node("rig", st::Matrix(), st::Matrix(), nullptr, nullptr);
    auto* child = new st::Node("hook", st::Matrix(), st::Matrix(), root, nullptr);
    // Row 3 holds the translation, as the debug dump's last row shows. The 2.5 appears in the
    // world transform too, because the parent's transform is the identity.
    child->transform().at(3, 0) = 2.5;
    scene.add_node(child);
    scene.add_node(root);

    const Converted converted(scene);
    const std::vector<std::string> expected = {
        "5dc011b8 AnimationData",
        "7623c465 ",
        "29276b1d wood.MaterialGroup",
        "3c54609c bark",
        "3c54609c grain",
        "29276b1d glass.MaterialGroup",
        "3c54609c glass",
        "29276b1d MaterialGroup: Default Material Group",
        "3c54609c Material: Default Material",
        "ffa13b80 lamp",
        "46bf31a7 eye",
        "ffcd100 hook",
        "ffcd100 rig",
    };
    EXPECT_EQ(converted.listing(), expected);

    const auto* wood_group = converted.find<ost::MaterialGroup>("wood.MaterialGroup");
    ASSERT_NE(wood_group, nullptr);
    EXPECT_EQ(wood_group->materials,
              (std::vector<ost::Material*>{converted.find<ost::Material>("bark"),
                                           converted.find<ost::Material>("grain")}));
    EXPECT_EQ(converted.find<ost::MaterialGroup>("glass.MaterialGroup")->materials.at(0),
              converted.find<ost::Material>("glass"));

    ost::Object3D* hook = converted.find("hook");
    EXPECT_EQ(hook->parent(), converted.find("rig"));
    EXPECT_EQ(hook->local_transform.at(3, 0), 2.5f);
    EXPECT_EQ(hook->world_transform.at(3, 0), 2.5f);
    EXPECT_NE(converted.log.str().find("No sub materials, creating substitution material glass\n"), std::string::npos);
}

// A mesh that cannot be converted is still written as a plain Object3D under its own name, with
// exactly one message. A missing unique-vertex channel is an error. No vertices or no faces is a
// warning. More than 65536 unique vertices is an error, whereas exactly 65536 passes that check
// and fails only on its missing face.
TEST(OstrelSerializer, MeshesThatCannotBeConvertedBecomePlainObjectsWithOneMessage) {
    struct Case {
        const char* label;
        bool with_channel;
        std::size_t vertices;
        bool with_face;
        const char* warning;
        const char* error;
    };
    const Case cases[] = {
        {"no channel", false, 0, true, "", "Unable to serialize mesh m without a unique vertex datachannel, skipping\n"},
        {"no vertices", true, 0, true, "Mesh m has no vertices, skipping\n", ""},
        {"no faces", true, 3, false, "Mesh m has no faces, skipping\n", ""},
        // 16-bit indices reach 65536 vertices and no more.
        {"16 bits full", true, 65536, false, "Mesh m has no faces, skipping\n", ""},
        {"beyond 16 bits", true, 65537, true, "",
         "Unable to serialize mesh m with more than 65536 unique vertices, skipping\n"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case label to every failure inside this iteration.
        SCOPED_TRACE(c.label);
        st::Scene scene;
        // The mesh starts with null and zero arguments. The case then adds a channel of
        // value-initialised vertices and a face, each only if the case asks for it.
        auto* mesh = new st::Mesh(nullptr, 0, 0);
        add_node(scene, "m", mesh);
        if (c.with_channel) {
            auto channel = std::make_unique<st::UniqueVertexChannel>(st::ChannelType::unique_vertex);
            channel->values.resize(c.vertices);
            mesh->add_data_channel(std::move(channel));
        }
        if (c.with_face) mesh->add_face(st::Face(0, nullptr));
        const Converted converted(scene);
        const ost::Object3D* object = converted.find("m");
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->type_id(), ost::Object3D::class_id);
        EXPECT_EQ(converted.warnings.str(), c.warning);
        EXPECT_EQ(converted.errors.str(), c.error);
    }
}

// With start below end, the range passes through unchanged. Otherwise near is 0 and far is end but
// at least 1: start 0.5 end 0.5 gives 1, 3 and 3 gives 3, and 5 and 1 gives 1. An unknown type
// value becomes directional. The colour gains alpha 1, and the final colour is colour times
// multiplier: (1, 0.5, 0.25) × 2 = (2, 1, 0.5).
TEST(OstrelSerializer, LightsTakeTheirRangeKindAndAnglesInRadians) {
    struct Case {
        st::LightType type;
        double start, end;
        std::uint32_t kind;
        float near_range, far_range;
    };
    const Case cases[] = {
        {st::LightType::spot, 2.0, 10.0, ost::Light::spot, 2.0f, 10.0f},
        // A range without width starts at 0 and reaches at least 1.
        {st::LightType::omnidirectional, 0.5, 0.5, ost::Light::omni, 0.0f, 1.0f},
        {st::LightType::directional, 3.0, 3.0, ost::Light::directional, 0.0f, 3.0f},
        {static_cast<st::LightType>(7), 5.0, 1.0, ost::Light::directional, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        st::Scene scene;
        add_node(scene, "lamp", make_light(c.type, c.start, c.end));
        const Converted converted(scene);
        const auto* light = converted.find<ost::Light>("lamp");
        ASSERT_NE(light, nullptr);
        EXPECT_EQ(light->type, c.kind);
        EXPECT_EQ(light->near_range, c.near_range);
        EXPECT_EQ(light->far_range, c.far_range);
        EXPECT_EQ(light->multiplier, 2.0f);
        EXPECT_EQ(light->colour, (std::array<float, 4>{1.0f, 0.5f, 0.25f, 1.0f}));
        EXPECT_EQ(light->final_colour, (std::array<float, 3>{2.0f, 1.0f, 0.5f}));
        EXPECT_FLOAT_EQ(light->spot_angle_start, 0.78539819f);
        EXPECT_FLOAT_EQ(light->spot_angle_end, 1.2217305f);
    }
}

TEST(OstrelSerializer, LightAnglesAreDegreesTimesPiThenDividedBy180InFloats) {
    // Angles where multiplying by pi/180 in one step rounds differently.
    struct Case {
        double degrees;
        float radians;
    };
    // Each expected value is degrees times pi, then divided by 180, with each step rounded to
    // float. EXPECT_EQ rather than EXPECT_FLOAT_EQ makes a one-ulp difference fail.
    const Case cases[] = {{10.0, 0.174532935f}, {2.5, 0.0436332338f}, {13.0, 0.226892814f}};
    for (const Case& c : cases) {
        st::Scene scene;
        auto* lamp = make_light(st::LightType::spot);
        lamp->hotspot = c.degrees;
        lamp->falloff = c.degrees;
        add_node(scene, "lamp", lamp);
        const Converted converted(scene);
        const auto* light = converted.find<ost::Light>("lamp");
        ASSERT_NE(light, nullptr);
        EXPECT_EQ(light->spot_angle_start, c.radians) << c.degrees;
        EXPECT_EQ(light->spot_angle_end, c.radians) << c.degrees;
    }
}

// The constructor arguments land as fov 0.8, far 900, near 2, target distance 50 and aspect 1.5.
// The log line prints them with default stream formatting.
TEST(OstrelSerializer, CamerasTakeTheirLensAndClipping) {
    st::Scene scene;
    add_node(scene, "eye", new st::Camera(0.8, 900.0, 2.0, nullptr, 50.0, 1.5));
    const Converted converted(scene);
    const auto* camera = converted.find<ost::Camera>("eye");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->fov, 0.8f);
    EXPECT_EQ(camera->far_range, 900.0f);
    EXPECT_EQ(camera->near_range, 2.0f);
    EXPECT_EQ(camera->target_dist, 50.0f);
    EXPECT_EQ(camera->aspect, 1.5f);
    EXPECT_NE(converted.log.str().find("Created camera, fov 0.8, target dist 50, near range 2, far range 900, "
                                       "aspect 1.5\n"),
              std::string::npos);
}

// Each node's dump in the log gives its name, its parent's name or "(no parent)", each controller
// slot with its class and samples, then the local and pivot transforms as four rows (three values
// and the fourth column), and finally a blank line. The 4 set at (3,1) shows in the last row of
// the local transform.
TEST(OstrelSerializer, DebugDumpNamesTheParentAndTheControllers) {
    st::Scene scene;
    st::Node& root = add_node(scene, "rig");
    st::Node& hand = add_node(scene, "hand", nullptr, &root);
    hand.transform().at(3, 1) = 4.0;
    add_samples<st::Vector<3>>(scene, hand, st::ControllerType::position, {{0.0, {{1.0, 2.0, 3.0}}}});
    const Converted converted(scene);
    const std::string expected =
        "object: hand\n"
        "parent: rig\n"
        "position:LinearVector3Controller\n"
        "t: 0 cp: (1 ,2 ,3)\n"
        "rotation:(no controller)\n"
        "local transform:\n"
        "(1 ,0 ,0) 0\n(0 ,1 ,0) 0\n(0 ,0 ,1) 0\n(0 ,4 ,0) 1\n"
        "pivot transform:\n"
        "(1 ,0 ,0) 0\n(0 ,1 ,0) 0\n(0 ,0 ,1) 0\n(0 ,0 ,0) 1\n"
        "\n";
    const std::string log = converted.log.str();
    EXPECT_NE(log.find("object: rig\nparent: (no parent)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

// A scene with something of every kind the serializer makes without meshes.
void build_busy_scene(st::Scene& scene) {
    auto* metal = new st::Material("metal", nullptr);
    scene.add_material(metal);
    st::Node& root = add_node(scene, "crane");
    st::Node& arm = add_node(scene, "arm", nullptr, &root);
    st::Node& lamp = add_node(scene, "lamp", make_light(st::LightType::spot), &arm);
    add_node(scene, "eye", new st::Camera(0.8, 900.0, 2.0, nullptr, 50.0, 1.5));
    add_samples<st::Vector<3>>(scene, arm, st::ControllerType::position, {{0.0, {{0, 0, 0}}}, {1.0, {{0, 2, 0}}}});
    add_samples<double>(scene, lamp, st::ControllerType::hotspot, {{0.0, 30.0}, {2.0, 40.0}});
    scene.add_controller(new st::LookAtController(&lamp, &root, nullptr, 2, 1, 1, 0, 1));
    scene.beat_events().push_back(std::make_unique<st::KeyEventEntry>(st::KeyEventEntry{0x3F800000u, "go"}));
}

// Two separately built copies of one scene must give identical bytes, so the output may depend
// only on the scene's content, not on object addresses.
TEST(OstrelSerializer, TheSameSceneTwiceGivesTheSameBytes) {
    test_support::TempDir folder;
    for (const char* name : {"first.ostrel", "second.ostrel"}) {
        st::Scene scene;
        build_busy_scene(scene);
        EXPECT_EQ(serialize(scene, folder / name), "");
    }
    const std::string first = folder.read_file("first.ostrel");
    EXPECT_EQ(first, folder.read_file("second.ostrel"));

    // And what was written reads back whole, links and controllers included.
    const ost::PersistentObjectList loaded = ost::test::load(first);
    const ost::Object3D* lamp = nullptr;
    for (const auto& object : loaded.objects())
        if (object->name == ost::Symbol("lamp")) lamp = dynamic_cast<const ost::Object3D*>(object.get());
    ASSERT_NE(lamp, nullptr);
    EXPECT_EQ(lamp->parent()->name.text(), "arm");
    // The parent's slot 0 holds the linear position controller added to arm. The lamp's spot start
    // slot holds the hotspot samples, and its slot 1 holds the look-at rotation.
    EXPECT_EQ(lamp->parent()->controller_slots.controller(0)->type_id(), ost::LinearVector3Controller::class_id);
    EXPECT_EQ(lamp->controller_slots.controller(ost::Light::spot_start_slot)->type_id(),
              ost::LinearFloatController::class_id);
    EXPECT_EQ(lamp->controller_slots.controller(1)->type_id(), ost::LookAtConstrRotationController::class_id);
}

// A failure must leave nothing behind. The missing folder case throws DiskError and does not
// create the folder. The folder-in-place case throws a runtime_error, and the folder stays as the
// only entry.
TEST(OstrelSerializer, AFailedWriteLeavesNoFileAndTellsWhy) {
    test_support::TempDir folder;
    {
        // A folder that does not exist takes no file.
        st::Scene scene;
        try {
            serialize(scene, folder / "missing" / "scene.ostrel");
            ADD_FAILURE() << "no error";
        } catch (const ost::DiskError& error) {
            EXPECT_NE(std::string(error.what()).find("Cannot create"), std::string::npos) << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
    }
    {
        // A folder in the file's place is refused before anything is written.
        folder.make_directory("taken.ostrel");
        st::Scene scene;
        try {
            serialize(scene, folder / "taken.ostrel");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("a folder of that name is in the way"), std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(std::filesystem::is_directory(folder / "taken.ostrel"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    }
}

// Conversion throws on the four-bone chain. The old file keeps its content, and no other file
// remains in the folder.
TEST(OstrelSerializer, AConversionThatFailsLeavesTheOldFileAsItWas) {
    test_support::TempDir folder;
    folder.write_file("scene.ostrel", "the old export");
    st::Scene scene;
    st::Node& leg = add_node(scene, "leg");
    auto* chain = new st::IKChainTargetController(&leg, nullptr, 0.0f);
    for (const char* bone : {"b1", "b2", "b3", "b4"}) chain->bones.push_back(&add_node(scene, bone));
    scene.add_controller(chain);

    try {
        serialize(scene, folder / "scene.ostrel");
        ADD_FAILURE() << "no error";
    } catch (const ost::ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "IKChainTarget only handles up to three bones!");
    }
    EXPECT_EQ(folder.read_file("scene.ostrel"), "the old export");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

}  // namespace
