/*
 * Checks how controller extraction turns a host scene's animation into scene-tree controllers,
 * using ExportFixture to read a small scene text or model file, run the export and then inspect
 * the nodes and the scene's controller list. The sampling tests build host controls by hand and
 * call ControllerExtraction on a one-node scene. The other tests go through a full run and compare
 * positions, rotations, look-at settings and IK chains with what the source scene holds. Rotation
 * checks never compare quaternion components directly: they turn test directions with the engine's
 * matrix and compare the results with the host's or assimp's own rotation.
 */
#include <gtest/gtest.h>

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "controller_extraction.h"
#include "export_fixture.h"
#include "model_scene.h"
#include "ostrelx/scene/math.h"
#include "support/temp_dir.h"

namespace {

// Walks the node's controllers in their stored order and keeps those whose dynamic type is T, so a
// node with one position and one rotation controller yields one entry for each alias below. The
// const_cast only lets a const node reach controllers().
template <typename T>
std::vector<const T*> controllers_of(const st::Node& node) {
    std::vector<const T*> found;
    for (const st::Controller* controller : const_cast<st::Node&>(node).controllers())
        if (const auto* typed = dynamic_cast<const T*>(controller)) found.push_back(typed);
    return found;
}

using Vector3Controller = st::SampleController<st::Vector<3>>;
using RotationController = st::SampleController<st::Vector<4>>;

// The engine's rotation of a scene-tree rotation sample, applied to a direction.
ost::Vector3 rotate_by_sample(const st::Vector<4>& q, const ost::Vector3& direction) {
    // Components are narrowed to float and passed in the order they are stored, so the test sees
    // exactly how the engine reads a sample.
    const ost::GQuat engine{static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                            static_cast<float>(q[3])};
    return ost::transform_direction(direction, ost::Matrix4::from_quaternion(engine));
}

// The warnings about nodes and IK chains: the ones extraction writes, without those
// of the later stages of the export.
std::string extraction_warnings(ExportFixture& exported) {
    // Keeps only lines containing " node " or "IK", so "No object for node still" survives, while
    // lines with neither are dropped; each kept line keeps its line end.
    std::istringstream lines(exported.warnings());
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" node ") != std::string::npos || line.find("IK") != std::string::npos) kept += line + "\n";
    return kept;
}

void expect_near(const ost::Vector3& a, const ost::Vector3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-4f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-4f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-4f) << what;
}

// A scene of one node, exported, and an extraction for that node with streams of its own.
struct SamplingScene {
    // The timeline runs from tick 0 to 4800, one second as the sample times in the first test
    // show; running the fixture first creates the node lamp that each extraction is built for.
    SamplingScene() : exported("meshwright-scene 1\ntime 0 4800\nnode lamp\n") { exported.run(); }
    ControllerExtraction extraction() {
        // Each call makes a fresh extraction that writes to this scene's own log, warnings and
        // errors streams, so a test can read scene.errors after any number of calls.
        return ControllerExtraction(exported.driver(), exported.driver().scene(), *exported.node("lamp"),
                                    {log, warnings, errors});
    }
    ExportFixture exported;
    std::ostringstream log, warnings, errors;
};

// A float controller whose value is its own tick, so a sample shows the tick it read.
std::unique_ptr<hostsdk::Control> tick_reading_controller(std::uint32_t super_class) {
    // Two keys whose values match their ticks: between them the first component reads back the
    // tick itself, the second tick/48000 and the third twice that, so tick 2400 would give (2400,
    // 0.05, 0.1).
    auto controller = std::make_unique<hostsdk::Control>(super_class);
    controller->keys = {{0, {0, 0, 0}}, {48000, {48000, 1, 2}}};
    return controller;
}

// With 4800 ticks a second and 30 steps, sampling gives 31 samples from time 0 to about 1. The
// expected times show the steps are added up: the fifteenth lands at 0.49999999999999994 instead
// of 0.5, and truncating it to ticks gives 2399, not 2400; the last reads 4799 the same way. The
// second sample, at 1/30 s, reads 160.
TEST(ControllerSampling, ThirtyAddedStepsASecondWithTruncatedTicks) {
    SamplingScene scene;
    const auto controller = tick_reading_controller(hostsdk::float_controller_class);
    const auto sampled = scene.extraction().sample_float_controller(*controller, st::ControllerType::fov);
    ASSERT_TRUE(sampled);
    EXPECT_EQ(sampled->type(), st::ControllerType::fov);
    // The result carries the node it was sampled for.
    EXPECT_EQ(sampled->node(), scene.exported.node("lamp"));
    EXPECT_TRUE(sampled->node()->controllers().empty()) << "sampling adds nothing to the scene";
    // Copies the samples into a vector so that they can be indexed by position.
    const std::vector<st::Sample<double>> samples(sampled->samples.begin(), sampled->samples.end());
    ASSERT_EQ(samples.size(), 31u);
    // Values are ticks read back through float interpolation: a tick off shows as 1.
    EXPECT_NEAR(samples[1].value, 160, 0.01);
    EXPECT_EQ(samples[15].time, 0.49999999999999994);
    EXPECT_NEAR(samples[15].value, 2399, 0.01);
    EXPECT_EQ(samples[30].time, 0.9999999999999999);
    EXPECT_NEAR(samples[30].value, 4799, 0.01);

    // The same kind of control read as a point3: the last sample, at tick 4799, gives 4799 in its
    // first component and 2 * 4799 / 48000, about 0.19996, in its third.
    const auto point3 = tick_reading_controller(hostsdk::point3_controller_class);
    const auto colour = scene.extraction().sample_point3_controller(*point3, st::ControllerType::color);
    ASSERT_TRUE(colour);
    EXPECT_NEAR(colour->samples.back().value[0], 4799, 0.01);
    EXPECT_NEAR(colour->samples.back().value[2], 2 * 4799.0 / 48000, 1e-6);
    EXPECT_EQ(scene.errors.str(), "");
}

// A float sampler given a point3 control, and the reverse, returns null and writes one error each,
// naming the node, in call order.
TEST(ControllerSampling, ControllerOfTheWrongClassIsRefused) {
    SamplingScene scene;
    const auto point3 = tick_reading_controller(hostsdk::point3_controller_class);
    const auto floating = tick_reading_controller(hostsdk::float_controller_class);
    EXPECT_EQ(scene.extraction().sample_float_controller(*point3, st::ControllerType::fov), nullptr);
    EXPECT_EQ(scene.extraction().sample_point3_controller(*floating, st::ControllerType::color), nullptr);
    EXPECT_EQ(scene.errors.str(),
              "Attempt to sample a non-float controller as float controller for node lamp\n"
              "Attempt to sample a non-point3 controller as point3 controller for node lamp\n");
}

// Each row sets a repeat-flags byte and the before and after ranges; per the table, flag bytes
// 0x08 and 0x10 or range pairs (2, 3) and (3, 3) make a control repeat, while 0x04, the pairs (1,
// 1) and (4, 4), and the pair (2, 1) do not.
TEST(ControllerSampling, RepeatingControllersAreCycling) {
    const struct {
        std::uint8_t flags;
        int before, after;
        bool repeats;
    } cases[] = {
        {0x00, 1, 1, false}, {0x08, 1, 1, true}, {0x10, 1, 1, true},  {0x04, 1, 1, false},
        {0x00, 2, 3, true},  {0x00, 3, 3, true}, {0x00, 2, 1, false}, {0x00, 4, 4, false},
    };
    SamplingScene scene;
    for (const auto& c : cases) {
        hostsdk::Control controller(hostsdk::float_controller_class);
        controller.before_range = c.before;
        controller.after_range = c.after;
        // A zero flag byte adds no repeat-flags interface at all, so the 0x00 rows test the ranges
        // alone.
        if (c.flags) controller.add_interface<hostsdk::RepeatFlags>(hostsdk::repeat_flags_interface_id).record[0] = c.flags;
        EXPECT_EQ(controller_repeats(controller), c.repeats) << int(c.flags) << " " << c.before << " " << c.after;
        // The sampled controller's cycling() mirrors controller_repeats as 1 or 0.
        EXPECT_EQ(scene.extraction().sample_float_controller(controller, st::ControllerType::fov)->cycling(),
                  c.repeats ? 1 : 0);
    }
}

// moving has two position keys and two rotation keys; still has none, and bare is flagged
// no_control.
TEST(TransformControllers, SampledKeysBecomePositionAndRotationSamples) {
    ExportFixture exported(R"(meshwright-scene 1
node still
node moving
key position 0 1 2 3
key position 2400 4 5 6
key rotation 0 0 0 0 1
key rotation 4800 0 0 0.70710678 -0.70710678
repeat rotation 2 2
node bare
flags no_control
)");
    exported.run();
    // A node without keys gets no controllers at all.
    EXPECT_TRUE(exported.node("still")->controllers().empty());
    // Each node without an object gets a warning, and bare gets a second one because it has no
    // controls.
    EXPECT_EQ(extraction_warnings(exported), "No object for node still\nNo object for node moving\nNo object for node bare\n"
                                   "No controllers for node bare\n");

    const st::Node& moving = *exported.node("moving");
    const auto positions = controllers_of<Vector3Controller>(moving);
    const auto rotations = controllers_of<RotationController>(moving);
    ASSERT_EQ(positions.size(), 1u);
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(positions[0]->type(), st::ControllerType::position);
    EXPECT_EQ(positions[0]->cycling(), 0);
    // The last position key is at tick 2400, half a second at 4800 ticks a second, and its value
    // passes through unchanged.
    EXPECT_EQ(positions[0]->samples.back().time, 0.5);
    EXPECT_EQ(positions[0]->samples.back().value, (st::Vector<3>{{4, 5, 6}}));
    // The "repeat rotation 2 2" line makes the rotation controller cycle while the position
    // controller does not.
    EXPECT_EQ(rotations[0]->cycling(), 1);
    // The host's identity (0, 0, 0, 1) has its scalar part negated.
    EXPECT_EQ(rotations[0]->samples.front().value, (st::Vector<4>{{0, 0, 0, -1}}));
    // Only moving contributes: one position and one rotation controller.
    EXPECT_EQ(exported.driver().scene().controllers().size(), 2u);

    // The engine turns by the sample as the host turns by its key.
    const hostsdk::Matrix3 host_turn = hostsdk::Matrix3::rotation(hostsdk::Quat{0, 0, 0.70710678f, -0.70710678f});
    const hostsdk::Point3 host_x = host_turn.transform_point(hostsdk::Point3{1, 0, 0});
    expect_near(rotate_by_sample(rotations[0]->samples.back().value, {1, 0, 0}), {host_x.x, host_x.y, host_x.z},
                "host key");
    expect_near(rotate_by_sample(rotations[0]->samples.back().value, {1, 0, 0}), {0, 1, 0}, "+90 degrees about z");
}

// A motion capture file, the standard convention: the root turns +90 degrees about z
// in its second frame, half a second in.
constexpr const char* turning_root = R"(HIERARCHY
ROOT hips
{
	OFFSET 0 0 0
	CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation
	End Site
	{
		OFFSET 0 1 0
	}
}
MOTION
Frames: 2
Frame Time: 0.5
1 2 3 0 0 0
1 2 3 90 0 0
)";

TEST(TransformControllers, ModelRotationsReachTheSceneTreeTheRightWayRound) {
    test_support::TempDir folder;
    // The motion file is written to a temporary folder and read by the model reader, not by the
    // scene text format used elsewhere.
    ExportFixture exported(model::read_scene_file(folder.write_file("turn.bvh", turning_root)));
    exported.settings().export_ostrel = false;  // extraction alone, without the filter stage
    exported.run();
    const st::Node& hips = *exported.node("hips");
    const auto rotations = controllers_of<RotationController>(hips);
    const auto positions = controllers_of<Vector3Controller>(hips);
    ASSERT_EQ(rotations.size(), 1u);
    ASSERT_EQ(positions.size(), 1u);
    const std::vector<st::Sample<st::Vector<4>>> keys(rotations[0]->samples.begin(), rotations[0]->samples.end());
    // Two frames give two samples; with a frame time of 0.5, the second sits at 0.5 s.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].time, 0.5);
    // Frame one has no rotation, so x stays x; frame two's 90 degrees about z takes x to y and y
    // to -x, where a conjugated sample would send x to -y instead.
    expect_near(rotate_by_sample(keys[0].value, {1, 0, 0}), {1, 0, 0}, "first frame");
    expect_near(rotate_by_sample(keys[1].value, {1, 0, 0}), {0, 1, 0}, "x turns into y");
    expect_near(rotate_by_sample(keys[1].value, {0, 1, 0}), {-1, 0, 0}, "y turns into -x");
    // The position channels 1 2 3 come through as the first position sample.
    EXPECT_EQ(positions[0]->samples.front().value, (st::Vector<3>{{1, 2, 3}}));
}

// A real animated model: every rotation sample turns directions as assimp's own matrix
// of the same key does.
TEST(TransformControllers, RealModelRotationsMatchTheModelsOwnMatrices) {
    // ASSIMP_MODELS names the folder of assimp's test models; without that file the test is
    // skipped, not failed.
    const std::filesystem::path source = std::filesystem::path(ASSIMP_MODELS) / "Collada/box_nested_animation.dae";
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "assimp-testmodels is not installed";
    test_support::TempDir folder;
    // The model is copied into a temporary folder and read twice: once by assimp directly as the
    // reference, once through the model reader for the export.
    std::filesystem::copy_file(source, folder / "box.dae");
    Assimp::Importer importer;
    const aiScene* model = importer.ReadFile((folder / "box.dae").string(), aiProcess_ValidateDataStructure);
    ASSERT_TRUE(model && model->mNumAnimations > 0);
    ExportFixture exported(model::read_scene_file(folder / "box.dae"));
    exported.run();

    std::size_t checked = 0;
    const aiAnimation& animation = *model->mAnimations[0];
    for (unsigned c = 0; c < animation.mNumChannels; ++c) {
        const aiNodeAnim& channel = *animation.mChannels[c];
        const auto rotations = controllers_of<RotationController>(*exported.node(channel.mNodeName.C_Str()));
        ASSERT_EQ(rotations.size(), 1u) << channel.mNodeName.C_Str();
        // Each animated channel must give exactly one rotation controller with one sample per
        // rotation key, so the samples can be walked in step with the keys.
        ASSERT_EQ(rotations[0]->samples.size(), channel.mNumRotationKeys);
        auto sample = rotations[0]->samples.begin();
        for (unsigned k = 0; k < channel.mNumRotationKeys; ++k, ++sample) {
            const aiMatrix3x3 turn = channel.mRotationKeys[k].mValue.GetMatrix();
            // Two axes per key pin down a rotation, since the image of the third follows from
            // them.
            for (const aiVector3D& axis : {aiVector3D(1, 0, 0), aiVector3D(0, 1, 0)}) {
                const aiVector3D expected = turn * axis;
                expect_near(rotate_by_sample(sample->value, {axis.x, axis.y, axis.z}), {expected.x, expected.y, expected.z},
                            channel.mNodeName.C_Str());
                ++checked;
            }
        }
    }
    // Guards against a model with animations but so few keys that the loop would pass while
    // checking almost nothing.
    EXPECT_GT(checked, 10u);
}

// eye lists three targets, then an up node and five axis values; level lists one target; blind
// lists none.
TEST(LookAtControllers, FirstTargetUpNodeAndAxesAreKept) {
    ExportFixture exported(R"(meshwright-scene 1
node eye
lookat left right middle up sky axes 2 1 0 0 1
node level
lookat left
node blind
lookat
node left
node right
node middle
node sky
)");
    exported.run();
    // Several targets give an error but keep the first; no target gives an error and no
    // controller.
    EXPECT_EQ(exported.errors(), "eye has more than one target for look-at constraint which is not supported\n"
                                 "No target selected for look-at constraint blind, skipping\n");
    const auto eye = controllers_of<st::LookAtController>(*exported.node("eye"));
    ASSERT_EQ(eye.size(), 1u);
    EXPECT_EQ(eye[0]->target, exported.node("left"));
    EXPECT_EQ(eye[0]->up_node, exported.node("sky"));
    // The five axis values 2 1 0 0 1 land in axis_a, flip_a, axis_b, flip_b and axis_c, in that
    // order.
    EXPECT_EQ(eye[0]->axis_a, 2u);
    EXPECT_EQ(eye[0]->flip_a, 1);
    EXPECT_EQ(eye[0]->axis_b, 0u);
    EXPECT_EQ(eye[0]->flip_b, 0);
    EXPECT_EQ(eye[0]->axis_c, 1u);
    const auto level = controllers_of<st::LookAtController>(*exported.node("level"));
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0]->up_node, nullptr) << "the world gives the up direction";
    EXPECT_TRUE(exported.node("blind")->controllers().empty());
}

TEST(LookAtControllers, TargetOutsideTheExportEndsIt) {
    // ghost is hidden, and hidden nodes are not exported here, so the look-at target has no
    // scene-tree node and run throws a runtime_error instead of writing an error and going on.
    ExportFixture exported("meshwright-scene 1\nnode eye\nlookat ghost\nnode ghost\nflags hidden\n");
    exported.settings().export_hidden = false;
    try {
        exported.run();
        FAIL() << "the export went on";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Failure finding node ghost - there must be"));
    }
}

// Three bones in a parent chain a, b, c and an IK goal whose chain lists them, with pole as plane
// target and a swivel of 0.25.
constexpr const char* arm_chain = R"(meshwright-scene 1
node a
object bone
node b parent a
object bone
node c parent b
object bone
node goal
object ik
chain a b c target pole swivel 0.25
node pole
object helper
)";

TEST(IKChains, BonesInHostOrderAndTheGoalWithThemReversed) {
    ExportFixture exported(arm_chain);
    exported.run();
    EXPECT_EQ(extraction_warnings(exported), "");
    std::vector<std::string> order;
    // The scene's list holds the controllers in creation order: one chain controller per bone in
    // host order, then the goal's target controller.
    for (const st::Controller* controller : exported.driver().scene().controllers())
        order.push_back(controller->node()->name() + ":" + controller->label());
    EXPECT_EQ(order, (std::vector<std::string>{"a:ik chain controller", "b:ik chain controller", "c:ik chain controller",
                                               "goal:ik chain target controller"}));
    const auto goal = controllers_of<st::IKChainTargetController>(*exported.node("goal"));
    ASSERT_EQ(goal.size(), 1u);
    // The goal holds its bones from the end of the chain back to the root: c, b, a.
    EXPECT_EQ(goal[0]->bones, (std::vector<st::Node*>{exported.node("c"), exported.node("b"), exported.node("a")}));
    EXPECT_EQ(goal[0]->plane_target, exported.node("pole"));
    EXPECT_EQ(goal[0]->swivel_angle, 0.25f);
    // The goal node has no object once its chain has been turned into controllers.
    EXPECT_EQ(exported.node("goal")->object(), nullptr);
    // Each bone's chain controller refers to its own node.
    EXPECT_EQ(controllers_of<st::IKChainController>(*exported.node("b"))[0]->chain_node, exported.node("b"));
}

// Each row reads a scene, may change the host scene before export, and gives the expected
// extraction warnings and the number of controllers the scene tree ends up with.
TEST(IKChains, ChainsThatCannotBeSolvedAreReported) {
    const auto chain_control = [](hostsdk::Scene& scene) -> hostsdk::Control& {
        return *scene.find_node("goal")->tm_controller;
    };
    const struct {
        const char* what;
        std::string scene;
        std::function<void(hostsdk::Scene&)> change;
        std::string warning;
        // 0 where the chain is dropped; the use-target-off row still counts 2, bone a and the
        // goal, despite its warning, and the joint-limit row keeps all 4.
        std::size_t controllers;
    } cases[] = {
        {"no chain control", "meshwright-scene 1\nnode goal\nobject ik\n", nullptr,
         "No chain control associated with ik node goal, object ignored\n", 0},
        {"invalid", arm_chain,
         [&](hostsdk::Scene& s) {
             // Marks the goal's chain control as not valid.
             dynamic_cast<hostsdk::IKChainControl*>(chain_control(s).GetInterface(hostsdk::ik_chain_interface_id))->valid =
                 false;
         },
         "IK chain goal is not valid, object ignored\n", 0},
        {"no parameter block", arm_chain, [&](hostsdk::Scene& s) { chain_control(s).param_block.reset(); },
         "No parameter block for controller in node goal, object ignored\n", 0},
        {"use target without a target", "meshwright-scene 1\nnode a\nobject bone\nnode goal\nobject ik\nchain a use_target 1\n",
         nullptr, "Use target cannot be specified without a target in node goal, object ignored\n", 0},
        {"use target off", "meshwright-scene 1\nnode a\nobject bone\nnode goal\nobject ik\nchain a target a use_target 0\n", nullptr,
         "Use target has to be enabled in node goal since there is no other solver plane calculation implemented, "
         "object ignored\n",
         2},
        {"joint limits", arm_chain,
         [](hostsdk::Scene& s) {
             // An upper limit on one axis of b's joint brings the constraint warning; the next row
             // adds the same interface with no limits and gets no warning.
             s.find_node("b")->tm_controller->add_interface<hostsdk::IKJoint>(hostsdk::ik_joint_interface_id).axes[4].upper =
                 1.5f;
         },
         "IK constraints in node goal will not work since it is not implemented.\n", 4},
        {"joint without limits", arm_chain,
         [](hostsdk::Scene& s) {
             s.find_node("b")->tm_controller->add_interface<hostsdk::IKJoint>(hostsdk::ik_joint_interface_id);
         },
         "", 4},
    };
    for (const auto& c : cases) {
        // The scene is read into a host scene first, so the change can be applied before
        // ExportFixture takes it over.
        auto scene = fixture::read_scene(c.scene, "ik.scene");
        if (c.change) c.change(*scene);
        ExportFixture exported(std::move(scene));
        exported.run();
        EXPECT_EQ(extraction_warnings(exported), c.warning) << c.what;
        EXPECT_EQ(exported.driver().scene().controllers().size(), c.controllers) << c.what;
    }

    // A chain whose control holds no bones.
    auto scene = fixture::read_scene(arm_chain, "ik.scene");
    auto& goal = *scene->find_node("goal");
    // Replaces the goal's object read from arm_chain with a fresh IK-chain object.
    goal.object() = std::make_unique<hostsdk::IGameObject>(hostsdk::IGameObject::ik_chain);
    ExportFixture exported(std::move(scene));
    exported.run();
    EXPECT_EQ(extraction_warnings(exported), "No bones in IK-chain goal, object ignored\n");
    EXPECT_TRUE(exported.driver().scene().controllers().empty());
}

}  // namespace
