#pragma once

#include <memory>
#include <ostream>

#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/hostsdk/scene.h"

class Meshwright;

// Whether a host controller's animation repeats outside its range: its repeat flags
// say so, or it cycles or loops both before and after the range.
bool controller_repeats(const hostsdk::Control& controller);
// Whether an IGame control has keys on a channel (0 position, 1 rotation).
bool control_has_keys(const hostsdk::IGameControl& control, int channel);

// Turns the host animation of one scene node into scene-tree controllers: sampled
// float and point3 parameters, the node's sampled position and rotation or its
// look-at constraint, and IK chains. Every controller names the node it was made
// for; host nodes are found through the driver's node lookups, which throw for a
// node outside the export.
class ControllerExtraction {
public:
    struct Streams {
        std::ostream& log;
        std::ostream& warnings;
        std::ostream& errors;
    };

    ControllerExtraction(const Meshwright& driver, st::Scene& scene, st::Node& node, Streams streams)
        : driver_(driver), scene_(scene), node_(node), out_(streams) {}

    // Samples every 1/30 s over the scene's range; null, with an error, for a
    // controller of another class. The controller is not added to the scene.
    std::unique_ptr<st::SampleController<double>> sample_float_controller(const hostsdk::Control& controller,
                                                                          st::ControllerType type);
    std::unique_ptr<st::SampleController<st::Vector<3>>> sample_point3_controller(const hostsdk::Control& controller,
                                                                                  st::ControllerType type);
    // The node's position and rotation controllers from its IGame control.
    void extract_controllers(const hostsdk::IGameControl* control);
    // An IK chain object on host node `chain_node`: a goal controller on the chain's
    // node and one controller per bone.
    void extract_ik_chain(const hostsdk::IGameObject& chain, hostsdk::Node& chain_node);

private:
    template <typename T>
    std::unique_ptr<st::SampleController<T>> sample(const hostsdk::Control& controller, st::ControllerType type);
    void extract_position(const hostsdk::IGameControl& control);
    void extract_rotation(const hostsdk::IGameControl& control);
    void extract_look_at(const hostsdk::LookAtConstraint& constraint);

    const Meshwright& driver_;
    st::Scene& scene_;
    st::Node& node_;
    Streams out_;
};
