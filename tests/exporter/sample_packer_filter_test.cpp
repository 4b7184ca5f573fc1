/*
 * Drives the sample packer filter over small hand-built scenes and checks which samples, and which
 * controllers, survive. The helpers build a scene with one node and attach sampled controllers at
 * integer times. They run the filter through an empty filter chain and then look each controller
 * up by pointer in the scene's and the node's lists. Cases cover runs of equal values, the
 * neighbour comparison against half the tolerance, cycling, which controller types get packed, and
 * how the tolerance is read from XML settings and from the built-in chain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/exporter/builtin_filter_configuration.h"
#include "ostrelx/exporter/sample_packer_filter.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/utility/xml.h"

namespace {

using Samples = std::vector<std::pair<double, double>>;  // (time, value)

// A scalar controller of the given type with one sample per value, at times 0, 1, 2...
st::SampleController<double>* add_scalar(st::Scene& scene, st::Node* node, st::ControllerType type,
                                         const std::vector<double>& values, bool cycling = false) {
    // The controller is bound to the node at construction and then handed to the scene; the tests
    // expect it to appear in both the scene's and the node's controller lists.
    auto* controller = new st::SampleController<double>(type, node);
    // set_cycling takes an int, so the flag becomes 1 or 0.
    controller->set_cycling(cycling ? 1 : 0);
    for (std::size_t i = 0; i < values.size(); ++i)
        controller->samples.push_back({static_cast<double>(i), values[i]});
    scene.add_controller(controller);
    return controller;
}

// Copies the samples into plain pairs so that a kept list compares directly against a case's
// expected list.
Samples samples_of(const st::SampleController<double>& controller) {
    Samples samples;
    for (const auto& sample : controller.samples) samples.emplace_back(sample.time, sample.value);
    return samples;
}

// Membership is by pointer identity only and the pointer is never dereferenced, so this also works
// for a controller the filter has taken away.
bool in_scene(st::Scene& scene, const st::Controller* controller) {
    auto& listed = scene.controllers();
    return std::find(listed.begin(), listed.end(), controller) != listed.end();
}

// Same check against the node's own list, which the filter must update as well as the scene's.
bool at_node(st::Node& node, const st::Controller* controller) {
    auto& listed = node.controllers();
    return std::find(listed.begin(), listed.end(), controller) != listed.end();
}

// A fresh, empty chain is passed to apply. Any text written to the report fails the test, so every
// case here must pack without a message.
void pack(st::Scene& scene, SamplePackerFilter& filter) {
    std::ostringstream report;
    SceneFilterChain chain;
    filter.apply(scene, report, chain);
    EXPECT_EQ(report.str(), "");
}

// One node named "lamp" with default matrices, no parent and no object, listed in the scene before
// any controller refers to it.
struct Fixture {
    st::Scene scene;
    st::Node* node = new st::Node("lamp", st::Matrix(), st::Matrix(), nullptr, nullptr);
    Fixture() { scene.add_node(node); }
};

// With tolerance 1.0, two neighbouring samples count as equal when they differ by at most 0.5.
// Traced: {0,0,0,0,1} keeps times 0 and 3, the ends of the zero run, then 4; {0,1,1,2,2,2,3} keeps
// 0, 1, 2, 3, 5 and 6; a non-cycling {0,1,1,1} keeps only the start of its final run. A controller
// whose samples all match, including one sample or none, is removed from both scene and node.
TEST(SamplePackerFilter, KeepsTheEndsOfEveryRun) {
    struct Case {
        std::vector<double> values;
        bool cycling;
        Samples kept;  // empty: the controller is deleted
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 1}, false, {{0, 0}, {3, 0}, {4, 1}}},
        {{0, 1, 1, 1}, false, {{0, 0}, {1, 1}}},
        {{0, 1, 1, 2, 2, 2, 3}, false, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {5, 2}, {6, 3}}},
        {{0, 1, 2, 3}, false, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        // A drift below half the tolerance per sample collapses whatever its total.
        {{0, 0.4, 0.8, 1.2, 1.6, 5}, false, {{0, 0}, {4, 1.6}, {5, 5}}},
        {{0, 0.5, 0.5}, false, {}},  // exactly half the tolerance away is still equal
        {{0, 0.6, 1.2}, false, {{0, 0}, {1, 0.6}, {2, 1.2}}},
        {{5, 5, 5}, false, {}},
        {{5}, false, {}},
        {{}, false, {}},
        // A cycling controller keeps its last sample, so that it loops over the whole
        // sampled time; one that never changes still goes.
        {{0, 1, 1, 1}, true, {{0, 0}, {1, 1}, {3, 1}}},
        {{0, 0, 0, 0, 1}, true, {{0, 0}, {3, 0}, {4, 1}}},
        {{5, 5, 5}, true, {}},
    };
    // Each case gets a fresh scene and filter. In the drift case every step is 0.4, below 0.5, so
    // 0 through 1.6 forms one run even though it spans more than the tolerance, and only (0,0) and
    // (4,1.6) stay; steps of 0.6 keep every sample.
    for (const Case& c : cases) {
        Fixture f;
        auto* controller = add_scalar(f.scene, f.node, st::ControllerType::multiplier, c.values, c.cycling);
        SamplePackerFilter filter;
        filter.tolerance = 1.0;
        pack(f.scene, filter);

        // An empty expected list stands for removal, so kept also decides whether the controller
        // should still be listed.
        const bool kept = !c.kept.empty();
        SCOPED_TRACE(testing::PrintToString(c.values) + (c.cycling ? " cycling" : ""));
        EXPECT_EQ(in_scene(f.scene, controller), kept);
        EXPECT_EQ(at_node(*f.node, controller), kept);
        if (kept) {
            // Dereferenced only when kept, since a removed controller may no longer exist.
            EXPECT_EQ(samples_of(*controller), c.kept);
        }
    }
}

// Light parameters (multiplier, attenuation, hotspot, falloff) are packed, and held constant at 2
// they are removed. Camera parameters with the same constant samples are left alone with all three
// samples. Colour blue values 0,0,0,1 keep times 0, 2 and 3.
TEST(SamplePackerFilter, PacksByControllerTypeComparingEveryComponent) {
    Fixture f;
    const std::vector<st::ControllerType> packed_scalars = {
        st::ControllerType::multiplier, st::ControllerType::attenuation, st::ControllerType::hotspot,
        st::ControllerType::falloff};
    const std::vector<st::ControllerType> left_alone = {
        st::ControllerType::fov, st::ControllerType::far_clip, st::ControllerType::near_clip,
        st::ControllerType::target_dist};
    std::vector<st::Controller*> constant;
    for (auto type : packed_scalars) constant.push_back(add_scalar(f.scene, f.node, type, {2, 2, 2}));
    std::vector<st::SampleController<double>*> untouched;
    for (auto type : left_alone) untouched.push_back(add_scalar(f.scene, f.node, type, {2, 2, 2}));

    // Rotations are four components, positions three: a move in the last one only
    // keeps the samples around it.
    auto* rotation = new st::SampleController<st::Vector<4>>(st::ControllerType::rotation, f.node);
    // Each sample's time is the current sample count, so times run 0, 1, 2... as values are
    // pushed.
    for (double w : {1.0, 1.0, 0.5, 0.5, 0.5}) rotation->samples.push_back({rotation->samples.size() * 1.0, {{0, 0, 0, w}}});
    f.scene.add_controller(rotation);
    auto* color = new st::SampleController<st::Vector<3>>(st::ControllerType::color, f.node);
    for (double b : {0.0, 0.0, 0.0, 1.0}) color->samples.push_back({color->samples.size() * 1.0, {{1, 1, b}}});
    f.scene.add_controller(color);

    // No tolerance is set, so the default of 1e-7 applies, as the description test below shows.
    SamplePackerFilter filter;
    pack(f.scene, filter);

    for (st::Controller* controller : constant) EXPECT_FALSE(in_scene(f.scene, controller));
    for (auto* controller : untouched) {
        EXPECT_TRUE(at_node(*f.node, controller));
        EXPECT_EQ(controller->samples.size(), 3u);
    }
    std::vector<double> rotation_times;
    for (const auto& sample : rotation->samples) rotation_times.push_back(sample.time);
    EXPECT_EQ(rotation_times, (std::vector<double>{0, 1, 2}));
    std::vector<double> color_times;
    for (const auto& sample : color->samples) color_times.push_back(sample.time);
    EXPECT_EQ(color_times, (std::vector<double>{0, 2, 3}));
    // Only the four untouched scalars plus rotation and colour remain, in both lists.
    EXPECT_EQ(f.scene.controllers().size(), untouched.size() + 2);
    EXPECT_EQ(f.node->controllers().size(), untouched.size() + 2);
}

// The cases pin how configure reads settings. With no element the default 1e-7 stays. The value
// goes through float, hence the widened 0.0000001f. A later tolerance element overrides an earlier
// one, and " 0.25x" reads as 0.25 despite the space and trailing text. An element with no value,
// or one spelled with a capital, leaves the earlier 0.5. An unreadable value gives 0.
TEST(SamplePackerFilter, ToleranceSettingAndDescription) {
    struct Case {
        const char* settings;
        double tolerance;
    };
    const Case cases[] = {
        {"", 1e-7},
        {R"(<tolerance value="0.0000001"/>)", static_cast<double>(0.0000001f)},
        {R"(<tolerance value="0.5"/><tolerance value=" 0.25x"/>)", 0.25},
        {R"(<tolerance value="0.5"/><tolerance/><Tolerance value="3"/>)", 0.5},
        {R"(<tolerance value="none"/>)", 0.0},
    };
    for (const Case& c : cases) {
        ost::XMLDocument document;
        // Each case is wrapped in a root element, which configure then receives.
        ASSERT_TRUE(document.parse_from_string(std::string("<config>") + c.settings + "</config>"));
        SamplePackerFilter filter;
        filter.configure(document.root());
        EXPECT_EQ(filter.tolerance, c.tolerance) << c.settings;
    }
    SamplePackerFilter filter;
    // The description prints the default tolerance in the stream's default form, 1e-07.
    EXPECT_EQ(filter.name(), "Sample Packer Filter");
    EXPECT_EQ(filter.description(), "Using a tolerance of 1e-07");
}

// The built-in configuration must put pivot burning first and the packer second. The packer's
// tolerance must come out float-rounded, the same as through the settings above.
TEST(SamplePackerFilter, BuiltInChainBurnsPivotsThenPacksAtItsTolerance) {
    ost::XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(builtin_filter_configuration()));
    SceneFilterChain chain;
    chain.configure(document.root());
    ASSERT_GE(chain.filters().size(), 2u);
    EXPECT_EQ(chain.filters()[0]->name(), "BurnPivotFilter");
    auto* packer = dynamic_cast<SamplePackerFilter*>(chain.filters()[1].get());
    ASSERT_NE(packer, nullptr);
    EXPECT_EQ(packer->tolerance, static_cast<double>(0.0000001f));
}

}  // namespace
