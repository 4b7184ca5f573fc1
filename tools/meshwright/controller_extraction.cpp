/*
 * Converts host animation into scene-tree controllers for the single node that a
 * ControllerExtraction is bound to. A lone float or point3 controller is sampled by evaluating it
 * at accumulated 1/30 s steps across the scene's time range. Position and rotation are taken from
 * the host's per-frame sampled keys instead. A rotation driven by a look-at constraint becomes a
 * look-at controller. controller_repeats decides each sampled controller's cycling flag. An IK
 * chain yields one controller per bone plus a goal controller, with host nodes resolved through
 * the driver's lookups. Messages go to the log, warning and error streams given at construction.
 */
#include "controller_extraction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "meshwright.h"

namespace {

// Used in both directions, so 160 ticks is 1/30 s and 0.1 s is 480 ticks.
constexpr double ticks_per_second = 4800.0;
// The sampling step of single controllers: 30 samples a second, added up.
constexpr double sample_step = 1.0 / 30.0;
// The frame rate argument of the host's full sampled keys: every frame.
constexpr int every_frame = 1;
// Bits of the first repeat-flags byte that mark a repeating animation.
constexpr std::uint8_t repeat_bits = 0x08 | 0x10;
// Parameters of an IK chain's transform controller and of a look-at constraint.
constexpr int use_target_parameter = 17;
// Both this and use_target_parameter are read at time 0 from the IK transform's parameter block.
constexpr int target_parameter = 18;
constexpr int up_node_parameter = 9;

// A time in seconds as a host tick, truncated toward zero (kept inside the tick
// range: a time accumulated past the scene's last tick must not overflow it).
hostsdk::TimeValue to_tick(double seconds) {
    // Truncation goes toward zero, so -0.0001 s gives -0.48 ticks and becomes tick 0, not -1. 2.5
    // s becomes 12000.
    const double ticks = std::trunc(seconds * ticks_per_second);
    constexpr double lowest = std::numeric_limits<hostsdk::TimeValue>::min();
    constexpr double highest = std::numeric_limits<hostsdk::TimeValue>::max();
    return static_cast<hostsdk::TimeValue>(std::clamp(ticks, lowest, highest));
}

// No rounding is involved, so a key at tick 240 is placed at exactly 0.05 s.
double to_seconds(hostsdk::TimeValue tick) { return tick / ticks_per_second; }

// Ping-pong and other out-of-range types do not count as repeating.
bool repeating(int out_of_range_type) {
    return out_of_range_type == hostsdk::out_of_range_cycle || out_of_range_type == hostsdk::out_of_range_loop;
}

// The pointer argument exists only to pick this overload. The host's float value is widened to
// double.
double sampled_value(const hostsdk::Control& controller, hostsdk::TimeValue tick, double*) {
    float value = 0.0f;
    controller.GetValue(tick, value);
    return value;
}

st::Vector<3> sampled_value(const hostsdk::Control& controller, hostsdk::TimeValue tick, st::Vector<3>*) {
    hostsdk::Point3 value;
    controller.GetValue(tick, value);
    return st::Vector<3>{{value.x, value.y, value.z}};
}

// Whether an IK joint limits its bone: anything but all six axes on with zero limits.
bool has_joint_limits(const hostsdk::IKJoint& joint) {
    // Every axis active with both limits 0 means no limits. A single inactive axis, or any
    // non-zero bound, counts as limited.
    return !std::all_of(joint.axes.begin(), joint.axes.end(), [](const hostsdk::IKJoint::Axis& axis) {
        return axis.active && axis.lower == 0.0f && axis.upper == 0.0f;
    });
}

}  // namespace

// The repeat flags are checked first. Without that interface, or with neither bit set, both the
// before and after out-of-range types must repeat; one side alone is not enough.
bool controller_repeats(const hostsdk::Control& controller) {
    const auto* flags = dynamic_cast<const hostsdk::RepeatFlags*>(
        controller.GetInterface(hostsdk::repeat_flags_interface_id));
    // Only the first flags byte is inspected.
    if (flags && (flags->GetFlags()[0] & repeat_bits)) return true;
    return repeating(controller.GetORT(hostsdk::out_of_range_before)) &&
           repeating(controller.GetORT(hostsdk::out_of_range_after));
}

// Callers pass IGameControl::position or IGameControl::rotation as the channel.
bool control_has_keys(const hostsdk::IGameControl& control, int channel) {
    return !control.key_times(channel).empty();
}

template <typename T>
std::unique_ptr<st::SampleController<T>> ControllerExtraction::sample(const hostsdk::Control& controller,
                                                                      st::ControllerType type) {
    // The controller keeps the address of node_, so that node must outlive it. The loop includes
    // end_time only while the accumulated time has not passed it, and a range that ends before it
    // starts yields no samples.
    auto sampled = std::make_unique<st::SampleController<T>>(type, &node_);
    // Times are added up step by step, as the host's own exporter did: they drift by
    // rounding, and the tick of each is truncated.
    for (double time = scene_.start_time(); time <= scene_.end_time(); time += sample_step)
        sampled->samples.push_back(st::Sample<T>{time, sampled_value(controller, to_tick(time), static_cast<T*>(nullptr))});
    // The cycling flag comes from the host controller itself, not from the samples.
    sampled->set_cycling(controller_repeats(controller) ? 1 : 0);
    return sampled;
}

std::unique_ptr<st::SampleController<double>> ControllerExtraction::sample_float_controller(
    const hostsdk::Control& controller, st::ControllerType type) {
    // This class check repeats the filter in sample_parameters and exists for callers that skip
    // that filter.
    if (controller.SuperClassID() != hostsdk::float_controller_class) {
        out_.errors << "Attempt to sample a non-float controller as float controller for node " << node_.name()
                    << std::endl;
        return nullptr;
    }
    return sample<double>(controller, type);
}

std::unique_ptr<st::SampleController<st::Vector<3>>> ControllerExtraction::sample_point3_controller(
    const hostsdk::Control& controller, st::ControllerType type) {
    if (controller.SuperClassID() != hostsdk::point3_controller_class) {
        out_.errors << "Attempt to sample a non-point3 controller as point3 controller for node " << node_.name()
                    << std::endl;
        return nullptr;
    }
    return sample<st::Vector<3>>(controller, type);
}

// A null control only warns. Position is always handled before rotation, and each adds at most one
// controller.
void ControllerExtraction::extract_controllers(const hostsdk::IGameControl* control) {
    if (!control) {
        out_.warnings << "No controllers for node " << node_.name() << std::endl;
        return;
    }
    extract_position(*control);
    extract_rotation(*control);
}

void ControllerExtraction::extract_position(const hostsdk::IGameControl& control) {
    // Without keys no position controller is added at all; only the log line records the constant.
    if (!control_has_keys(control, hostsdk::IGameControl::position)) {
        out_.log << "Extracted constant translation for node " << node_.name() << std::endl;
        return;
    }
    auto position = std::make_unique<st::SampleController<st::Vector<3>>>(st::ControllerType::position, &node_);
    // Sample times here come from the host's key ticks, so they do not drift the way the 1/30 s
    // steps in sample() do.
    for (const auto& key : control.GetFullSampledPositionKeys(every_frame))
        position->samples.push_back({to_seconds(key.time), st::Vector<3>{{key.value.x, key.value.y, key.value.z}}});
    const hostsdk::Control* host = control.GetMaxControl(hostsdk::IGameControl::position);
    // With no host position controller the samples are marked non-cycling.
    position->set_cycling(host && controller_repeats(*host) ? 1 : 0);
    scene_.add_controller(position.release());
    out_.log << "Extracted sampled position controller for node " << node_.name() << std::endl;
}

void ControllerExtraction::extract_rotation(const hostsdk::IGameControl& control) {
    // The look-at check runs before the key check, so a constrained rotation never produces
    // sampled keys, even when keys exist.
    const hostsdk::Control* host = control.GetMaxControl(hostsdk::IGameControl::rotation);
    const auto* look_at =
        host ? dynamic_cast<const hostsdk::LookAtConstraint*>(host->GetInterface(hostsdk::look_at_interface_id))
             : nullptr;
    if (look_at) {
        extract_look_at(*look_at);
        return;
    }
    if (!control_has_keys(control, hostsdk::IGameControl::rotation)) {
        out_.log << "Extracted constant rotation for node " << node_.name() << std::endl;
        return;
    }
    // For example, a host key (0, 0, 0.7071, 0.7071) is stored as (0, 0, 0.7071, -0.7071).
    auto rotation = std::make_unique<st::SampleController<st::Vector<4>>>(st::ControllerType::rotation, &node_);
    // Host quaternions turn the other way round from the engine's: the same axis with
    // the scalar part negated is the engine's quaternion of the same rotation.
    for (const auto& key : control.GetFullSampledRotationKeys(every_frame))
        rotation->samples.push_back(
            {to_seconds(key.time), st::Vector<4>{{key.value.x, key.value.y, key.value.z, -key.value.w}}});
    rotation->set_cycling(host && controller_repeats(*host) ? 1 : 0);
    scene_.add_controller(rotation.release());
    out_.log << "Extracted sampled rotation controller for node " << node_.name() << std::endl;
}

void ControllerExtraction::extract_look_at(const hostsdk::LookAtConstraint& constraint) {
    const std::string& name = node_.name();
    // With no targets nothing is added. With several targets an error is reported, but only target
    // 0 is used and the controller is still added.
    if (constraint.GetNumTargets() == 0) {
        out_.errors << "No target selected for look-at constraint " << name << ", skipping" << std::endl;
        return;
    }
    if (constraint.GetNumTargets() > 1)
        out_.errors << name << " has more than one target for look-at constraint which is not supported" << std::endl;
    // When world is up, the up node is null. Otherwise it is read at time 0 and may itself be
    // null.
    hostsdk::Node* up_host =
        constraint.world_is_up() ? nullptr : constraint.GetParamBlock()->GetINode(up_node_parameter, 0);
    hostsdk::Node* target_host = constraint.GetNode(0);
    // The lookups throw for a node outside the export, which abandons the rest of this extraction.
    st::Node* target = target_host ? driver_.scene_node_for_host_node(target_host) : nullptr;
    st::Node* up_node = up_host ? driver_.scene_node_for_host_node(up_host) : nullptr;
    scene_.add_controller(new st::LookAtController(&node_, target, up_node, constraint.axis_a, constraint.flip_a ? 1 : 0,
                                                   constraint.axis_b, constraint.flip_b ? 1 : 0, constraint.axis_c));
    out_.log << "Extracted look at-constrained rotation for node " << name << std::endl;
}

// Each failed check below warns and returns before any controller is added. Once the bones are
// reached, every bone controller and then the goal controller are added.
void ControllerExtraction::extract_ik_chain(const hostsdk::IGameObject& chain, hostsdk::Node& chain_node) {
    const std::string name = chain_node.GetName();
    const hostsdk::Control* transform = chain_node.GetTMController();
    const auto* solver =
        transform ? dynamic_cast<const hostsdk::IKChainControl*>(transform->GetInterface(hostsdk::ik_chain_interface_id))
                  : nullptr;
    if (!solver) {
        out_.warnings << "No chain control associated with ik node " << name << ", object ignored" << std::endl;
        return;
    }
    if (!solver->Valid()) {
        out_.warnings << "IK chain " << name << " is not valid, object ignored" << std::endl;
        return;
    }
    // The goal node is resolved before the parameter block is checked, so a lookup failure
    // surfaces first.
    st::Node* goal = driver_.scene_node_for_igame_node(&chain_node);
    const hostsdk::ParamBlock* params = transform->GetParamBlock();
    if (!params) {
        out_.warnings << "No parameter block for controller in node " << name << ", object ignored" << std::endl;
        return;
    }
    // Any non-zero value at time 0 enables the target.
    const bool use_target = params->GetInt(use_target_parameter, 0) != 0;
    hostsdk::Node* target = params->GetINode(target_parameter, 0);
    if (use_target && !target) {
        out_.warnings << "Use target cannot be specified without a target in node " << name << ", object ignored"
                      << std::endl;
        return;
    }
    st::Node* plane_target = use_target ? driver_.scene_node_for_host_node(target) : nullptr;
    // The swivel angle is taken at time 0 only.
    const float swivel_angle = solver->GetSwivelAngle(0);
    if (!use_target)
        out_.warnings << "Use target has to be enabled in node " << name
                      << " since there is no other solver plane calculation implemented, object ignored" << std::endl;

    // If the chain has no bones, this controller is destroyed when the function returns and never
    // reaches the scene.
    auto goal_controller = std::make_unique<st::IKChainTargetController>(goal, plane_target, swivel_angle);
    if (chain.GetBoneCount() == 0) {
        out_.warnings << "No bones in IK-chain " << name << ", object ignored" << std::endl;
        return;
    }
    std::vector<st::Node*> bones;
    // Each bone's controller is added to the scene as soon as that bone is visited. Joint limits
    // only produce a warning.
    for (int i = 0; i < chain.GetBoneCount(); ++i) {
        hostsdk::Node* bone = chain.GetIGameBone(i);
        st::Node* bone_node = driver_.scene_node_for_igame_node(bone);
        const hostsdk::Control* bone_transform = bone->GetTMController();
        const auto* joint =
            bone_transform
                ? dynamic_cast<const hostsdk::IKJoint*>(bone_transform->GetInterface(hostsdk::ik_joint_interface_id))
                : nullptr;
        if (joint && has_joint_limits(*joint))
            out_.warnings << "IK constraints in node " << name << " will not work since it is not implemented."
                          << std::endl;
        scene_.add_controller(new st::IKChainController(bone_node));
        bones.push_back(bone_node);
    }
    // Bones are stored in reverse host order, so host bones [b0, b1, b2] become [b2, b1, b0]. The
    // goal controller is added after all the bone controllers.
    goal_controller->bones.assign(bones.rbegin(), bones.rend());
    scene_.add_controller(goal_controller.release());
}
