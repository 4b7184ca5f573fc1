/*
 * Tests the Lua bindings of Object3D and Light. A fixture builds a parent and child hierarchy plus
 * a lamp, and pushes them, a vector and a quaternion into a Lua state as globals. Each test runs
 * script text through lua.run, which returns the script's result as a string, or through
 * lua.error_of, which returns the raised message. The test then checks that text, the C++ objects
 * themselves, or globals read back into C++ values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lua/lua_test_state.h"
#include "object_list_bytes.h"
#include "ostrelx/scene/light.h"
#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/script_values.h"
#include "vector_checks.h"

namespace ost {
namespace {

// A Lua state with scene objects and values as globals.
class SceneScript : public ::testing::Test {
protected:
    // The parent is turned 0.5 rad about Z, moved to (1,2,3) and brought up to date before the
    // child links to it. The child's first world transform therefore already includes the parent's
    // placement.
    void SetUp() override {
        parent.name = Symbol("parent");
        child.name = Symbol("child");
        lamp.name = Symbol("lamp");
        parent.local_transform = to_matrix(GQuat::from_axis_angle({0, 0, 1}, 0.5f));
        parent.local_transform.set_translation({1, 2, 3});
        parent.update_world_transform();
        child.link(&parent);
        child.set_local_position({1, 0, 0});
        // Without this update, child:position() in the scripts would start from an identity world
        // transform rather than the placed one.
        child.update_world_transform();
        set_global("parent", &parent);
        set_global("child", &child);
        set_global("lamp", &lamp);
        set_global("v", Vector3{4, 5, 6});
        set_global("q", GQuat::from_axis_angle({0, 1, 0}, 0.25f));
    }

    // Objects are pushed through their own push(), so the script holds a handle to this very
    // object and calls on it change the C++ member.
    void set_global(const char* name, Object3D* object) {
        object->push(lua.get());
        lua_setglobal(lua.get(), name);
    }
    // Plain values go out through LuaResult and come back through LuaArgument in global(), so each
    // check on a global exercises both conversions.
    template <typename Value>
    void set_global(const char* name, const Value& value) {
        LuaResult<Value>::push(lua.get(), value);
        lua_setglobal(lua.get(), name);
    }
    template <typename Value>
    Value global(const char* name) {
        // The guard keeps the value that lua_getglobal leaves behind from piling up on the stack
        // across repeated reads.
        LuaStackGuard guard(lua.get());
        lua_getglobal(lua.get(), name);
        return LuaArgument<Value>::read(lua.get(), -1);
    }

    test_support::TestLuaState lua;
    Object3D parent, child;
    Light lamp;
};

using test::expect_near;

// position() reads the world transform, which set_local_position does not recompute, so "stale"
// still equals "before". set_position is called again after unlink so the final target is in the
// root frame, and update_world_transform yields exactly v.
TEST_F(SceneScript, PositionIsNotBroughtUpToDateButSetPositionIs) {
    lua.run("before = child:position(); child:set_local_position(v); stale = child:position()");
    EXPECT_EQ(global<Vector3>("stale"), global<Vector3>("before"));
    lua.run("child:set_position(v); child:unlink(); child:set_position(v)");
    child.update_world_transform();
    expect_near(child.position(), {4, 5, 6});
    // v itself is unchanged after being passed to the setters.
    expect_near(global<Vector3>("v"), {4, 5, 6});
}

TEST_F(SceneScript, ToLocalAndToWorldUndoEachOther) {
    // to_local and to_world each take either a position or a rotation, and a round trip restores v
    // and q within tolerance.
    lua.run("p = child:to_world(child:to_local(v)); r = child:to_world(child:to_local(q))");
    expect_near(global<Vector3>("p"), {4, 5, 6});
    EXPECT_FALSE(differs(global<GQuat>("r"), global<GQuat>("q"), 1e-4f));
    // An object's own world position maps to its local origin.
    lua.run("origin = child:to_local(child:position())");
    expect_near(global<Vector3>("origin"), {0, 0, 0});
    // Any other argument type raises the same message, naming the called method.
    EXPECT_EQ(lua.error_of("return child:to_local(5)"), "Argument to to_local() must be position or rotation.");
    EXPECT_EQ(lua.error_of("return child:to_world(child)"), "Argument to to_world() must be position or rotation.");
}

TEST_F(SceneScript, LinkingAndQueryingTheHierarchy) {
    EXPECT_EQ(lua.run("return #child:children()"), "0");
    EXPECT_EQ(lua.run("return parent:children()[1]:name()"), "child");
    EXPECT_EQ(lua.run("return child:parent():name()"), "parent");
    // lamp now hangs under child, so root() walks up two levels to parent.
    EXPECT_EQ(lua.run("lamp:link(child); return lamp:root():name()"), "parent");
    // children() hands back a handle of the object's concrete class, so Light methods such as
    // multiplier() are reachable, with a default of 1.
    EXPECT_EQ(lua.run("return child:children()[1]:multiplier()"), "1");  // a Light handle
    // lamp is inside parent's subtree, so this link would form a cycle; it is refused and parent
    // stays unlinked.
    EXPECT_NE(lua.error_of("parent:link(lamp)").find("inside its own subtree"), std::string::npos);
    EXPECT_EQ(parent.parent(), nullptr);
    // Linking an object to itself detaches it instead of raising an error.
    EXPECT_EQ(lua.run("lamp:link(lamp); return lamp:parent()"), "nil");
    EXPECT_EQ(lua.error_of("child:link(nil)"), "Argument 1 is not of type Object3D");
    EXPECT_EQ(lua.error_of("child:link(v)"), "Argument 1 is not of type Object3D");
    EXPECT_EQ(lua.error_of("child:set_position(q)"), "Argument 1 is not of type Vector3");
    EXPECT_EQ(lua.run("child:print_tree(); return parent:name()"), "parent");
}

TEST_F(SceneScript, BoundingQueriesAndBoxes) {
    // A plain Object3D has no box or sphere, so any point counts as inside it. Its distance to its
    // own position is zero.
    EXPECT_EQ(lua.run("return child:inside_bv(v)"), "true");
    EXPECT_EQ(lua.run("return child:visibility()"), "false");
    EXPECT_EQ(lua.run("return math.abs(child:distance_to_bounding_volume(child:position())) < 1e-6"), "true");
    // The quad is returned as a table of four corners.
    EXPECT_EQ(lua.run("return #child:bounding_quad_on_plane(v)"), "4");
    EXPECT_EQ(lua.run("return child:oobb():tostring()"), "OOBB");
    lua.collect();  // the box made for the script is freed with its last handle
}

// The handles outlive the objects they name. Calls through them raise an error naming the
// destroyed class rather than touching freed memory.
TEST_F(SceneScript, DestroyedObjectsRaiseTheirClassName) {
    {
        Object3D doomed;
        Light doomed_light;
        set_global("doomed", &doomed);
        set_global("doomed_light", &doomed_light);
    }
    EXPECT_EQ(lua.error_of("return doomed:name()"), "Called method of destroyed Object3D");
    EXPECT_EQ(lua.error_of("return doomed_light:multiplier()"), "Called method of destroyed Light");
    EXPECT_EQ(lua.run("child:link(doomed); return child:parent()"), "nil");  // a dead handle detaches
}

TEST_F(SceneScript, LightMethods) {
    // A new light reports the property text "omni".
    EXPECT_EQ(lua.run("return lamp:name() .. ' ' .. lamp:properties()"), "lamp omni");
    // The '|'-separated names are parsed, with "shadowcaster" accepted. properties() writes them
    // back in its own order and as "shadow_caster".
    lua.run("lamp:set_properties('spot|shadowcaster|specular')");
    EXPECT_EQ(lua.run("return lamp:properties()"), "spot|specular|shadow_caster");
    // Script angles are in degrees and stored in radians: 90 becomes 1.5707964.
    lua.run("lamp:set_spot_angle_start(45); lamp:set_spot_angle_end(90)");
    EXPECT_NEAR(std::stod(lua.run("return lamp:spot_angle_start()")), 45.0, 1e-4);
    EXPECT_NEAR(lamp.spot_angle_end, 1.5707964f, 1e-6f);
    // The colour here is (0,0,0) from to_local; the colour_set_by_script flag is what the test
    // checks.
    lua.run("lamp:set_multiplier(2); lamp:set_color(child:to_local(child:position())); lamp:set_enable(false)");
    EXPECT_TRUE(lamp.colour_set_by_script);
    EXPECT_EQ(lamp.multiplier, 2.0f);
    EXPECT_EQ(lua.run("return lamp:enable()"), "false");
    // A far range of 0 is accepted and stored as given.
    lua.run("lamp:set_far_range(0); lamp:set_near_range(0.5)");
    EXPECT_EQ(lamp.far_range, 0.0f);
    EXPECT_EQ(lamp.near_range, 0.5f);
    // Ambient cube sides are indexed 0 to 5; the test rejects 6 and -1 in both the getter and the
    // setter.
    lua.run("lamp:set_ambient_cube_side(5, v); side = lamp:ambient_cube_side(5); fc = lamp:final_color()");
    EXPECT_EQ(global<Vector3>("side"), (Vector3{4, 5, 6}));
    EXPECT_NE(lua.error_of("lamp:ambient_cube_side(6)").find("Ambient cube side 6 is not 0 to 5"), std::string::npos);
    EXPECT_NE(lua.error_of("lamp:set_ambient_cube_side(-1, v)").find("is not 0 to 5"), std::string::npos);
}

}  // namespace
}  // namespace ost
