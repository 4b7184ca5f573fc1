#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ostrelx/hostsdk/controllers.h"
#include "ostrelx/hostsdk/matrix3.h"

// Cameras and lights as a plug-in sees them: IGame's camera properties and target,
// the host's native light with its state at a time, and the parameter block of a
// light or camera object whose animated parameters have controllers.
namespace hostsdk {

class Node;

// A camera's properties, read at a time; a property the camera lacks gives nothing.
class IGameCamera {
public:
    bool GetCameraFOV(TimeValue, float& value) const { return read(fov, value); }
    bool GetCameraFarClip(TimeValue, float& value) const { return read(far_clip, value); }
    bool GetCameraNearClip(TimeValue, float& value) const { return read(near_clip, value); }
    bool GetCameraTargetDist(TimeValue, float& value) const { return read(target_distance, value); }
    // Null for a camera without a target.
    Node* GetCameraTarget() const { return target; }

    std::optional<float> fov, far_clip, near_clip, target_distance;
    Node* target = nullptr;

private:
    static bool read(const std::optional<float>& property, float& value) {
        if (property) value = *property;
        return property.has_value();
    }
};

// The host's light type codes; any other code is possible (an ambient light).
inline constexpr int omni_light = 0;
inline constexpr int directional_light = 2;

// What a light is at a time.
struct LightState {
    int type = omni_light;
    float intens = 1.0f;
    float attenStart = 0.0f, attenEnd = 0.0f;
    float nearAttenStart = 0.0f, nearAttenEnd = 0.0f;
    float fallsize = 45.0f, hotsize = 43.0f;
    float aspect = 1.0f;
    bool overshoot = false;
    // Non-zero: a circular spot.
    int shape = 1;
    bool on = true;
};

// The host's native light object.
class LightObject {
public:
    LightState EvalLightState(TimeValue) const { return state; }
    Point3 GetRGBColor(TimeValue) const { return color; }

    LightState state;
    Point3 color{1, 1, 1};
};

// A light as IGame shows it: its native object and target.
class IGameLight {
public:
    // Null for a light without a target.
    Node* GetLightTarget() const { return target; }

    LightObject native;
    Node* target = nullptr;
};

// The parameter block of a light or camera object: by parameter index, the
// parameter's name and its controller, when it has one.
class ObjectParameters {
public:
    struct Parameter {
        std::string name;
        std::unique_ptr<Control> controller;
    };

    // Null for a parameter without a controller.
    Control* controller(int index) const {
        const auto found = parameters.find(index);
        return found == parameters.end() ? nullptr : found->second.controller.get();
    }
    // Empty for a parameter the block does not have.
    std::string name(int index) const {
        const auto found = parameters.find(index);
        return found == parameters.end() ? std::string() : found->second.name;
    }

    std::map<int, Parameter> parameters;
};

}  // namespace hostsdk
