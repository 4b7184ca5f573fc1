/*
 * Provides per-model lighting data and the per-atom shader parameter provider. LightingInfo hands
 * out the renderer's light lists and blends the ambient cubes of the nearest lights into one,
 * weighted by inverse squared distance and cached until the owner's transform changes.
 * Model::ShaderParameters answers shader queries for one atom by reading its owning model: world
 * transform, light set, lights, ambient cube, bone matrices and bounding volume, with fallbacks
 * when the model has none.
 */
#include "ostrelx/scene/model_lighting.h"

#include <algorithm>
#include <span>

#include "ostrelx/scene/bones.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/object3d.h"

namespace ost {

// When set, each blend draws a line from every blended light to the owner, shaded by that light's
// share.
bool debug_light_blending = false;

// All four channels of every side are 1. Providers use this cube for a model with no lighting
// info.
const AmbientCube& default_ambient_cube() {
    static const AmbientCube cube = [] {
        AmbientCube all_ones;
        for (auto& side : all_ones) side.fill(1.0f);
        return all_ones;
    }();
    return cube;
}

const Light* LightingInfo::light(std::uint32_t index, bool second) const {
    // The counts are the renderer's; no count reads past its list.
    const std::size_t count = second ? std::min<std::size_t>(second_light_count, second_lights.size())
                                     : std::min<std::size_t>(light_count, lights.size());
    if (index >= count) return nullptr;
    return second ? second_lights[index] : lights[index];
}

namespace {

float squared_distance(const Vector3& a, const Vector3& b) {
    Vector3 d = a - b;
    return dot(d, d);
}

// The share of light `index` when the owner sits exactly on a light: all of it for
// the first such light, none for the others.
void give_whole_share(std::span<float> shares, std::size_t index) {
    std::ranges::fill(shares, 0.0f);
    shares[index] = 1.0f;
}

void draw_blend_lines(std::span<const Light* const> lights, std::span<const float> shares, const Vector3& to) {
    LineObject3D* buffer = LineObject3D::instance();
    if (buffer == nullptr) return;
    for (std::size_t j = 0; j < lights.size(); ++j)
        buffer->add_line(lights[j]->world_transform.translation(), to,
                         line_colour(shares[j], shares[j], shares[j], shares[j]));
}

}  // namespace

const AmbientCube& LightingInfo::blend_ambient_cube() {
    // change_counter rises on each world transform update, so the blend is redone only after the
    // owner moves. With no owner, the cube is returned as last blended.
    if (owner == nullptr || cube_stamp == owner->change_counter) return ambient_cube;

    // The first light found is the reference: a light's weight is the reference's
    // squared distance over its own, so the shares are the inverse squared distances
    // normalised to add up to 1.
    std::array<const Light*, 3> blended{};
    std::array<float, 3> shares{};
    std::size_t count = 0;
    const Vector3 at = owner->world_transform.translation();
    float reference = 0.0f;
    // The sum starts at 1 for the reference's own share. For squared distances 4, 16 and 1, the
    // shares are 1, 0.25 and 4 with a sum of 5.25, which normalise to about 0.19, 0.05 and 0.76.
    float sum = 1.0f;
    std::optional<std::size_t> on_owner;
    for (const NearLight& entry : nearest) {
        if (entry.light == nullptr) continue;
        const float q = squared_distance(entry.light->world_transform.translation(), at);
        blended[count] = entry.light;
        if (count == 0) {
            reference = q;
            shares[0] = 1.0f;
        } else {
            // A light at the owner's position gets no ratio here; the on_owner case below sets the
            // shares instead.
            shares[count] = q == 0.0f ? 0.0f : reference / q;
            sum += shares[count];
        }
        if (q == 0.0f && !on_owner) on_owner = count;
        ++count;
    }
    // With no lights, the cube and the stamp stay as they were, so the next call tries again.
    if (count == 0) return ambient_cube;

    std::span<float> used(shares.data(), count);
    if (on_owner)
        give_whole_share(used, *on_owner);
    else
        for (float inverse = 1.0f / sum; float& share : used) share *= inverse;

    if (debug_light_blending) draw_blend_lines(std::span(blended.data(), count), used, at);

    // Every side and all four channels are the share-weighted sum of the lights' cube colours.
    for (std::size_t side = 0; side < ambient_cube.size(); ++side) {
        ambient_cube[side].fill(0.0f);
        for (std::size_t j = 0; j < count; ++j)
            for (std::size_t c = 0; c < 4; ++c)
                ambient_cube[side][c] += shares[j] * blended[j]->ambient_cube_colours[side][c];
    }
    cube_stamp = owner->change_counter;
    return ambient_cube;
}

// ---- the per-atom provider ----

Model::ShaderParameters::ShaderParameters(Model* owner) : Material::Shader(nullptr), model(owner) {}

CustomSP* Model::ShaderParameters::custom() {
    // A custom override set on the provider takes the place of the material shader's own custom
    // object.
    return custom_override != nullptr ? custom_override.get() : Material::Shader::custom();
}

// Gives 0 for a two-sided model and 2 otherwise. link_to_parent clears the model's flags, so after
// linking the result is 2 until the flag is set again.
std::uint32_t Model::ShaderParameters::value2() const { return (model->flags & Model::two_sided_flag) != 0 ? 0 : 2; }

Symbol Model::ShaderParameters::shading() const {
    // Same priority as refresh_templates: the override symbol first, then the material's template
    // name.
    if (template_override != Symbol()) return template_override;
    return material() != nullptr ? material()->render_template : Symbol();
}

const Matrix4& Model::ShaderParameters::world() const { return model->world_transform; }

const LightSet& Model::ShaderParameters::light_set() const {
    // A model without a light set falls back to the material shader's light set.
    return model->light_set != nullptr ? *model->light_set : Material::Shader::light_set();
}

const Light* Model::ShaderParameters::light(std::uint32_t index, bool second) const {
    return model->lighting_info != nullptr ? model->lighting_info->light(index, second) : nullptr;
}

const AmbientCube* Model::ShaderParameters::ambient_cube() const {
    // A model with lighting info gets the blended cube, recomputed here if its owner moved; any
    // other model gets the all-ones default.
    return model->lighting_info != nullptr ? &model->lighting_info->blend_ambient_cube() : &default_ambient_cube();
}

const std::vector<const Matrix4*>& Model::ShaderParameters::bone_matrices() const {
    static const std::vector<const Matrix4*> none;
    // An atom with no boneset of its own gets an empty matrix list.
    if (model->bones == nullptr || atom_index >= model->bones->bonesets.size()) return none;
    return model->bones->boneset_matrices(atom_index);
}

const BoundingVolume& Model::ShaderParameters::bounding_volume() const { return model->bounding_volume(); }

}  // namespace ost
