/*
 * Keeps a scene camera's view matrix, projection matrix and world-space frustum planes in step
 * with its transform and animated fields, and maps points between world and screen space.
 * apply_controllers evaluates the animated slots, then update_matrices rebuilds the view, the
 * projection and the planes in that order and queues a matrices_changed notice. apply_render_state
 * answers that notice by copying all three into render_copy. choose_render_pointers decides at
 * construction whether the renderer reads render_copy or the live fields. Perspective results
 * depend on the render context's scale factors at the moment of each call.
 */
#include "ostrelx/scene/camera.h"

#include <cmath>
#include <utility>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/shader_parameters.h"

namespace ost {

namespace {

// Used to convert the field of view between the radians stored in fov and the degrees that
// fov_degrees and set_fov_degrees exchange.
constexpr float pi = 3.1415927f;
// A plane normal shorter than this has no direction.
constexpr float shortest_normal = 0.0001f;

struct ProjectionNames {
    Symbol perspective{"perspective"};
    Symbol orthographic{"orthographic"};
};

// The function-local static builds both symbols once, on the first call, rather than on every
// set_projection_type.
const ProjectionNames& projection_names() {
    static const ProjectionNames names;
    return names;
}

// The render context's scale factors of perspective projections; 1 without one.
struct ScreenScale {
    float x = 1.0f;
    float y = 1.0f;
};

// With no render context both factors stay 1, so the perspective terms depend only on fov, aspect
// and width_multiplier.
ScreenScale screen_scale() {
    const RenderContext* context = RenderContext::instance();
    if (context == nullptr) return {};
    return {context->scale_x, context->scale_y};
}

Vector3 unit_or_zero(const Vector3& v) {
    float len = length(v);
    // The negated comparison also catches a NaN length, which fails every comparison, so such a
    // vector becomes zero instead of NaN.
    if (!(len >= shortest_normal)) return {};
    return v / len;
}

// Adds a line to the process-wide debug line buffer; without one (the tools never
// make one) the line goes nowhere.
void add_debug_line(const Vector3& from, const Vector3& to, std::uint32_t colour) {
    if (LineObject3D* lines = LineObject3D::instance()) lines->add_line(from, to, colour);
}

}  // namespace

// Render pointers are chosen at once so the renderer never reads through unset pointers.
Camera::Camera() {
    LuaClassBinding<Camera>::queue_registration();
    choose_render_pointers();
}

Camera::Camera(const Camera& other)
    : Object3D(other),
      fov(other.fov),
      target_dist(other.target_dist),
      near_range(other.near_range),
      far_range(other.far_range),
      aspect(other.aspect),
      projection_type(other.projection_type),
      projection(other.projection),
      view(other.view),
      frustum_planes(other.frustum_planes),
      width_multiplier(other.width_multiplier),
      // Not among the saved fields, but without it a copy of an orthographic camera
      // would project differently from its source at the next update.
      orthographic_screen(other.orthographic_screen),
      render_copy(other.render_copy) {
    // The render pointers are not copied from other, since they would aim into other's members;
    // choosing them again points them at this camera's own fields.
    choose_render_pointers();
}

// Double buffering makes the renderer read render_copy, which changes only in apply_render_state,
// so the renderer never sees a half-updated set. Without it, the renderer reads the live fields
// directly.
void Camera::choose_render_pointers() {
    if (RenderContext::is_double_buffered()) {
        render_view_ = &render_copy.view;
        render_projection_ = &render_copy.projection;
        render_planes_ = &render_copy.frustum_planes;
    } else {
        render_view_ = &view;
        render_projection_ = &projection;
        render_planes_ = &frustum_planes;
    }
}

int Camera::push(lua_State* state) { return LuaClassBinding<Camera>::push_reference(state, this); }

// The five floats must stay in the same order as in load. Projection type, orthographic screen and
// width_multiplier are not written, so a loaded camera keeps whatever values it was built with.
void Camera::save(Archive& archive, ReferenceMap& references) const {
    Object3D::save(archive, references);
    for (float value : {fov, target_dist, near_range, far_range, aspect}) write_f32(archive, value);
}

void Camera::load(Archive& archive, ReferenceMap& references) {
    Object3D::load(archive, references);
    for (float* value : {&fov, &target_dist, &near_range, &far_range, &aspect}) *value = read_f32(archive);
}

// Linking to a parent changes the world transform, so the matrices are rebuilt through
// apply_controllers.
void Camera::link_to_parent() {
    Object3D::link_to_parent();
    apply_controllers();
}

void Camera::apply_controllers() {
    Object3D::apply_controllers();
    // Animated fields are read first so that a new fov or range feeds the projection built next.
    apply_animated_fields();
    update_matrices();
}

void Camera::update_matrices() {
    update_view();
    update_projection();
    update_frustum_planes();
    // The notice is sent only after all three are rebuilt, so render_copy always receives a
    // matching view, projection and plane set.
    RenderStateQueue::notify(this, matrices_changed);
}

// Only slots with an active controller overwrite their field; the others keep whatever was last
// set from script or load.
void Camera::apply_animated_fields() {
    const std::pair<int, float*> fields[] = {
        {fov_slot, &fov}, {far_range_slot, &far_range}, {near_range_slot, &near_range}, {target_dist_slot, &target_dist}};
    for (auto [slot, value] : fields)
        if (controller_slots.is_active(slot)) controller_slots.evaluate_slot(slot, *value);
}

// The inverse of the world matrix with its z axis reversed, taking its rotation as
// orthonormal: in view space the camera looks down +z.
void Camera::update_view() {
    view = world_transform;
    // Negating the z entries before inverting makes the camera's forward direction come out as +z
    // in view space.
    for (int column = 0; column < 3; ++column) view.at(2, column) = -view.at(2, column);
    const Vector3 p = world_transform.translation();
    // The inverse translation is minus the dot of the position with each axis, taken before the
    // transpose below.
    for (int row = 0; row < 3; ++row) view.at(3, row) = -dot(p, view.row(row));
    // Transposing the 3×3 rotation inverts it only when it is orthonormal; a scaled world matrix
    // would yield a wrong view.
    for (int row = 0; row < 3; ++row)
        for (int column = row + 1; column < 3; ++column) std::swap(view.at(row, column), view.at(column, row));
}

// A projection_type that is neither value leaves the previous matrix in place.
void Camera::update_projection() {
    const float n = near_range;
    const float f = far_range;
    if (projection_type == perspective) {
        const ScreenScale scale = screen_scale();
        // Example: with fov = π/2, t = 1, so with width_multiplier, aspect and both scales at 1,
        // entries (0,0) and (1,1) are both 1.
        const float t = std::tan(fov * 0.5f);
        projection.m.fill(0.0f);
        projection.at(0, 0) = 1.0f / (t * width_multiplier * scale.x);
        projection.at(1, 1) = scale.y * aspect / t;
        // Depth maps near to 0 and far to 1 once divided by w = z. Example: n = 1, f = 101 gives
        // (2,2) = 1.01 and (3,2) = -1.01, so z = 1 gives 0 and z = 101 gives 101/101 = 1.
        projection.at(2, 2) = f / (f - n);
        projection.at(2, 3) = 1.0f;
        projection.at(3, 2) = -(f / (f - n)) * n;
    } else if (projection_type == orthographic) {
        // The bindings unpack left, bottom, right and top, the order set_orthographic_screen
        // stores.
        const auto [l, b, r, tp] = orthographic_screen;
        projection.m.fill(0.0f);
        // Maps [l, r] onto [-1, 1]. Example: l = 0, r = 800 gives a scale of 1/400 and an offset
        // of -1.
        projection.at(0, 0) = 2.0f / (r - l);
        projection.at(1, 1) = 2.0f / (tp - b);
        // Maps z from n..f onto 0..1 together with the offset set below.
        projection.at(2, 2) = 1.0f / (f - n);
        projection.at(3, 0) = -(r + l) / (r - l);
        projection.at(3, 1) = -(tp + b) / (tp - b);
        projection.at(3, 2) = -n / (f - n);
        projection.at(3, 3) = 1.0f;
    }
}

// Builds the six planes in camera-local space, each as a point and a normal pointing into the
// volume between them. The camera sits at the origin.
FrustumPlanes Camera::local_frustum_planes() const {
    FrustumPlanes planes{};
    planes[near_plane] = {{0, 0, -near_range}, {0, 0, -1}};
    planes[far_plane] = {{0, 0, -far_range}, {0, 0, 1}};
    if (projection_type == orthographic) {
        const auto [l, b, r, tp] = orthographic_screen;
        planes[x_plane_a] = {{r, 0, 0}, {-1, 0, 0}};
        planes[x_plane_b] = {{l, 0, 0}, {1, 0, 0}};
        planes[y_plane_a] = {{0, tp, 0}, {0, -1, 0}};
        planes[y_plane_b] = {{0, b, 0}, {0, 1, 0}};
    } else {
        const ScreenScale scale = screen_scale();
        const float t = std::tan(fov * 0.5f);
        // kx and ky are the tangents of the half-angles across and up; ky divides by aspect,
        // matching projection entry (1,1).
        const float kx = t * width_multiplier * scale.x;
        const float ky = t / (scale.y * aspect);
        // Side planes pass through the eye at the local origin, so their points stay zero.
        planes[x_plane_a] = {{}, unit_or_zero({-1, 0, -kx})};
        planes[x_plane_b] = {{}, unit_or_zero({1, 0, -kx})};
        planes[y_plane_a] = {{}, unit_or_zero({0, 1, -ky})};
        planes[y_plane_b] = {{}, unit_or_zero({0, -1, -ky})};
    }
    return planes;
}

// Normals are carried as directions, which keeps them perpendicular to their planes only while the
// world matrix has no non-uniform scale.
void Camera::update_frustum_planes() {
    frustum_planes = local_frustum_planes();
    for (FrustumPlane& plane : frustum_planes) {
        plane.point = transform_point(plane.point, world_transform);
        plane.normal = transform_direction(plane.normal, world_transform);
    }
}

void Camera::apply_render_state(std::uint32_t flags) {
    Object3D::apply_render_state(flags);
    // Copying here rather than in update_matrices keeps render_copy unchanged until the queued
    // notice is applied.
    if ((flags & matrices_changed) == 0) return;
    render_copy.view = view;
    render_copy.projection = projection;
    render_copy.frustum_planes = frustum_planes;
}

// Returns screen x and y with y pointing down, and the view-space depth as z.
Vector3 Camera::world_to_screen(const Vector3& world) const {
    const Vector3 v = transform_point(world, view);
    const Matrix4& p = projection;
    if (projection_type == orthographic) {
        // Screen y points down: the projected y negated, offset included, so that the
        // screen's top edge lands on -1 whether or not the screen is centred.
        return {p.at(0, 0) * v.x + p.at(1, 0) * v.y + p.at(2, 0) * v.z + p.at(3, 0),
                -(p.at(0, 1) * v.x + p.at(1, 1) * v.y + p.at(2, 1) * v.z + p.at(3, 1)), v.z};
    }
    // A point in the camera's own plane has no projection, so it goes to the screen centre.
    if (v.z == 0.0f) return {0.0f, 0.0f, v.z};
    // Dividing by the magnitude keeps a point behind the camera on the same side in x instead of
    // mirroring it.
    const float depth = std::fabs(v.z);
    return {p.at(0, 0) * v.x / depth, -p.at(1, 1) * v.y / depth, v.z};
}

Vector3 Camera::screen_to_world(const Vector3& screen) const {
    const Matrix4& p = projection;
    Vector3 local;
    if (projection_type == orthographic) {
        // The full inverse undoes both the scale and the offset; y is negated back, because
        // world_to_screen negated it.
        const Matrix4 inverse = inverted(projection);
        local = transform_point({screen.x, -screen.y, 0.0f}, inverse);
    } else {
        // Multiplies by the given depth and divides by the projection's scale, reversing
        // world_to_screen's x and y at that depth.
        local = {screen.x * screen.z / p.at(0, 0), -screen.y * screen.z / p.at(1, 1), -screen.z};
    }
    return transform_point(local, world_transform);
}

// Returns the corners of a rectangle at the given distance along the forward axis, ordered around
// it so that consecutive corners share an edge.
std::array<Vector3, 4> Camera::section_corners(float distance) const {
    const ScreenScale scale = screen_scale();
    const float t = std::tan(fov * 0.5f);
    const float hx = std::sin(t * width_multiplier * scale.x) * distance;
    const float hy = std::sin(t / (scale.y * aspect)) * distance;
    // The view's rotation columns are the camera's axes, forward being Z.
    const Vector3 x_axis{view.at(0, 0), view.at(1, 0), view.at(2, 0)};
    const Vector3 y_axis{view.at(0, 1), view.at(1, 1), view.at(2, 1)};
    const Vector3 z_axis{view.at(0, 2), view.at(1, 2), view.at(2, 2)};
    // The camera position is recovered from the view's translation row, re-expressed through its
    // axes.
    const Vector3 position = -(x_axis * view.at(3, 0) + y_axis * view.at(3, 1) + z_axis * view.at(3, 2));
    const Vector3 centre = position + z_axis * distance;
    return {centre - x_axis * hx - y_axis * hy, centre + x_axis * hx - y_axis * hy,
            centre + x_axis * hx + y_axis * hy, centre - x_axis * hx + y_axis * hy};
}

namespace {

// The modulo joins the last corner back to the first, closing the rectangle.
void draw_rectangle(const std::array<Vector3, 4>& corners, std::uint32_t colour) {
    for (std::size_t i = 0; i < corners.size(); ++i) add_debug_line(corners[i], corners[(i + 1) % 4], colour);
}

}  // namespace

// Draws the near and far rectangles plus four edges joining matching corners, twelve lines in all.
void Camera::debug_draw_frustum(float red, float green, float blue) const {
    const std::uint32_t colour = line_colour(red, green, blue);
    const auto near_corners = section_corners(near_range);
    const auto far_corners = section_corners(far_range);
    draw_rectangle(near_corners, colour);
    draw_rectangle(far_corners, colour);
    for (std::size_t i = 0; i < near_corners.size(); ++i) add_debug_line(near_corners[i], far_corners[i], colour);
}

void Camera::debug_draw_custom_clip_plane(float distance, float red, float green, float blue) const {
    draw_rectangle(section_corners(distance), line_colour(red, green, blue));
}

// An unknown name leaves the type unchanged, and neither case rebuilds the matrices; the change
// takes effect at the next update_matrices.
void Camera::set_projection_type(Symbol name) {
    const ProjectionNames& names = projection_names();
    if (name == names.perspective) projection_type = perspective;
    if (name == names.orthographic) projection_type = orthographic;
}

// Stored as left, bottom, right, top, the order that update_projection and local_frustum_planes
// unpack.
void Camera::set_orthographic_screen(float left, float right, float bottom, float top) {
    orthographic_screen = {left, bottom, right, top};
}

float Camera::fov_degrees() const { return fov * 180.0f / pi; }

// Example: 90 degrees is stored as about 1.5707964 radians.
void Camera::set_fov_degrees(float degrees) { fov = degrees * pi / 180.0f; }

}  // namespace ost
