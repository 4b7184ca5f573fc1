#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ostrelx/hostsdk/matrix3.h"

// The host's animation as a plug-in sees it: controllers with their values over
// time, out-of-range behaviour, parameter blocks and the interfaces of constraints
// and IK, and the IGame view of a node's transform animation as sampled keys.
//
// Rotations are host quaternions (see matrix3.h): a feeder holding rotations in the
// usual convention stores (x, y, z, -w).
namespace hostsdk {

class Node;
using TimeValue = std::int32_t;

// Super classes of controllers that the export samples.
inline constexpr std::uint32_t float_controller_class = 36867;
inline constexpr std::uint32_t point3_controller_class = 36869;

// Out-of-range types; cycle and loop repeat the animation.
inline constexpr int out_of_range_constant = 1;
inline constexpr int out_of_range_cycle = 2;
inline constexpr int out_of_range_loop = 3;
// The arguments that ask for the behaviour before and after the range.
inline constexpr int out_of_range_before = 1;
inline constexpr int out_of_range_after = 2;

// Interface identifiers a controller answers to.
struct Interface_ID {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    friend auto operator<=>(const Interface_ID&, const Interface_ID&) = default;
};
inline constexpr std::uint32_t repeat_flags_interface_id = 0x1060;
inline constexpr std::uint32_t ik_joint_interface_id = 4098;
inline constexpr std::uint32_t ik_chain_interface_id = 4099;
inline constexpr Interface_ID look_at_interface_id{0x5DBE7AD8, 0x1D1B488B};

// Values of a controller's parameters at a time; the stand-in's do not change over
// time. A parameter that is not set reads as 0 or no node.
class ParamBlock {
public:
    int GetInt(int id, TimeValue) const;
    Node* GetINode(int id, TimeValue) const;

    std::map<int, int> ints;
    std::map<int, Node*> nodes;
};

// Base of the interfaces a controller may carry.
class ControlInterface {
public:
    virtual ~ControlInterface() = default;
};

// A record of flags whose first byte tells, in bits 0x08 and 0x10, that the
// controller's animation repeats.
class RepeatFlags : public ControlInterface {
public:
    const std::uint8_t* GetFlags() const { return record.data(); }

    std::array<std::uint8_t, 4> record{};
};

// An IK chain's solver on the transform controller of the chain's node.
class IKChainControl : public ControlInterface {
public:
    bool Valid() const { return valid; }
    float GetSwivelAngle(TimeValue) const { return swivel_angle; }

    bool valid = true;
    float swivel_angle = 0.0f;
};

// The joint limits of an IK bone, on the bone's transform controller: for each of
// six axes (three of position, three of rotation) whether it is active and its
// lower and upper limit.
class IKJoint : public ControlInterface {
public:
    struct Axis {
        bool active = true;
        float lower = 0.0f;
        float upper = 0.0f;
    };

    std::array<Axis, 6> axes;
};

// A look-at constraint on a rotation controller. Its parameter 9 is the up node,
// used unless the world gives the up direction.
class LookAtConstraint : public ControlInterface {
public:
    int GetNumTargets() const { return static_cast<int>(targets.size()); }
    Node* GetNode(int index) const { return targets.at(static_cast<std::size_t>(index)); }
    bool world_is_up() const { return world_up; }
    const ParamBlock* GetParamBlock() const { return &params; }

    std::vector<Node*> targets;
    bool world_up = true;
    ParamBlock params;
    std::uint32_t axis_a = 0;
    bool flip_a = false;
    std::uint32_t axis_b = 0;
    bool flip_b = false;
    std::uint32_t axis_c = 0;
};

// A controller: values from keys, linear between them and held before the first and
// after the last (a float controller keeps its values in x); no keys read as zero.
class Control {
public:
    struct Key {
        TimeValue time = 0;
        Point3 value;
    };

    Control() = default;
    explicit Control(std::uint32_t super_class) : super_class(super_class) {}
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    std::uint32_t SuperClassID() const { return super_class; }
    void GetValue(TimeValue time, float& value) const { value = value_at(time).x; }
    void GetValue(TimeValue time, Point3& value) const { value = value_at(time); }
    int GetORT(int which) const { return which == out_of_range_before ? before_range : after_range; }
    // Null when the controller has no interface of that identifier.
    ControlInterface* GetInterface(std::uint32_t id) const { return GetInterface(Interface_ID{id, 0}); }
    ControlInterface* GetInterface(Interface_ID id) const;
    // Null when the controller has no parameter block.
    const ParamBlock* GetParamBlock() const { return param_block.get(); }

    // Gives the controller a new interface of type T under `id`, in place of an earlier one.
    template <typename T>
    T& add_interface(Interface_ID id) {
        auto made = std::make_unique<T>();
        T& result = *made;
        interfaces_[id] = std::move(made);
        return result;
    }
    template <typename T>
    T& add_interface(std::uint32_t id) {
        return add_interface<T>(Interface_ID{id, 0});
    }

    std::uint32_t super_class = 0;
    // In increasing time.
    std::vector<Key> keys;
    int before_range = out_of_range_constant;
    int after_range = out_of_range_constant;
    std::unique_ptr<ParamBlock> param_block;

private:
    Point3 value_at(TimeValue time) const;

    std::map<Interface_ID, std::unique_ptr<ControlInterface>> interfaces_;
};

// The IGame view of a node's transform animation: the keys of its position and
// rotation as the host samples them, and the host controllers underneath.
class IGameControl {
public:
    enum Channel : int { position = 0, rotation = 1 };

    template <typename T>
    struct SampledKey {
        TimeValue time = 0;
        T value;
    };
    using PositionKey = SampledKey<Point3>;
    using RotationKey = SampledKey<Quat>;

    IGameControl() = default;
    IGameControl(const IGameControl&) = delete;
    IGameControl& operator=(const IGameControl&) = delete;

    // The key query: the times of the channel's keys, none when it is not animated.
    std::vector<TimeValue> key_times(int channel) const;
    // The keys sampled one per frame at rate 1, every rate-th of them at a higher rate;
    // absolute values in the parent's space.
    std::vector<PositionKey> GetFullSampledPositionKeys(int rate) const;
    std::vector<RotationKey> GetFullSampledRotationKeys(int rate) const;
    // The host controller of a channel, null when there is none.
    Control* GetMaxControl(int channel) const;

    std::vector<PositionKey> position_keys;
    std::vector<RotationKey> rotation_keys;
    std::unique_ptr<Control> position_controller = std::make_unique<Control>();
    std::unique_ptr<Control> rotation_controller = std::make_unique<Control>();
};

}  // namespace hostsdk
