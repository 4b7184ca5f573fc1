/*
 * Tests how the export extracts cameras, lights and materials from a fake host scene built in
 * code. HostScene adds nodes whose objects are of a given kind and gives their parameter blocks
 * single-key controllers. Each test hands the scene to an ExportFixture, runs it, and checks the
 * exported objects, controllers, material list and messages. Most of these tests switch
 * export_ostrel off before running.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_fixture.h"

namespace {

using hostsdk::IGameObject;

// A host scene of top-level nodes, each with an object of the given kind.
struct HostScene {
    std::unique_ptr<hostsdk::Scene> scene = std::make_unique<hostsdk::Scene>();

    IGameObject& object(const char* name, int kind) {
        hostsdk::Node& node = scene->add_node(name, nullptr);
        // The node owns the object, so the returned reference stays valid as long as the node
        // keeps it.
        node.object() = std::make_unique<IGameObject>(kind);
        return *node.object();
    }
    // Gives the node's object a parameter with a controller of `super_class`
    // holding `value` throughout.
    void animate(const char* name, int index, std::uint32_t super_class, hostsdk::Point3 value) {
        hostsdk::Node& node = *scene->find_node(name);
        // The parameter block is made on first use and is reused by later calls for the same node.
        if (!node.object_parameter_block) node.object_parameter_block = std::make_unique<hostsdk::ObjectParameters>();
        auto& parameter = node.object_parameter_block->parameters[index];
        parameter.name = "parameter " + std::to_string(index);
        parameter.controller = std::make_unique<hostsdk::Control>(super_class);
        parameter.controller->keys.push_back({0, value});
    }
};

template <typename T>
T* object_of(ExportFixture& exported, const char* name) {
    // Gives null when the exported object is of another type, which the ASSERT_NE checks then
    // catch.
    return dynamic_cast<T*>(exported.node(name)->object());
}

std::vector<st::ControllerType> controller_types(ExportFixture& exported) {
    std::vector<st::ControllerType> types;
    // Types are listed in the order the exported scene holds its controllers, so tests can compare
    // that order directly.
    for (const st::Controller* controller : exported.driver().scene().controllers()) types.push_back(controller->type());
    return types;
}

TEST(CameraExtraction, PropertiesOrTheDefaults) {
    HostScene host;
    host.object("plain", IGameObject::camera);
    hostsdk::IGameCamera& set = *host.object("set", IGameObject::camera).as_camera();
    set.fov = 0.5f;
    set.far_clip = 900.0f;
    set.near_clip = 0.25f;
    set.target_distance = 7.0f;
    set.target = host.scene->find_node("plain");
    // A target distance counts only for a camera with a target.
    host.object("untargeted", IGameObject::camera).as_camera()->target_distance = 7.0f;
    ExportFixture exported(std::move(host.scene));
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();

    struct Expected {
        const char* node;
        double fov, far_clip, near_clip, target_distance;
        const char* target;
    };
    // An unset camera exports a field of view of 45, a far clip of 100, a near clip of 10 and a
    // target distance of 0. untargeted also keeps 0, though its distance is set to 7.
    const Expected cases[] = {
        {"plain", 45, 100, 10, 0, nullptr},
        {"set", 0.5, 900, 0.25, 7, "plain"},
        {"untargeted", 45, 100, 10, 0, nullptr},
    };
    for (const Expected& e : cases) {
        const st::Camera* camera = object_of<st::Camera>(exported, e.node);
        ASSERT_NE(camera, nullptr) << e.node;
        EXPECT_EQ(camera->fov, e.fov) << e.node;
        EXPECT_EQ(camera->far_clip, e.far_clip) << e.node;
        EXPECT_EQ(camera->near_clip, e.near_clip) << e.node;
        EXPECT_EQ(camera->target_distance, e.target_distance) << e.node;
        // No host camera sets an aspect, yet all three export this same value.
        EXPECT_EQ(camera->aspect, 1.3333333730697632) << e.node;
        EXPECT_EQ(camera->target, e.target ? exported.node(e.target) : nullptr) << e.node;
    }
    EXPECT_EQ(exported.warnings(), "");
}

TEST(LightExtraction, HostTypesAndStateReachTheLight) {
    struct Case {
        int host_type;
        st::LightType type;
    };
    // Host types 0 and 2 give omnidirectional and directional lights. Type 1, type 3 and the
    // unlisted -5 all give spot.
    const Case cases[] = {{0, st::LightType::omnidirectional},
                          {2, st::LightType::directional},
                          {1, st::LightType::spot},
                          {3, st::LightType::spot},
                          {-5, st::LightType::spot}};
    for (const Case& c : cases) {
        HostScene host;
        host.object("target", IGameObject::helper);
        IGameObject& object = host.object("light", IGameObject::light);
        hostsdk::LightObject& native = *object.GetMaxObject();
        // The values line up with the checks below: multiplier 2.5, attenuation ranges 1 to 4,
        // falloff 50, hotspot 40 and aspect ratio 0.75. The true after them exports as overshoot
        // 1, and the final false as on 0.
        native.state = {c.host_type, 2.5f, 1, 2, 3, 4, 50, 40, 0.75f, true, 0, false};
        native.color = {0.25f, 0.5f, 1.0f};
        object.as_light()->target = host.scene->find_node("target");
        ExportFixture exported(std::move(host.scene));
        exported.run();
        const st::Light* light = object_of<st::Light>(exported, "light");
        ASSERT_NE(light, nullptr);
        EXPECT_EQ(light->light_type, c.type) << c.host_type;
        // 0.25, 0.5 and 1.0 are exact in float, so the colour compares equal after widening to
        // double.
        EXPECT_EQ(light->color, (st::Vector<3>{{0.25, 0.5, 1.0}}));
        EXPECT_EQ(light->multiplier, 2.5);
        EXPECT_EQ(light->attenuation_start, 1);
        EXPECT_EQ(light->attenuation_end, 2);
        EXPECT_EQ(light->near_attenuation_start, 3);
        EXPECT_EQ(light->near_attenuation_end, 4);
        EXPECT_EQ(light->falloff, 50);
        EXPECT_EQ(light->hotspot, 40);
        EXPECT_EQ(light->aspect_ratio, 0.75);
        EXPECT_EQ(light->overshoot, 1);
        EXPECT_EQ(light->spot_shape, st::SpotShape::rectangular);
        EXPECT_EQ(light->on, 0);
        EXPECT_EQ(light->target, exported.node("target"));
    }
}

TEST(LightExtraction, AnimatedParametersOfTheirClassBecomeControllersInTableOrder) {
    HostScene host;
    host.object("light", IGameObject::light);
    host.animate("light", 0, hostsdk::point3_controller_class, {0.5f, 0.25f, 1});  // colour
    host.animate("light", 1, hostsdk::float_controller_class, {3, 0, 0});         // multiplier
    host.animate("light", 5, hostsdk::float_controller_class, {30, 0, 0});        // falloff
    // A parameter whose controller is of another class is not sampled.
    host.animate("light", 4, hostsdk::point3_controller_class, {1, 1, 1});  // hotspot
    host.animate("light", 7, 0, {1, 0, 0});                                 // attenuation
    ExportFixture exported(std::move(host.scene));
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    // The result, multiplier then colour then falloff, follows neither the parameter indices (1,
    // 0, 5) nor the order the parameters were animated in.
    EXPECT_EQ(controller_types(exported),
              (std::vector{st::ControllerType::multiplier, st::ControllerType::color, st::ControllerType::falloff}));
    auto& controllers = exported.driver().scene().controllers();
    // The colour controller is second in the list, so std::next on begin() reaches it.
    const auto* color = dynamic_cast<const st::SampleController<st::Vector<3>>*>(*std::next(controllers.begin()));
    ASSERT_NE(color, nullptr);
    EXPECT_EQ(color->node(), exported.node("light"));
    // A controller with a single key still yields 31 samples; only the first one is compared.
    ASSERT_EQ(color->samples.size(), 31u);
    EXPECT_EQ(color->samples.front().value, (st::Vector<3>{{0.5, 0.25, 1}}));
    EXPECT_EQ(exported.errors(), "");
}

TEST(CameraExtraction, AnimatedCameraSamplesItsFloatParameters) {
    HostScene host;
    host.object("camera", IGameObject::camera);
    host.animate("camera", 1, hostsdk::float_controller_class, {5, 0, 0});  // target distance
    host.animate("camera", 0, hostsdk::float_controller_class, {1, 0, 0});  // field of view
    // A point3 controller is the wrong class for this camera parameter, so it produces no
    // controller.
    host.animate("camera", 2, hostsdk::point3_controller_class, {1, 0, 0});
    ExportFixture exported(std::move(host.scene));
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    // fov comes before target_dist, although target distance was animated first.
    EXPECT_EQ(controller_types(exported), (std::vector{st::ControllerType::fov, st::ControllerType::target_dist}));
}

TEST(CameraLightExtraction, TargetOutsideTheExportEndsIt) {
    for (const int kind : {IGameObject::camera, IGameObject::light}) {
        HostScene host;
        IGameObject& object = host.object("aimed", kind);
        hostsdk::Node& hidden = host.scene->add_node("hidden", nullptr);
        // With export_hidden off, this node stays out of the export, so a camera or light aimed at
        // it makes run() throw.
        hidden.hidden = true;
        if (kind == IGameObject::camera)
            object.as_camera()->target = &hidden;
        else
            object.as_light()->target = &hidden;
        ExportFixture exported(std::move(host.scene));
        exported.settings().export_hidden = false;
        EXPECT_THROW(exported.run(), std::runtime_error) << kind;
    }
}

TEST(MaterialExtraction, SubMaterialsMergeByNameUnderTheirParentOnly) {
    auto scene = std::make_unique<hostsdk::Scene>();
    hostsdk::Material& multi = scene->add_material("multi", true);
    hostsdk::Material& first = scene->add_material("brick", false);
    hostsdk::Material& second = scene->add_material("brick", false);
    hostsdk::Material& nested = scene->add_material("nested", false);
    nested.add_sub_material(&scene->add_material("deep", false));
    // multi gets first, second and nested in that order, and the first two share the name brick.
    for (hostsdk::Material* sub : {&first, &second, &nested}) multi.add_sub_material(sub);
    hostsdk::Material& other = scene->add_material("other", true);
    other.add_sub_material(&scene->add_material("tile", false));
    other.add_sub_material(&scene->add_material("tile", false));
    // Top-level materials are never merged.
    scene->add_material("multi", true);
    ExportFixture exported(std::move(scene));
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();

    std::vector<std::string> names;
    for (const st::Material* material : exported.driver().scene().materials()) names.push_back(material->name);
    // The two bricks under multi appear once, as do the two tiles under other. deep, which sits
    // under nested, is absent from the list. The second top-level multi stays separate.
    EXPECT_EQ(names, (std::vector<std::string>{"multi", "brick", "nested", "other", "tile", "multi"}));
    const st::Material* top = exported.driver().scene().materials().front();
    EXPECT_EQ(top->sub_materials.size(), 2u);
    // The last sub-material of the first multi is nested, and it is exported without its own
    // sub-material.
    EXPECT_TRUE(top->sub_materials.back()->sub_materials.empty());
    // One warning for the whole export, though two parents had collisions.
    EXPECT_EQ(exported.warnings(), "There were material name collisions, merged\n");
}

}  // namespace
