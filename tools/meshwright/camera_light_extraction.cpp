/*
 * Builds scene-tree cameras and lights from host objects, and turns their animated parameters into
 * scene controllers. Both extractors read fixed values from the host object and resolve an
 * optional target through the driver's node lookups. When the current host node has object
 * parameters, they pass those parameters to sample_parameters along with a table of rows. Each row
 * maps a parameter index to a controller type. The ControllerExtraction used for sampling is bound
 * to current_node_, so current_node_ and current_host_node_ must already refer to the node being
 * exported. The caller owns the returned camera or light.
 */
#include <array>
#include <climits>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>

#include "controller_extraction.h"
#include "meshwright.h"

namespace {

// One animated parameter of a light or camera object: its index in the object's
// parameter block, the controller it becomes, and the debug log line written before
// it is sampled (followed by the host's name of the parameter when asked).
struct AnimatedParameter {
    // Slot in the host parameter block, used both to fetch the controller and, when logged, the
    // parameter's host name.
    int index;
    st::ControllerType type;
    // Picks both the controller class a parameter must have and which sampler converts it.
    bool point3;
    // An empty line means nothing is logged for the row, whatever log_host_name says.
    std::string_view log_line;
    bool log_host_name;
};

using Type = st::ControllerType;

// The rows are sampled in this order.
constexpr std::array<AnimatedParameter, 5> light_parameters{{
    {1, Type::multiplier, false, "", false},
    {0, Type::color, true, "", false},
    {7, Type::attenuation, false, "", false},
    {4, Type::hotspot, false, "Sampling hotspot controller, max name is ", true},
    {5, Type::falloff, false, "Sampling falloff controller, max name is ", true},
}};
// Every camera row is a float parameter and logs a fixed line without the host name.
constexpr std::array<AnimatedParameter, 4> camera_parameters{{
    {0, Type::fov, false, "Sampling fov controller", false},
    {3, Type::far_clip, false, "Sampling far clip controller", false},
    {2, Type::near_clip, false, "Sampling near clip controller", false},
    {1, Type::target_dist, false, "Sampling target dist controller", false},
}};

// The host's "no particular time".
constexpr hostsdk::TimeValue any_time = INT_MIN;
// A camera's aspect: the float nearest to 4/3.
constexpr double camera_aspect = static_cast<double>(4.0f / 3.0f);

// Any host type other than omni or directional, including values not listed, becomes a spot light.
st::LightType light_type(int host_type) {
    switch (host_type) {
    case hostsdk::omni_light: return st::LightType::omnidirectional;
    case hostsdk::directional_light: return st::LightType::directional;
    default: return st::LightType::spot;
    }
}

// Samples the controller of each row whose parameter has one of the row's class and
// adds it to the scene; other parameters are left alone.
void sample_parameters(ControllerExtraction& sampler, st::Scene& scene, std::ostream& log,
                       const hostsdk::ObjectParameters& parameters, std::span<const AnimatedParameter> rows) {
    for (const AnimatedParameter& row : rows) {
        const hostsdk::Control* controller = parameters.controller(row.index);
        // A missing controller, or one of the other class, is skipped here without a message, so
        // the samplers' own class-mismatch errors are not reached from this loop.
        const std::uint32_t wanted = row.point3 ? hostsdk::point3_controller_class : hostsdk::float_controller_class;
        if (!controller || controller->SuperClassID() != wanted) continue;
        if (!row.log_line.empty()) {
            log << row.log_line;
            if (row.log_host_name) log << parameters.name(row.index);
            log << std::endl;
        }
        // The two samplers return different unique_ptr types, so each is released to a raw base
        // pointer, which is then handed to the scene.
        st::Controller* sampled = row.point3 ? static_cast<st::Controller*>(
                                                   sampler.sample_point3_controller(*controller, row.type).release())
                                             : sampler.sample_float_controller(*controller, row.type).release();
        // Null only when a sampler rejects the class, which the filter above has already ruled
        // out.
        if (sampled) scene.add_controller(sampled);
    }
}

}  // namespace

st::Camera* Meshwright::extract_camera(hostsdk::IGameObject* object) {
    const hostsdk::IGameCamera& camera = *object->as_camera();
    // These are the values the camera gets if a getter leaves its argument unchanged.
    float fov = 45.0f, far_clip = 100.0f, near_clip = 10.0f, target_distance = 0.0f;
    camera.GetCameraFOV(any_time, fov);
    camera.GetCameraFarClip(any_time, far_clip);
    camera.GetCameraNearClip(any_time, near_clip);
    st::Node* target = nullptr;
    // The target distance is read only when a target exists; otherwise it stays 0.
    if (hostsdk::Node* target_node = camera.GetCameraTarget()) {
        target = scene_node_for_igame_node(target_node);
        camera.GetCameraTargetDist(any_time, target_distance);
    }
    auto extracted = std::make_unique<st::Camera>(fov, far_clip, near_clip, target, target_distance, camera_aspect);
    *log_ << "Extracted camera for node " << current_node_->name() << std::endl;
    // Unlike lights, the camera object is built before its controllers are sampled.
    if (const hostsdk::ObjectParameters* parameters = current_host_node_->object_parameters()) {
        *log_ << "Camera is animated, extracting controllers" << std::endl;
        ControllerExtraction sampler(*this, scene_, *current_node_, {*log_, *warnings_, *errors_});
        sample_parameters(sampler, scene_, *log_, *parameters, camera_parameters);
    }
    return extracted.release();
}

st::Light* Meshwright::extract_light(hostsdk::IGameObject* object) {
    const hostsdk::LightObject& native = *object->GetMaxObject();
    // The light's state and colour are evaluated at time 0, not at any_time.
    const hostsdk::LightState state = native.EvalLightState(0);
    const hostsdk::Point3 color = native.GetRGBColor(0);
    object->InitializeData();
    hostsdk::Node* target_node = object->as_light()->GetLightTarget();
    st::Node* target = target_node ? scene_node_for_igame_node(target_node) : nullptr;

    // The controllers come ahead of the light itself.
    if (const hostsdk::ObjectParameters* parameters = current_host_node_->object_parameters()) {
        *log_ << "Found animated light for " << current_node_->name() << std::endl;
        ControllerExtraction sampler(*this, scene_, *current_node_, {*log_, *warnings_, *errors_});
        sample_parameters(sampler, scene_, *log_, *parameters, light_parameters);
    }
    // The far attenuation end comes before its start, and the falloff size before the hotspot
    // size. overshoot and on are passed as 0 or 1. A shape of 0 gives a rectangular spot, and any
    // other value gives a circular one.
    return new st::Light(light_type(state.type), st::Vector<3>{{color.x, color.y, color.z}}, state.intens,
                         state.attenEnd, state.attenStart, state.nearAttenEnd, state.nearAttenStart, state.fallsize,
                         state.hotsize, state.aspect, state.overshoot ? 1 : 0,
                         state.shape != 0 ? st::SpotShape::circle : st::SpotShape::rectangular, target,
                         state.on ? 1 : 0);
}
