#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ostrelx/scene/material.h"
#include "ostrelx/scene/model.h"
#include "ostrelx/scene/shader_parameters.h"

// How a model is lit and drawn: the renderer keeps a lighting record per drawn
// object, with the lights that reach it and the ambient cube blended from the nearest
// ones, and reads each render atom's values through the atom's shader parameters.
namespace ost {

class Light;
class Object3D;

// Six sides (the same side order as a light's cube), each three colour components and
// a fourth value.
using AmbientCube = std::array<std::array<float, 4>, 6>;

// Draws a line from every blended light to the object it lights, bright in
// proportion to the light's share. Off unless a renderer's debug view turns it on.
extern bool debug_light_blending;

// The cube an object without lighting information is lit with: all sides 1.0.
const AmbientCube& default_ambient_cube();

// The renderer's lighting record of one object. The renderer creates, fills and
// owns it; the object only points at it.
struct LightingInfo {
    struct NearLight {
        const Light* light = nullptr;  // null for an empty entry
        std::uint32_t word = 0;
    };

    // The light of a list by index: the second list when `second` is set, else the
    // first. Null past the list's count or its capacity.
    const Light* light(std::uint32_t index, bool second) const;

    // The cube blended from the nearest lights, each weighted by the inverse of its
    // squared distance to the owner. Blended again only when the owner's transform
    // changed since the last blend; without any nearest light the cube and its stamp
    // stay as they are. A light at the owner's exact position takes the whole share.
    const AmbientCube& blend_ambient_cube();

    std::array<std::uint32_t, 4> words{};
    std::array<NearLight, 3> nearest{};
    std::array<const Light*, 8> lights{};
    std::array<const Light*, 2> second_lights{};
    std::uint32_t light_count = 0;
    std::uint32_t second_light_count = 0;
    std::uint32_t word = 0;
    // The object the record lights (a renderable object).
    const Object3D* owner = nullptr;
    AmbientCube ambient_cube{};
    // The owner's change counter at the last blend; empty until the first blend, so
    // the first request blends whatever the counter reads.
    std::optional<std::uint32_t> cube_stamp;
};

// What the renderer reads for one render atom of a model: the atom's material (as a
// material's provider answers), and from the model its world matrix, two-sidedness,
// light set, lights and blended ambient cube, the atom's boneset palette and the
// bounding volume. The model binds each provider to its atom and material.
class Model::ShaderParameters : public Material::Shader, public MatrixBlendingSP, public BoundingVolumeSP {
public:
    explicit ShaderParameters(Model* model);

    MatrixBlendingSP* matrix_blending() override { return this; }
    // The provider's own source when one is set, else the material's.
    CustomSP* custom() override;
    BoundingVolumeSP* bounding_volume() override { return this; }

    // No back-face culling for a two-sided model.
    std::uint32_t value2() const override;
    // The template override when set, else the material's template name.
    Symbol shading() const override;

    const Matrix4& world() const override;

    // The model's light set, or an empty one.
    const LightSet& light_set() const override;
    using Material::Shader::light;
    // From the model's lighting information; null without one.
    const Light* light(std::uint32_t index, bool second) const override;
    // Blended from the model's lighting information; the default cube without one.
    const AmbientCube* ambient_cube() const override;

    // The palette entries of the atom's boneset; none for a model without bones.
    const std::vector<const Matrix4*>& bone_matrices() const override;
    const BoundingVolume& bounding_volume() const override;

    Model* model;
    std::uint32_t atom_index = 0;
    // Shared by the copies the model makes while its atom list grows, so that the
    // source goes exactly once, with the last provider that uses it.
    std::shared_ptr<CustomSP> custom_override;
    Symbol template_override;
};

}  // namespace ost
