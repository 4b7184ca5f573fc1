#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ostrelx/scene/math.h"
#include "ostrelx/scene/oobb.h"
#include "ostrelx/scene/persistent_object.h"
#include "ostrelx/utility/rtti.h"
#include "ostrelx/utility/symbol_table.h"

// What a renderer asks a scene object for when it binds a shader: small interfaces,
// each handed out by a ShaderParameterSource that supports it, and the process-wide
// render context they read. No renderer is part of the tools; these answer as the
// providers define them.
namespace ost {

class Camera;
class Light;
class Texture;

// The lights that reach an object; its content is the renderer's. Models refer to
// one by reference id in the model file.
class LightSet : public PersistentObject {};

namespace type_ids {
inline constexpr std::uint32_t custom_sp = 0x65956DF7;
}  // namespace type_ids

// The render state that cameras, scene objects and providers read.
class RenderContext {
public:
    // Becomes the process-wide render context.
    explicit RenderContext(bool double_buffered);
    // Stops being the process-wide one, when it still is.
    ~RenderContext();
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    // The process-wide render context, or null.
    static RenderContext* instance();
    // Whether the process-wide context keeps second copies for the renderer; false
    // without a context.
    static bool is_double_buffered();

    const Camera* camera = nullptr;
    // Occluder volumes, each a list of planes, for the culling test.
    const std::vector<std::vector<std::array<float, 4>>>* occluders = nullptr;
    bool fog_enabled = false;
    float fog_density = 0.0f;
    std::uint32_t fog_color = 0;
    std::uint32_t light_value = 0;
    float scale_x = 1.0f;
    float scale_y = 1.0f;
    bool double_buffered = false;
};

// One render state setting of a rasterizer; its meaning is the renderer's.
struct RasterizerState {
    std::uint32_t words[4] = {};
};

class RasterizerSP {
public:
    virtual ~RasterizerSP() = default;
    virtual std::uint32_t value0() const = 0;
    virtual std::uint32_t value1() const = 0;
    virtual std::uint32_t value2() const = 0;
    virtual std::uint32_t value3() const = 0;
    virtual std::uint32_t value4() const = 0;
    virtual std::uint32_t value5() const = 0;
    virtual bool value6() const { return false; }
    virtual bool value7() const { return false; }
    virtual float value8() const { return 1.0f; }
    virtual std::uint32_t value9() const { return 0; }
    // "GOURAUD"
    virtual Symbol shading() const;
    // No states.
    virtual const std::vector<RasterizerState>& states() const;
};

// A rasterizer interface that answers stored values.
class RasterizerSPConfigurable : public RasterizerSP {
public:
    std::uint32_t value0() const override { return values.v0; }
    std::uint32_t value1() const override { return values.v1; }
    std::uint32_t value2() const override { return values.v2; }
    std::uint32_t value3() const override { return values.v3; }
    std::uint32_t value4() const override { return values.v4; }
    std::uint32_t value5() const override { return values.v5; }
    bool value6() const override { return values.v6; }
    bool value7() const override { return values.v7; }
    float value8() const override { return values.v8; }
    std::uint32_t value9() const override { return values.v9; }

    struct Values {
        std::uint32_t v0 = 0;  // set by the derived provider
        std::uint32_t v1 = 2;
        std::uint32_t v2 = 2;
        std::uint32_t v3 = 4;
        std::uint32_t v4 = 5;
        std::uint32_t v9 = 0;
        std::uint32_t v5 = 0;
        bool v6 = false;
        bool v7 = false;
        float v8 = 1.0f;
    } values;
};

class TransformSP {
public:
    virtual ~TransformSP() = default;
    virtual const Matrix4& world() const = 0;
    virtual const Matrix4& view() const = 0;
    virtual const Matrix4& projection() const = 0;
};

class LightSP {
public:
    virtual ~LightSP() = default;
    virtual const LightSet& light_set() const = 0;
    virtual const float* diffuse() const = 0;
    virtual const float* second_colour() const = 0;
    virtual float scalar3() const = 0;
    virtual float specular_power() const = 0;
    virtual std::uint32_t value5() const { return 0; }
    virtual const Light* light(std::uint32_t, bool) const { return nullptr; }
    // Six sides of four floats: three colour components and a fourth value.
    virtual const std::array<std::array<float, 4>, 6>* ambient_cube() const { return nullptr; }
};

class ExponentialFogSP {
public:
    virtual ~ExponentialFogSP() = default;
    virtual std::uint32_t fog_color() const = 0;
    virtual float fog_density() const = 0;
};

// Named values handed to shaders. The base answers zeros and the identity.
class CustomSP : public RTTI {
public:
    static constexpr std::uint32_t class_id = type_ids::custom_sp;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id; }
    std::uint32_t type_id() const override { return class_id; }

    virtual const std::array<float, 4>& lookup3(Symbol name) const;
    virtual const std::array<float, 4>& lookup4(Symbol name) const;
    virtual const std::array<float, 4>& lookup5(Symbol name) const;
    virtual float scalar(Symbol) const { return 0.0f; }
    virtual const Vector3& vector3(Symbol name) const;
    virtual const Matrix4& matrix4(Symbol) const { return Matrix4::identity(); }
    virtual const Texture* texture(Symbol) const { return nullptr; }
    virtual std::uint32_t state(Symbol) const { return 0; }
    virtual std::uint32_t variable_kind(Symbol name) const = 0;
};

class MatrixBlendingSP {
public:
    virtual ~MatrixBlendingSP() = default;
    // The skinning palette entries the drawn triangles are blended with.
    virtual const std::vector<const Matrix4*>& bone_matrices() const = 0;
};

class BoundingVolumeSP {
public:
    virtual ~BoundingVolumeSP() = default;
    virtual const BoundingVolume& bounding_volume() const = 0;
};

// Hands out the interfaces a provider supports; null for the others.
class ShaderParameterSource {
public:
    virtual ~ShaderParameterSource() = default;
    virtual RasterizerSP* rasterizer() { return nullptr; }
    virtual TransformSP* transform() { return nullptr; }
    virtual LightSP* light() { return nullptr; }
    virtual void* interface4() { return nullptr; }
    virtual ExponentialFogSP* fog() { return nullptr; }
    virtual MatrixBlendingSP* matrix_blending() { return nullptr; }
    virtual void* interface7() { return nullptr; }
    virtual void* interface8() { return nullptr; }
    virtual const Texture* texture(std::uint32_t) const { return nullptr; }
    virtual CustomSP* custom() { return nullptr; }
    virtual BoundingVolumeSP* bounding_volume() { return nullptr; }

    float weight = 1.0f;
};

}  // namespace ost
