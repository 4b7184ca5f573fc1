#include <memory>

#include "ostrelx/exporter/ostrel_serializer.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/ik_chain.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/look_at_controller.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/persistent_object.h"

namespace {

// pi / 180 as the engine's float: hotspot and falloff samples arrive in degrees.
constexpr float degrees_to_radians = 0.017453293f;

// The curve of a sampled controller, or null for a controller of another class.
template <typename T>
const st::SampleController<T>* samples_of(const st::Controller& controller) {
    return dynamic_cast<const st::SampleController<T>*>(&controller);
}

// Makes a linear key controller from a curve of samples: its cycling flag, and one
// key per sample at the sample's time, later samples at a time replacing earlier.
// Null without a curve.
template <typename Engine, typename Sample, typename Convert>
Engine* make_sampled_controller(const st::SampleController<Sample>* source, ost::PersistentObjectList& list,
                                Convert convert) {
    if (source == nullptr) return nullptr;
    auto controller = std::make_unique<Engine>();
    Engine* made = controller.get();
    made->keys.cycle = source->cycling() != 0;
    for (const st::Sample<Sample>& sample : source->samples)
        made->add_key(static_cast<float>(sample.time), convert(sample.value));
    list.add(std::move(controller));
    return made;
}

ost::LinearFloatController* make_float_controller(const st::SampleController<double>* source,
                                                  ost::PersistentObjectList& list, float scale) {
    return make_sampled_controller<ost::LinearFloatController>(source, list, [scale](double value) {
        return scale == 1.0f ? static_cast<float>(value) : static_cast<float>(value) * scale;
    });
}

ost::LinearVector3Controller* make_vector3_controller(const st::SampleController<st::Vector<3>>* source,
                                                      ost::PersistentObjectList& list) {
    return make_sampled_controller<ost::LinearVector3Controller>(source, list, [](const st::Vector<3>& value) {
        return ost::Vector3{static_cast<float>(value[0]), static_cast<float>(value[1]), static_cast<float>(value[2])};
    });
}

// The quaternion's components keep their stored order: x, y, z, w.
ost::QuatLinearRotationController* make_rotation_controller(const st::SampleController<st::Vector<4>>* source,
                                                            ost::PersistentObjectList& list) {
    return make_sampled_controller<ost::QuatLinearRotationController>(source, list, [](const st::Vector<4>& value) {
        return ost::GQuat{static_cast<float>(value[0]), static_cast<float>(value[1]), static_cast<float>(value[2]),
                          static_cast<float>(value[3])};
    });
}

// Where a light's or a camera's animated parameter goes.
struct ParameterTarget {
    st::ControllerType type;
    std::uint32_t object_class;  // the engine class whose slot it fills
    int slot;
    float scale;
    const char* label;  // as the log names it
};

constexpr ParameterTarget parameter_targets[] = {
    {st::ControllerType::multiplier, ost::Light::class_id, ost::Light::multiplier_slot, 1.0f, "multiplier"},
    {st::ControllerType::attenuation, ost::Light::class_id, ost::Light::far_range_slot, 1.0f, "attenuation"},
    {st::ControllerType::hotspot, ost::Light::class_id, ost::Light::spot_start_slot, degrees_to_radians, "hotspot"},
    {st::ControllerType::falloff, ost::Light::class_id, ost::Light::spot_end_slot, degrees_to_radians, "falloff"},
    {st::ControllerType::fov, ost::Camera::class_id, ost::Camera::fov_slot, 1.0f, "fov"},
    {st::ControllerType::far_clip, ost::Camera::class_id, ost::Camera::far_range_slot, 1.0f, "far clip"},
    {st::ControllerType::near_clip, ost::Camera::class_id, ost::Camera::near_range_slot, 1.0f, "near clip"},
    {st::ControllerType::target_dist, ost::Camera::class_id, ost::Camera::target_dist_slot, 1.0f, "target dist"},
};

const ParameterTarget* parameter_target(st::ControllerType type) {
    for (const ParameterTarget& target : parameter_targets)
        if (target.type == type) return &target;
    return nullptr;
}

// Look-at flag bits: which of the object's axes looks at the target and which one
// points up, each possibly flipped.
std::uint32_t look_at_flags(const st::LookAtController& source) {
    std::uint32_t flags = 0;
    if (source.axis_a == 1) flags |= 0x04;
    if (source.axis_a == 2) flags |= 0x08;
    if (source.flip_a != 0) flags |= 0x10;
    if (source.axis_b == 1) flags |= 0x20;
    if (source.axis_b == 2) flags |= 0x40;
    if (source.flip_b != 0) flags |= 0x80;
    if (source.axis_c == 1) flags |= 0x01;
    if (source.axis_c == 2) flags |= 0x02;
    return flags;
}

}  // namespace

void OstrelSerializer::convert_controllers(st::Node& node, ost::Object3D& object, ost::PersistentObjectList& list) {
    for (const st::Controller* controller : node.controllers()) {
        // Puts what was made into a slot of the object; a controller whose class does
        // not match its type made nothing and is dropped.
        const auto place = [&](int slot, ost::Controller* made) {
            if (made != nullptr)
                object.controller_slots.set_controller(slot, made);
            else
                warnings_ << "Controller " << controller->label() << " of " << node.name()
                          << " holds no samples of its kind, dropping it" << std::endl;
        };
        const st::ControllerType type = controller->type();
        switch (type) {
        case st::ControllerType::position:
            place(ost::Object3D::position_slot, make_vector3_controller(samples_of<st::Vector<3>>(*controller), list));
            break;
        case st::ControllerType::rotation:
            place(ost::Object3D::rotation_slot, make_rotation_controller(samples_of<st::Vector<4>>(*controller), list));
            break;
        case st::ControllerType::color:
            log_ << "Assigned sampled color controller for " << node.name() << std::endl;
            place(ost::Light::color_slot, make_vector3_controller(samples_of<st::Vector<3>>(*controller), list));
            break;
        case st::ControllerType::look_at:
            if (const auto* look_at = dynamic_cast<const st::LookAtController*>(controller))
                convert_look_at(node, *look_at, object, list);
            break;
        case st::ControllerType::ik_chain_target:
            if (const auto* chain = dynamic_cast<const st::IKChainTargetController*>(controller))
                convert_ik_chain(node, *chain, list);
            break;
        case st::ControllerType::ik_chain:
            break;
        default: {
            const ParameterTarget* target = parameter_target(type);
            if (target == nullptr) break;
            // A parameter of another kind of object has no slot of its own here: in
            // a slot of this object it would drive something else.
            if (object.type_id() != target->object_class) {
                warnings_ << "Sampled " << target->label << " controller of " << node.name()
                          << " belongs to no object of its kind, dropping it" << std::endl;
                break;
            }
            log_ << "Assigned sampled " << target->label << " controller for " << node.name() << std::endl;
            place(target->slot, make_float_controller(samples_of<double>(*controller), list, target->scale));
            break;
        }
        }
    }
}

void OstrelSerializer::convert_look_at(const st::Node& node, const st::LookAtController& source,
                                       ost::Object3D& object, ost::PersistentObjectList& list) {
    auto look_at = std::make_unique<ost::LookAtConstrRotationController>();
    ost::LookAtConstrRotationController& made = *look_at;
    made.name = ost::Symbol(node.name() + ".LookAtConstrRotationController");
    made.controlled = &object;
    made.target = object_of(source.target);
    made.up_object = object_of(source.up_node);
    made.flags = look_at_flags(source);
    list.add(std::move(look_at));
    object.controller_slots.set_controller(ost::Object3D::rotation_slot, &made);
}

void OstrelSerializer::convert_ik_chain(const st::Node& node, const st::IKChainTargetController& source,
                                        ost::PersistentObjectList& list) {
    auto chain = std::make_unique<ost::IKChainTarget>();
    ost::IKChainTarget& target = *chain;
    target.name = ost::Symbol(node.name() + ".IKChainMainController");
    target.goal = object_of(source.chain_node);
    target.plane_object = object_of(source.plane_target);
    target.swivel_angle = source.swivel_angle;
    list.add(std::move(chain));

    for (const st::Node* bone : source.bones) {
        ost::Object3D* bone_object = object_of(bone);
        if (bone_object == nullptr) {
            // A bone without an engine object has no slot to turn.
            errors_ << "IK chain of " << node.name() << " has a bone "
                    << (bone != nullptr ? bone->name() : std::string("(none)"))
                    << " without an engine object, skipping it" << std::endl;
            continue;
        }
        target.add_bone(bone_object);
        auto rotation = std::make_unique<ost::IKChainRotationController>();
        ost::IKChainRotationController& made = *rotation;
        made.name = ost::Symbol(node.name() + ".IKChainController");
        made.bone = bone_object;
        made.chain = &target;
        list.add(std::move(rotation));
        bone_object->controller_slots.set_controller(ost::Object3D::rotation_slot, &made);
    }
}
