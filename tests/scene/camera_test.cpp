/*
 * Tests Camera, an Object3D that adds field of view, target distance, near and far ranges and
 * aspect, a projection type with an orthographic screen, and view, projection and six frustum
 * planes that apply_controllers recomputes. They cover the saved form and its round trip, the
 * projection numbers for both types, that the planes bound exactly what maps onto the screen, the
 * mapping between screen and world, and cloning. They also cover the double-buffered render copy,
 * which the renderer reads only after apply_render_state; controllers in fixed slots animate four
 * fields, and debug drawing emits the frustum as lines into a LineObject3D.
 */
#include "ostrelx/scene/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "object_list_bytes.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/material.h"
#include "ostrelx/scene/shader_parameters.h"
#include "vector_checks.h"

namespace ost {
namespace {

using test::bits;
using test::expect_near;
using test::le;
using test::load;
using test::payload_of;
using test::save;

// Turns and moves a camera away from the origin, so that no axis of its view lines up
// with the world's, and updates it.
void place(Camera& camera) {
    GQuat turn = multiply(GQuat::from_axis_angle({0, 1, 0}, 0.7f), GQuat::from_axis_angle({1, 0, 0}, -0.3f));
    camera.local_transform = Matrix4::from_rotation_translation(turn, {5, -2, 30});
    camera.apply_controllers();
}

// Signed distance of a point from a plane, positive on the side the normal faces.
float distance_to(const FrustumPlane& plane, const Vector3& p) { return dot(plane.normal, p - plane.point); }

TEST(CameraTest, NewCameraSavesItsFiveFieldsAfterTheObjectPayload) {
    PersistentObjectList objects;
    objects.add(std::make_unique<Object3D>());
    objects.add(std::make_unique<Camera>());
    std::string bytes = save(objects);
    std::string object_payload = payload_of(bytes, 0);
    std::string camera_payload = payload_of(bytes, 1);
    // The camera's payload is the Object3D payload unchanged, followed by five float fields.
    EXPECT_EQ(camera_payload, object_payload + le({bits(0.7853982f), bits(500.0f), bits(10.0f), bits(1000.0f),
                                                   bits(1.3333334f)}));
    EXPECT_EQ(save(load(bytes)), bytes);
}

TEST(CameraTest, LoadRestoresTheFieldsAndComputesTheView) {
    PersistentObjectList objects;
    auto camera = std::make_unique<Camera>();
    camera->fov = 1.0f;
    camera->target_dist = 7.0f;
    camera->near_range = 0.5f;
    camera->far_range = 50.0f;
    camera->aspect = 2.0f;
    camera->width_multiplier = 3.0f;  // not saved
    camera->set_local_position({1, 2, 3});
    // The parent's record comes after the camera's.
    auto parent = std::make_unique<Object3D>();
    parent->set_local_position({0, 5, 40});
    camera->link(parent.get());
    objects.add(std::move(camera));
    objects.add(std::move(parent));
    PersistentObjectList loaded = load(save(objects));
    auto& back = dynamic_cast<Camera&>(loaded[0]);
    EXPECT_EQ(back.fov, 1.0f);
    EXPECT_EQ(back.target_dist, 7.0f);
    EXPECT_EQ(back.near_range, 0.5f);
    EXPECT_EQ(back.far_range, 50.0f);
    EXPECT_EQ(back.aspect, 2.0f);
    // width_multiplier comes back as 1, not the 3 set before saving.
    EXPECT_EQ(back.width_multiplier, 1.0f);
    // Loading ran the update once the parent was in place: the view takes the
    // camera's position in the world to the origin.
    EXPECT_EQ(back.view.translation(), (Vector3{-1, -7, 43}));
    // The near plane passes 0.5 in front of the camera along -z, at z = 43 - 0.5.
    EXPECT_EQ(back.frustum_planes[Camera::near_plane].point, (Vector3{1, 7, 43 - 0.5f}));
    // Entry (2, 3) of 1 copies view depth into w.
    EXPECT_EQ(back.projection.at(2, 3), 1.0f);
}

TEST(CameraTest, TruncatedPayloadIsRefused) {
    PersistentObjectList objects;
    objects.add(std::make_unique<Camera>());
    const std::string bytes = save(objects);
    // Cuts inside each of the five fields, and the whole of them.
    for (std::size_t cut : {1u, 4u, 7u, 13u, 20u}) {
        // Each cut shortens the bytes, and the record's payload size at offset 20 and the list
        // size at offset 4 are lowered to match, so only the missing field bytes make the load
        // fail; cut 20 removes all five 4-byte fields.
        std::string shorter = bytes.substr(0, bytes.size() - cut);
        std::uint32_t payload_size = 0;
        std::memcpy(&payload_size, shorter.data() + 20, 4);
        shorter.replace(20, 4, le({static_cast<std::uint32_t>(payload_size - cut)}));
        shorter.replace(4, 4, le({static_cast<std::uint32_t>(shorter.size())}));
        EXPECT_THROW(load(shorter), ObjectListError) << "cut " << cut;
    }
}

TEST(CameraTest, PerspectiveProjectionFollowsFieldsAndRenderContextScale) {
    Camera camera;
    camera.apply_controllers();
    const float t = std::tan(0.7853982f * 0.5f);
    // With t = tan(fov / 2): (0, 0) = 1 / t, (1, 1) = aspect / t, (2, 2) = far / (far - near) =
    // 1000 / 990, (3, 2) = -near times that, and w takes view depth with (3, 3) = 0.
    EXPECT_FLOAT_EQ(camera.projection.at(0, 0), 1.0f / t);
    EXPECT_FLOAT_EQ(camera.projection.at(1, 1), 1.3333334f / t);
    EXPECT_FLOAT_EQ(camera.projection.at(2, 2), 1000.0f / 990.0f);
    EXPECT_EQ(camera.projection.at(2, 3), 1.0f);
    EXPECT_FLOAT_EQ(camera.projection.at(3, 2), -(1000.0f / 990.0f) * 10.0f);
    EXPECT_EQ(camera.projection.at(3, 3), 0.0f);

    // While this context exists its scales enter the projection: x is divided by scale_x *
    // width_multiplier = 4, and y is multiplied by scale_y = 0.5.
    RenderContext context(false);
    context.scale_x = 2.0f;
    context.scale_y = 0.5f;
    camera.width_multiplier = 2.0f;
    camera.apply_controllers();
    EXPECT_FLOAT_EQ(camera.projection.at(0, 0), 1.0f / (4.0f * t));
    EXPECT_FLOAT_EQ(camera.projection.at(1, 1), 0.5f * 1.3333334f / t);
}

TEST(CameraTest, ProjectionTypeChangesOnlyForItsTwoNames) {
    Camera camera;
    const struct {
        const char* name;
        std::uint32_t type_after;
    } steps[] = {{"orthographic", Camera::orthographic},
                 {"bogus", Camera::orthographic},
                 {"Perspective", Camera::orthographic},
                 {"perspective", Camera::perspective},
                 {"", Camera::perspective}};
    // Only the exact lowercase names switch the type; a wrong case, an unknown name or an empty
    // one keeps the previous type.
    for (const auto& step : steps) {
        camera.set_projection_type(Symbol(step.name));
        EXPECT_EQ(camera.projection_type, step.type_after) << step.name;
    }
}

TEST(CameraTest, OrthographicScreenGivesProjectionAndPlanes) {
    Camera camera;
    EXPECT_EQ(camera.orthographic_screen, (std::array<float, 4>{-1, -1, 1, 1}));
    camera.set_projection_type(Symbol("orthographic"));
    camera.set_orthographic_screen(-2, 4, -1, 3);
    // Arguments (-2, 4, -1, 3) are stored as {-2, -1, 4, 3}: left, first vertical, right, second
    // vertical.
    EXPECT_EQ(camera.orthographic_screen, (std::array<float, 4>{-2, -1, 4, 3}));
    camera.apply_controllers();
    // Width 6 and height 4 give scales 2 / 6 and 2 / 4; the offsets -(4 + -2) / 6 and -(3 + -1) /
    // 4 centre the screen, (3, 2) = -near / (far - near) = -10 / 990, and w stays 1.
    EXPECT_FLOAT_EQ(camera.projection.at(0, 0), 2.0f / 6.0f);
    EXPECT_FLOAT_EQ(camera.projection.at(1, 1), 2.0f / 4.0f);
    EXPECT_FLOAT_EQ(camera.projection.at(3, 0), -2.0f / 6.0f);
    EXPECT_FLOAT_EQ(camera.projection.at(3, 1), -2.0f / 4.0f);
    EXPECT_FLOAT_EQ(camera.projection.at(3, 2), -10.0f / 990.0f);
    EXPECT_EQ(camera.projection.at(3, 3), 1.0f);

    camera.set_orthographic_screen(-1, 1, -1, 1);
    camera.apply_controllers();
    // Each plane is a point and an inward normal: near at z = -10 facing -z, far at z = -1000
    // facing +z, then the sides at x = 1 and -1 and at y = 1 and -1, each facing the axis.
    const FrustumPlanes expected{{{{0, 0, -10}, {0, 0, -1}},
                                  {{0, 0, -1000}, {0, 0, 1}},
                                  {{1, 0, 0}, {-1, 0, 0}},
                                  {{-1, 0, 0}, {1, 0, 0}},
                                  {{0, 1, 0}, {0, -1, 0}},
                                  {{0, -1, 0}, {0, 1, 0}}}};
    EXPECT_EQ(camera.frustum_planes, expected);
}

TEST(CameraTest, PlanesEncloseWhatProjectsOntoTheScreen) {
    // For both types, a point is on the inner side of all six planes exactly when it projects into
    // [-1, 1] on both axes with depth between the near and far ranges.
    for (std::uint32_t type : {Camera::perspective, Camera::orthographic}) {
        Camera camera;
        place(camera);
        camera.projection_type = type;
        camera.set_orthographic_screen(-40, 30, -20, 25);
        camera.apply_controllers();
        const Matrix4 world = camera.world_transform;
        // Points given in the camera's own space (it looks down -z).
        const Vector3 local_points[] = {{0, 0, -20},   {3, -2, -11},   {-15, 9, -600}, {0, 0, -5},
                                        {0, 0, -1200}, {390, 0, -500}, {0, -450, -500}, {-35, 20, -100}};
        for (const Vector3& local : local_points) {
            const Vector3 p = transform_point(local, world);
            const Vector3 s = camera.world_to_screen(p);
            const bool on_screen = std::fabs(s.x) <= 1.0f && std::fabs(s.y) <= 1.0f && s.z >= camera.near_range &&
                                   s.z <= camera.far_range;
            bool inside_planes = true;
            for (const FrustumPlane& plane : camera.frustum_planes) inside_planes &= distance_to(plane, p) >= 0.0f;
            EXPECT_EQ(inside_planes, on_screen) << "type " << type << " point " << local;
            // Screen z is the depth along the view axis, the negated local z.
            EXPECT_NEAR(s.z, -local.z, 1e-3f);
        }
    }
}

TEST(CameraTest, ScreenAndWorldMapBackAndForth) {
    Camera camera;
    place(camera);
    for (const Vector3& local : {Vector3{4, -3, -25}, Vector3{-100, 60, -700}}) {
        const Vector3 p = transform_point(local, camera.world_transform);
        // screen_to_world undoes world_to_screen for points at any depth.
        expect_near(camera.screen_to_world(camera.world_to_screen(p)), p, 1e-3f);
    }
    // At depth 0 the screen position is the centre.
    EXPECT_EQ(camera.world_to_screen(camera.position()), (Vector3{0, 0, 0}));

    // An orthographic camera maps a screen that is not centred on the view axis so
    // that its left and top edges land on -1, its right and bottom ones on 1; the
    // way back keeps x and y (the depth is not kept).
    camera.set_projection_type(Symbol("orthographic"));
    camera.set_orthographic_screen(0, 8, 1, 5);
    camera.apply_controllers();
    const Matrix4& world = camera.world_transform;
    expect_near(camera.world_to_screen(transform_point({0, 5, -30}, world)), {-1, -1, 30});
    expect_near(camera.world_to_screen(transform_point({8, 1, -30}, world)), {1, 1, 30});
    // With x from 0 to 8, screen x 0.25 is five eighths of the way across, giving 5; y runs from 5
    // at -1 to 1 at 1, so -0.5 gives 4.
    const Vector3 back = transform_point(camera.screen_to_world({0.25f, -0.5f, 30}), inverted(world));
    EXPECT_NEAR(back.x, 5.0f, 1e-4f);
    EXPECT_NEAR(back.y, 4.0f, 1e-4f);
}

TEST(CameraTest, CloneKeepsFieldsMatricesAndPlanes) {
    Camera source;
    place(source);
    source.fov = 1.2f;
    source.target_dist = 9.0f;
    source.near_range = 2.0f;
    source.far_range = 90.0f;
    source.aspect = 1.5f;
    source.set_projection_type(Symbol("orthographic"));
    source.set_orthographic_screen(-3, 3, -2, 2);
    source.apply_controllers();
    // Takes the matrices into the render copy, so the clone's copy can be checked against the
    // source's planes.
    source.apply_render_state(Camera::matrices_changed);
    std::unique_ptr<PersistentObject> copy = source.clone();
    auto& camera = dynamic_cast<Camera&>(*copy);
    EXPECT_EQ(camera.fov, 1.2f);
    EXPECT_EQ(camera.target_dist, 9.0f);
    EXPECT_EQ(camera.near_range, 2.0f);
    EXPECT_EQ(camera.far_range, 90.0f);
    EXPECT_EQ(camera.aspect, 1.5f);
    EXPECT_EQ(camera.projection_type, static_cast<std::uint32_t>(Camera::orthographic));
    EXPECT_EQ(camera.orthographic_screen, source.orthographic_screen);
    EXPECT_EQ(camera.view, source.view);
    EXPECT_EQ(camera.projection, source.projection);
    EXPECT_EQ(camera.frustum_planes, source.frustum_planes);
    EXPECT_EQ(camera.render_copy.frustum_planes, source.frustum_planes);
    // The copy's next update gives what the source has.
    camera.apply_controllers();
    EXPECT_EQ(camera.projection, source.projection);
    EXPECT_EQ(&camera.render_view(), &camera.view);
    EXPECT_TRUE(camera.is_kind_of(type_ids::object3d));
    EXPECT_EQ(camera.type_id(), 0x46BF31A7u);
}

TEST(CameraTest, RendererReadsTheCopyOnlyWhenDoubleBuffered) {
    Camera single;
    place(single);
    // With no render context the renderer reads the live fields.
    EXPECT_EQ(&single.render_view(), &single.view);
    EXPECT_EQ(&single.render_planes(), &single.frustum_planes);

    RenderContext context(true);
    RenderStateQueue queue(true);
    Camera camera;
    place(camera);
    EXPECT_EQ(&camera.render_projection(), &camera.render_copy.projection);
    // Until apply_render_state runs, the render copy holds the identity it started with, and
    // place() has queued a matrices_changed entry for this camera.
    EXPECT_EQ(camera.render_view(), Matrix4::identity());  // not taken over yet
    ASSERT_FALSE(queue.pending.empty());
    EXPECT_EQ(queue.pending.back().object, static_cast<RenderStateObject*>(&camera));
    EXPECT_EQ(queue.pending.back().flags, Camera::matrices_changed);
    camera.apply_render_state(Camera::matrices_changed);
    EXPECT_EQ(camera.render_view(), camera.view);
    EXPECT_EQ(camera.render_planes(), camera.frustum_planes);
    // The same call also brings the Object3D render copy's transform up to date.
    EXPECT_EQ(camera.Object3D::render_copy.transform, camera.world_transform);
}

TEST(CameraTest, ControllersInSlotsTwoToFiveAnimateTheFields) {
    ChildTimer timer;
    PlaybackClock clock{&timer};
    LinearFloatController fov, far_range, near_range, target_dist;
    fov.add_key(0.0f, 1.5f);
    far_range.add_key(0.0f, 80.0f);
    near_range.add_key(0.0f, 4.0f);
    target_dist.add_key(0.0f, 33.0f);
    Camera camera;
    camera.controller_slots.clock = &clock;
    // Each named slot drives one field; apply_controllers samples them at the clock's time before
    // rebuilding, so the projection uses fov 1.5, giving 1 / tan(0.75), and the far plane sits at
    // z = -80.
    camera.controller_slots.set_controller(Camera::fov_slot, &fov);
    camera.controller_slots.set_controller(Camera::far_range_slot, &far_range);
    camera.controller_slots.set_controller(Camera::near_range_slot, &near_range);
    camera.controller_slots.set_controller(Camera::target_dist_slot, &target_dist);
    camera.apply_controllers();
    EXPECT_EQ(camera.fov, 1.5f);
    EXPECT_EQ(camera.far_range, 80.0f);
    EXPECT_EQ(camera.near_range, 4.0f);
    EXPECT_EQ(camera.target_dist, 33.0f);
    EXPECT_FLOAT_EQ(camera.projection.at(0, 0), 1.0f / std::tan(0.75f));
    EXPECT_EQ(camera.frustum_planes[Camera::far_plane].point, (Vector3{0, 0, -80}));
}

TEST(CameraTest, FrustumIsDrawnAsTwelveDebugLines) {
    Camera camera;
    camera.apply_controllers();
    camera.debug_draw_frustum(1, 0, 0);  // no buffer: the lines go nowhere

    // Once a LineObject3D exists, the lines go into it.
    LineObject3D lines;
    camera.debug_draw_frustum(1.0f, 0.5f, -3.0f);
    ASSERT_EQ(lines.line_count(), 12u);
    EXPECT_EQ(lines.vertices[0].colour, 0xFFFF7F00u);
    // Half extents are sin(tan(fov / 2)) and sin(tan(fov / 2) / aspect) per unit of
    // distance; the camera looks down -z.
    const float t = std::tan(0.7853982f * 0.5f);
    const float hx = std::sin(t), hy = std::sin(t / 1.3333334f);
    // The near corner at distance 10 has x = -hx * 10 and y = -hy * 10; the far corner scales the
    // same way by 1000.
    const Vector3 near_corner{-hx * 10, -hy * 10, -10};
    const Vector3 far_corner{-hx * 1000, -hy * 1000, -1000};
    expect_near(lines.vertices[0].position, near_corner);             // near rectangle first
    expect_near(lines.vertices[1].position, {hx * 10, -hy * 10, -10});
    expect_near(lines.vertices[8].position, far_corner, 1e-2f);      // then the far one
    expect_near(lines.vertices[16].position, near_corner);           // then the joins
    expect_near(lines.vertices[17].position, far_corner, 1e-2f);

    camera.set_local_position({0, 0, 100});
    camera.apply_controllers();
    // At z = 100 a clip plane at distance 20 lies at z = 80; its four lines follow the twelve,
    // starting at vertex 24.
    camera.debug_draw_custom_clip_plane(20, 0, 0, 1);
    ASSERT_EQ(lines.line_count(), 16u);
    expect_near(lines.vertices[24].position, {-hx * 20, -hy * 20, 80});
    EXPECT_EQ(lines.vertices[24].colour, 0xFF0000FFu);
}

TEST(CameraTest, MaterialShaderReadsTheCurrentCamerasMatrices) {
    Material material;
    Material::Shader shader(&material);
    TransformSP& transform = *shader.transform();
    EXPECT_EQ(&transform.view(), &Matrix4::identity());  // no render context

    RenderContext context(true);
    Camera camera;
    place(camera);
    EXPECT_EQ(&transform.projection(), &Matrix4::identity());  // no current camera
    context.camera = &camera;
    // Once the context has a current camera, the shader's view and projection are that camera's
    // render copy, and its world is the identity.
    EXPECT_EQ(&transform.view(), &camera.render_copy.view);
    EXPECT_EQ(&transform.projection(), &camera.render_copy.projection);
    EXPECT_EQ(transform.world(), Matrix4::identity());
}

}  // namespace
}  // namespace ost
