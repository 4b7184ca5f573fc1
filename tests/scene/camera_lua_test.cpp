/*
 * Tests Camera's Lua bindings through a Lua state that holds a camera under the global name
 * camera. The fixture places the camera at z = 100 and updates it once, so screen and world
 * mappings have matrices to use; scripts then call getters, setters, projection and debug drawing
 * methods, and the checks read the C++ fields or the globals a script leaves behind. The last test
 * checks a Lua handle that outlives its camera.
 */
#include <gtest/gtest.h>

#include <string>

#include "lua/lua_test_state.h"
#include "ostrelx/scene/camera.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/script_values.h"
#include "vector_checks.h"

namespace ost {
namespace {

class CameraScript : public ::testing::Test {
protected:
    void SetUp() override {
        camera.name = Symbol("eye");
        camera.set_local_position({0, 0, 100});
        camera.apply_controllers();
        camera.push(lua.get());
        lua_setglobal(lua.get(), "camera");
    }

    Vector3 global_vector(const char* name) {
        // The guard restores the Lua stack after the global is read.
        LuaStackGuard guard(lua.get());
        lua_getglobal(lua.get(), name);
        return LuaArgument<Vector3>::read(lua.get(), -1);
    }

    test_support::TestLuaState lua;
    Camera camera;
};

TEST_F(CameraScript, FieldGettersAndSetters) {
    lua.run("camera:set_fov(90)");
    // The setter takes degrees and stores radians; the getter converts back and prints 90.
    EXPECT_EQ(camera.fov, 1.5707964f);
    EXPECT_EQ(lua.run("return camera:fov()"), "90");

    const struct {
        const char* setter;
        const char* getter;
        float Camera::*field;
    } fields[] = {{"set_target_dist", "target_dist", &Camera::target_dist},
                  {"set_far_range", "far_range", &Camera::far_range},
                  {"set_near_range", "near_range", &Camera::near_range},
                  {"set_width_multiplier", "width_multiplier", &Camera::width_multiplier}};
    for (const auto& field : fields) {
        lua.run(std::string("camera:") + field.setter + "(2.5)");
        EXPECT_EQ(camera.*field.field, 2.5f) << field.setter;
        EXPECT_EQ(lua.run(std::string("return camera:") + field.getter + "()"), "2.5") << field.getter;
    }
    // The setters change fields only: the matrices wait for the next update.
    EXPECT_EQ(camera.frustum_planes[Camera::far_plane].point, (Vector3{0, 0, 100 - 1000}));
    EXPECT_EQ(lua.run("return camera:name()"), "eye");  // Object3D's methods come first
}

TEST_F(CameraScript, ProjectionAndScreenMethods) {
    // The four arguments are left, right, then the two vertical edges; the field stores them as
    // left, first vertical, right, second vertical.
    lua.run("camera:set_projection_type('orthographic'); camera:set_orthographic_screen(-2, 2, -1, 3)");
    EXPECT_EQ(camera.projection_type, static_cast<std::uint32_t>(Camera::orthographic));
    EXPECT_EQ(camera.orthographic_screen, (std::array<float, 4>{-2, -1, 2, 3}));
    // A name other than the two known ones leaves the type as it was; nil raises an error.
    lua.run("camera:set_projection_type('fisheye')");
    EXPECT_EQ(camera.projection_type, static_cast<std::uint32_t>(Camera::orthographic));
    EXPECT_EQ(lua.error_of("camera:set_projection_type(nil)"), "nil string used in lua call");

    // Recomputes the matrices for the orthographic screen just set.
    camera.apply_controllers();
    LuaResult<Vector3>::push(lua.get(), {2, 3, 50});
    lua_setglobal(lua.get(), "corner");
    lua.run("screen = camera:world_to_screen(corner); back = camera:screen_to_world(screen)");
    // From the camera at z = 100 looking down -z the point is at depth 50; on a screen with x from
    // -2 to 2 and y from -1 to 3, x = 2 maps to 1 and y = 3 to -1.
    test::expect_near(global_vector("screen"), {1, -1, 50});
    Vector3 back = global_vector("back");
    EXPECT_NEAR(back.x, 2.0f, 1e-4f);
    EXPECT_NEAR(back.y, 3.0f, 1e-4f);
    EXPECT_EQ(lua.error_of("camera:world_to_screen(5)"), "Argument 1 is not of type Vector3");
}

TEST_F(CameraScript, DebugDrawingTakesTheDistanceBeforeTheColour) {
    LineObject3D lines;
    // With a LineObject3D alive the lines go into it; a clip plane 20 units in front of the camera
    // at z = 100 lies at z = 80 and takes four lines.
    lua.run("camera:debug_draw_custom_clip_plane(20, 0, 0, 1)");
    ASSERT_EQ(lines.line_count(), 4u);
    EXPECT_EQ(lines.vertices[0].colour, 0xFF0000FFu);
    EXPECT_FLOAT_EQ(lines.vertices[0].position.z, 80.0f);
    // The frustum adds twelve lines to those four.
    lua.run("camera:debug_draw_frustum(0, 1, 0)");
    EXPECT_EQ(lines.line_count(), 16u);
    EXPECT_EQ(lines.vertices.back().colour, 0xFF00FF00u);
}

TEST_F(CameraScript, DestroyedCameraRaisesItsClassName) {
    {
        // The camera is destroyed at the end of this block while Lua still holds a handle to it.
        Camera doomed;
        doomed.push(lua.get());
        lua_setglobal(lua.get(), "doomed");
    }
    // Methods on the dead handle raise an error naming the class, while alive() answers without
    // raising.
    EXPECT_EQ(lua.error_of("return doomed:fov()"), "Called method of destroyed Camera");
    EXPECT_EQ(lua.error_of("doomed:set_projection_type('orthographic')"), "Called method of destroyed Camera");
    EXPECT_EQ(lua.run("return doomed:alive()"), "false");
    EXPECT_EQ(lua.run("return tostring(camera):sub(1, 8)"), "[Camera ");
}

}  // namespace
}  // namespace ost
