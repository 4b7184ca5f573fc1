/*
 * Exercises OOBB, an oriented box given by a frame matrix and half extents. It checks the box's
 * measures, corner numbering, edges, containment, ground quad, raycast, debug lines and ordering,
 * mostly against the turned box whose world span is worked out by hand. It also checks that
 * ScriptVector3 and ScriptGQuat archive their floats in order and reject a short read. The
 * BoxScript fixture then drives the same box through its Lua binding, checking results, comparison
 * operators and error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "lua/lua_test_state.h"
#include "object_list_bytes.h"
#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/oobb.h"
#include "ostrelx/scene/script_values.h"
#include "ostrelx/utility/archive.h"
#include "vector_checks.h"

namespace ost {
namespace {

using test::expect_near;

// Builds a box straight from its two fields so each test states frame and extents exactly.
OOBB box_of(const Matrix4& frame, const Vector3& half_extents) {
    OOBB box;
    box.frame = frame;
    box.half_extents = half_extents;
    return box;
}

// Half extents (1, 2, 3) around the origin, axes as the world's.
OOBB upright() { return box_of(Matrix4::identity(), {1, 2, 3}); }

// The same extents turned a quarter about z and centred at (10, 0, 0): its x axis is
// the world's y and its y axis the world's -x, so in the world it spans x 8..12,
// y -1..1 and z -3..3.
OOBB turned() {
    Matrix4 frame = Matrix4::identity();
    frame.at(0, 0) = 0;
    frame.at(0, 1) = 1;
    frame.at(1, 0) = -1;
    frame.at(1, 1) = 0;
    frame.set_translation({10, 0, 0});
    return box_of(frame, {1, 2, 3});
}

// 48 is 2·4·6; 44 is 2·4 + 2·6 + 4·6, each distinct face area counted once.
TEST(OOBBTest, MeasuresCornersAndEdges) {
    const OOBB box = upright();
    EXPECT_EQ(box.volume(), 48.0f);
    EXPECT_EQ(box.area(), 44.0f);
    EXPECT_EQ(box.size(), (Vector3{2, 4, 6}));

    struct Case {
        const OOBB box;
        int index;
        Vector3 corner;
    };
    // Bit 2 of the index picks +x, bit 1 +y and bit 0 +z: 5 is 101, giving (1, -2, 3), and 13
    // gives the same corner as 5 since only its low three bits count. For the turned box, corner 4
    // is local (1, -2, -3), which lands at world (12, 1, -3).
    const Case corners[] = {
        {upright(), 0, {-1, -2, -3}}, {upright(), 5, {1, -2, 3}},  {upright(), 7, {1, 2, 3}},
        {upright(), 13, {1, -2, 3}},  {turned(), 4, {12, 1, -3}},  {turned(), 3, {8, -1, 3}},
    };
    for (const Case& c : corners) expect_near(c.box.corner(c.index), c.corner);

    // edge(i) is axis i of the frame scaled by half extent i: (0, 2, 0) upright, and (-2, 0, 0)
    // turned, since that box's y axis is the world's -x.
    EXPECT_EQ(box.edge(1), (Vector3{0, 2, 0}));
    expect_near(turned().edge(1), {-2, 0, 0});
    // Only axes 0, 1 and 2 are accepted; 3 and -1 both throw std::out_of_range.
    EXPECT_THROW(box.edge(3), std::out_of_range);
    EXPECT_THROW(box.edge(-1), std::out_of_range);
}

TEST(OOBBTest, PointInsideIncludesTheFaces) {
    struct Case {
        Vector3 point;
        bool inside;
    };
    // The turned box spans x 8..12, y -1..1, z -3..3: points exactly on a face count as inside,
    // points 0.001 beyond do not.
    const Case cases[] = {
        {{10, 0, 0}, true},      {{8, 0, 0}, true},      {{12, 1, 3}, true},      {{10, -1, -3}, true},
        {{7.999f, 0, 0}, false}, {{10, 1.001f, 0}, false}, {{10, 0, -3.001f}, false}, {{0, 0, 0}, false},
    };
    const OOBB box = turned();
    for (const Case& c : cases) EXPECT_EQ(box.point_inside(c.point), c.inside) << c.point;
}

TEST(OOBBTest, QuadOnPlaneIsTheGroundRectangleInOrder) {
    Matrix4 frame = Matrix4::identity();
    frame.set_translation({0, 0, 1});
    // Centred at z = 1 with half extent 3 in z, the box's face toward -z lies at 1 - 3 = -2, where
    // all four expected corners sit.
    const auto quad = box_of(frame, {1, 2, 3}).quad_on_plane({0, 0, 1});
    const Vector3 expected[] = {{-1, -2, -2}, {-1, 2, -2}, {1, 2, -2}, {1, -2, -2}};
    for (std::size_t i = 0; i < 4; ++i) expect_near(quad[i], expected[i]);
}

TEST(OOBBTest, RaycastFindsTheEntryFaceWithinTheSegment) {
    struct Case {
        const char* what;
        Vector3 from, to;
        std::optional<std::pair<Vector3, Vector3>> hit;  // point, normal
    };
    const Vector3 inside_start{11, 0.5f, 0};
    // From the origin the entry face is the one at world x = 8, and a segment ending at 7.9 or
    // 7.9995 misses, so no tolerance extends the segment. A segment starting inside hits at its
    // start with the normal pointing from the centre to that point, (1, 0.5, 0) before
    // normalising, and with a zero normal when it starts at the centre.
    const Case cases[] = {
        {"through", {0, 0, 0}, {20, 0, 0}, {{{8, 0, 0}, {-1, 0, 0}}}},
        {"ends on the face", {0, 0, 0}, {8, 0, 0}, {{{8, 0, 0}, {-1, 0, 0}}}},
        {"stops short", {0, 0, 0}, {7.9f, 0, 0}, std::nullopt},
        {"reaches it just past the end", {0, 0, 0}, {7.9995f, 0, 0}, std::nullopt},
        {"zero length outside", {0, 0, 0}, {0, 0, 0}, std::nullopt},
        {"starts inside", inside_start, {30, 0, 0}, {{inside_start, normalized({1, 0.5f, 0})}}},
        {"starts at the centre", {10, 0, 0}, {30, 0, 0}, {{{10, 0, 0}, {0, 0, 0}}}},
        // Meets two faces at once on their common edge: the later face wins.
        {"edge tie", {6, 3, 0}, {10, -1, 0}, {{{8, 1, 0}, {-1, 0, 0}}}},
    };
    const OOBB box = turned();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BoxHit hit = box.raycast(c.from, c.to);
        ASSERT_EQ(hit.hit, c.hit.has_value());
        if (!c.hit) continue;
        expect_near(hit.point, c.hit->first);
        expect_near(hit.normal, c.hit->second);
    }
}

TEST(OOBBTest, DebugDrawDrawsTheTwelveEdges) {
    turned().debug_draw(0xFF0000FFu);  // no buffer: nothing to draw into
    // Debug lines go into the LineObject3D that is alive at the call, so this second draw lands in
    // `lines`, two vertices per edge.
    LineObject3D lines;
    turned().debug_draw(0xFF0000FFu);
    ASSERT_EQ(lines.line_count(), 12u);
    for (std::size_t i = 0; i < lines.vertices.size(); i += 2) {
        const Vector3 along = lines.vertices[i + 1].position - lines.vertices[i].position;
        const float edge_length = length(along);
        // Each edge spans a full extent, twice a half extent: 2, 4 or 6.
        EXPECT_TRUE(edge_length == 2 || edge_length == 4 || edge_length == 6) << along;
        EXPECT_EQ(lines.vertices[i].colour, 0xFF0000FFu);
    }
}

TEST(OOBBTest, OrderingIsLexicographicOverTheFrameThenTheExtents) {
    struct Case {
        const char* what;
        OOBB a, b;
        bool a_before_b, b_before_a, equal;
    };
    auto with_extents = [](const Vector3& e) { return box_of(Matrix4::identity(), e); };
    auto moved = [](float x, const Vector3& e) {
        Matrix4 frame = Matrix4::identity();
        frame.set_translation({x, 0, 0});
        return box_of(frame, e);
    };
    auto fourth_column = [](float w, const Vector3& e) {
        Matrix4 frame = Matrix4::identity();
        frame.at(0, 3) = w;
        return box_of(frame, e);
    };
    // Each case puts the deciding difference ahead of a larger opposite one later on. ex decides
    // over ey and ez, and any frame entry, whether translation or at(0, 3), decides over all
    // extents.
    const Case cases[] = {
        {"ex first", with_extents({1, 5, 5}), with_extents({2, 0, 0}), true, false, false},
        {"then ey", with_extents({1, 1, 5}), with_extents({1, 2, 0}), true, false, false},
        {"centre before extents", moved(-1, {9, 9, 9}), moved(0, {1, 1, 1}), true, false, false},
        {"fourth column before extents", fourth_column(-1, {9, 9, 9}), with_extents({1, 1, 1}), true, false, false},
        {"equal", upright(), upright(), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a < c.b, c.a_before_b);
        EXPECT_EQ(c.b < c.a, c.b_before_a);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

// Seven floats written back to back: the vector's x, y, z, then the rotation's four components in
// constructor order.
TEST(ScriptValueArchiveTest, VectorsAndRotationsSaveTheirFloatsInOrder) {
    using test::bits;
    using test::le;
    auto store = std::make_unique<MemoryDataStore>();
    MemoryDataStore* bytes = store.get();
    Archive out("values", std::move(store), 0, 0, true);
    ScriptVector3(Vector3{1, -2, 0.5f}).save(out);
    ScriptGQuat(GQuat{0.25f, 0.5f, -0.75f, 1}).save(out);
    ASSERT_EQ(bytes->bytes(), le({bits(1), bits(-2), bits(0.5f), bits(0.25f), bits(0.5f), bits(-0.75f), bits(1)}));

    const std::string saved = bytes->bytes();
    Archive in("values", std::make_unique<ConstMemoryDataStore>(saved.data(), saved.size()), 0, saved.size(), false);
    ScriptVector3 vector;
    ScriptGQuat rotation;
    vector.load(in);
    rotation.load(in);
    EXPECT_EQ(static_cast<const Vector3&>(vector), (Vector3{1, -2, 0.5f}));
    EXPECT_EQ(static_cast<const GQuat&>(rotation), (GQuat{0.25f, 0.5f, -0.75f, 1}));

    // 11 bytes hold two whole floats and 3 bytes of the third, so loading the vector runs out
    // mid-float and throws std::range_error.
    Archive short_of_a_float("values", std::make_unique<ConstMemoryDataStore>(saved.data(), 11), 0, 11, false);
    EXPECT_THROW(vector.load(short_of_a_float), std::range_error);
}

// A Lua state with two boxes and a vector as globals.
class BoxScript : public ::testing::Test {
protected:
    // Publishes box, same, far and up as Lua globals. `gone` is published and then destroyed at
    // the end of its block, leaving Lua a handle to a dead ScriptOOBB for the error cases.
    BoxScript() {
        set_global("box", &box);
        set_global("same", &same);
        ScriptVector3(Vector3{20, 0, 0}).push(lua.get());
        lua_setglobal(lua.get(), "far");
        ScriptVector3(Vector3{0, 0, 1}).push(lua.get());
        lua_setglobal(lua.get(), "up");
        {
            ScriptOOBB gone(upright());
            set_global("gone", &gone);
        }
    }

    Vector3 global_vector(const char* name) {
        LuaStackGuard guard(lua.get());
        lua_getglobal(lua.get(), name);
        return LuaArgument<Vector3>::read(lua.get(), -1);
    }

    void set_global(const char* name, ScriptOOBB* object) {
        object->push(lua.get());
        lua_setglobal(lua.get(), name);
    }

    // Made before the state, which registers the classes queued by then.
    ScriptOOBB box{turned()};
    ScriptOOBB same{turned()};
    ScriptVector3 vector_class;
    // Declared last, so it is built after the box handles and destroyed before them.
    test_support::TestLuaState lua;
};

// to_local(far): (20, 0, 0) is 10 along world x from the centre, which is 0 along the box's x axis
// (world y) and -10 along its y axis (world -x). distance_to_point(far) is 20 - 12 = 8, measured
// from the x = 12 face.
TEST_F(BoxScript, MethodsAnswerWithNumbersVectorsAndTables) {
    EXPECT_EQ(lua.run("return box:volume() .. ' ' .. box:area()"), "48 44");
    lua.run("corner = box:corner(4); size = box:size(); moved_in = box:to_local(far)");
    expect_near(global_vector("corner"), {12, 1, -3});
    expect_near(global_vector("size"), {2, 4, 6});
    expect_near(global_vector("moved_in"), {0, -10, 0});
    EXPECT_EQ(lua.run("return tostring(box) .. box:tostring()"), "OOBBOOBB");
    EXPECT_EQ(lua.run("return box:point_inside(box:center())"), "true");
    EXPECT_EQ(lua.run("return box:point_inside(far)"), "false");
    EXPECT_EQ(lua.run("return box:distance_to_point(far)"), "8");
    lua.run("quad = box:quad_on_plane(up); last = quad[4]");
    EXPECT_EQ(lua.run("return #quad"), "4");
    expect_near(global_vector("last"), {12, 1, -3});  // (umax, vmin): u is the box's x axis, v = (-1, 0, 0)
    // raycast returns point and normal as two results on a hit, and nothing on a miss, as with a
    // zero-length segment outside the box.
    EXPECT_EQ(lua.run("return select('#', box:raycast(box:center(), far))"), "2");
    EXPECT_EQ(lua.run("return select('#', box:raycast(far, far))"), "0");

    LineObject3D lines;
    // Colour channels are given as floats: 0.5 becomes 0x7F, 2 clamps to 0xFF and -1 to 0x00, with
    // 0xFF in the top byte.
    lua.run("box:debug_draw(0.5, 2, -1)");
    ASSERT_EQ(lines.line_count(), 12u);
    EXPECT_EQ(lines.vertices[0].colour, 0xFF7FFF00u);
}

TEST_F(BoxScript, ComparisonsCompareTheBoxesNotTheHandles) {
    EXPECT_EQ(lua.run("return box == same"), "true");
    EXPECT_EQ(lua.run("return box < same"), "false");
    EXPECT_EQ(lua.run("return box <= same"), "true");
    // The Lua handle sees the change to the C++ box; with equal frames and ex now 1 against 5, box
    // sorts before same.
    same.box.half_extents.x = 5;
    EXPECT_EQ(lua.run("return tostring(box == same) .. tostring(box < same) .. tostring(same <= box)"),
              "falsetruefalse");
}

TEST_F(BoxScript, ScriptErrorsNameTheClassAndTheArgument) {
    struct Case {
        const char* code;
        const char* error;
    };
    // For methods, argument positions count from the first value after the box itself, so the 5 in
    // point_inside is argument 1.
    const Case cases[] = {
        {"return gone:volume()", "Called method of destroyed ScriptOOBB"},
        {"return gone:tostring()", "Called method of destroyed ScriptOOBB"},
        {"return box:point_inside(5)", "Argument 1 is not of type Vector3"},
        {"return box:raycast(far, box)", "Argument 2 is not of type Vector3"},
        {"return box.volume(far)", "Use : instead of . when calling methods of ScriptOOBB"},
        {"return box == gone", "Argument 1 is a destroyed ScriptOOBB"},
        {"return box:edge(3)", "Box edge axis 3 is not 0, 1 or 2."},
    };
    for (const Case& c : cases) EXPECT_EQ(lua.error_of(c.code), c.error) << c.code;
}

}  // namespace
}  // namespace ost
