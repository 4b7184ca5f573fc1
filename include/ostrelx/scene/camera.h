#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ostrelx/scene/object3d.h"

// The engine's camera: a scene object whose world matrix places it, looking down its
// local -z axis, with a perspective or orthographic projection. It keeps its view and
// projection matrices and its six world-space frustum planes up to date, maps points
// between the world and the screen, and draws its frustum as debug lines.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t camera = 0x46BF31A7;
}

// A plane through `point` whose unit `normal` points into the frustum.
struct FrustumPlane {
    Vector3 point;
    Vector3 normal{0, 0, 1};

    friend bool operator==(const FrustumPlane&, const FrustumPlane&) = default;
};

using FrustumPlanes = std::array<FrustumPlane, 6>;

class Camera : public Object3D {
public:
    static constexpr std::uint32_t class_id = type_ids::camera;
    static constexpr std::string_view lua_class_name = "Camera";
    static constexpr std::uint32_t lua_type_id = type_ids::camera;
    static std::span<const LuaMethod> lua_methods();

    enum ProjectionType : std::uint32_t { perspective = 0, orthographic = 1 };
    // The order of frustum_planes: near, far, the two sides of x, the two sides of y.
    enum PlaneIndex : std::size_t { near_plane, far_plane, x_plane_a, x_plane_b, y_plane_a, y_plane_b };
    // Controller slots of the animated fields.
    static constexpr int fov_slot = 2;
    static constexpr int far_range_slot = 3;
    static constexpr int near_range_slot = 4;
    static constexpr int target_dist_slot = 5;
    // What update reports to the render-state queue: the matrices changed.
    static constexpr std::uint32_t matrices_changed = 2;

    Camera();
    // The other's Object3D part, fields, matrices, planes and render copy.
    Camera(const Camera& other);

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || Object3D::is_kind_of(id); }
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    int push(lua_State* state) override;

    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<Camera>(*this); }
    // After Object3D's payload: fov, target distance, near and far range, aspect. The
    // projection type, the width multiplier and the orthographic screen are not saved.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Object3D's, then the camera's update.
    void link_to_parent() override;
    // Object3D's update, then the animated fields and update_matrices.
    void apply_controllers() override;
    // The view, the projection and the frustum planes from the world transform and the
    // fields as they stand, and a report to the render-state queue.
    void update_matrices();
    // Object3D's; with matrices_changed also copies the matrices and planes into the
    // render copy.
    void apply_render_state(std::uint32_t flags) override;

    // Screen x and y in -1..1 (y pointing down) and the view depth as z.
    Vector3 world_to_screen(const Vector3& world) const;
    // The world point at the screen position; a perspective camera places it at the
    // view depth given as z, an orthographic one on its near plane.
    Vector3 screen_to_world(const Vector3& screen) const;
    // Adds the twelve edges of the frustum to the debug lines; colour channels 0..1.
    void debug_draw_frustum(float red, float green, float blue) const;
    // Adds the four edges of the frustum's section at `distance`.
    void debug_draw_custom_clip_plane(float distance, float red, float green, float blue) const;
    // "perspective" or "orthographic"; any other name changes nothing.
    void set_projection_type(Symbol name);
    void set_orthographic_screen(float left, float right, float bottom, float top);

    // What the renderer reads: the render copy while the render context keeps one,
    // else the camera's own matrices and planes.
    const Matrix4& render_view() const { return *render_view_; }
    const Matrix4& render_projection() const { return *render_projection_; }
    const FrustumPlanes& render_planes() const { return *render_planes_; }

    // ---- script methods, beyond those above ----
    float script_target_dist() const { return target_dist; }
    void set_target_dist(float value) { target_dist = value; }
    // In degrees.
    float fov_degrees() const;
    void set_fov_degrees(float degrees);
    float script_far_range() const { return far_range; }
    void set_far_range(float value) { far_range = value; }
    float script_near_range() const { return near_range; }
    void set_near_range(float value) { near_range = value; }
    float script_width_multiplier() const { return width_multiplier; }
    void set_width_multiplier(float value) { width_multiplier = value; }

    // Horizontal field of view in radians.
    float fov = 0.7853982f;
    float target_dist = 500.0f;
    float near_range = 10.0f;
    float far_range = 1000.0f;
    // Width over height.
    float aspect = 1.3333334f;
    std::uint32_t projection_type = perspective;
    Matrix4 projection;
    Matrix4 view;
    FrustumPlanes frustum_planes{};
    float width_multiplier = 1.0f;
    // Left, bottom, right, top in view-space units.
    std::array<float, 4> orthographic_screen{-1.0f, -1.0f, 1.0f, 1.0f};
    // The matrices and planes as the renderer last took them over. It hides
    // Object3D::render_copy, the copy of the world transform.
    struct MatricesCopy {
        Matrix4 view;
        Matrix4 projection;
        FrustumPlanes frustum_planes{};
    } render_copy;

private:
    void choose_render_pointers();
    void apply_animated_fields();
    void update_view();
    void update_projection();
    void update_frustum_planes();
    // The planes in the camera's own space, before the world transform.
    FrustumPlanes local_frustum_planes() const;
    // The four corners of the frustum's section at `distance` in front of the camera,
    // in world space, in order around the rectangle.
    std::array<Vector3, 4> section_corners(float distance) const;

    const Matrix4* render_view_ = nullptr;
    const Matrix4* render_projection_ = nullptr;
    const FrustumPlanes* render_planes_ = nullptr;
};

}  // namespace ost
