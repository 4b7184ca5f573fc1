/*
 * Tests the key-frame controllers through their public calls: add_key keeps keys in time order and
 * replaces a key at an equal time, evaluate interpolates linearly and either clamps or wraps
 * outside the key range, and an empty key list leaves the caller's value alone. It also checks the
 * saved bytes, the save-load-save round trip through a PersistentObjectList, refusal of oversized
 * key counts, blend_cycle_ends and print. ramp builds the shared two-key fixture, and save and
 * load from the test helpers turn lists into bytes and back.
 */
#include "ostrelx/scene/controller.h"

#include <gtest/gtest.h>

#include "object_list_bytes.h"

#include <limits>
#include <sstream>

namespace ost {
namespace {

using test::load;
using test::save;

// Builds a float ramp from 0 at time 0 to 10 at time 1, so inside the range the value is 10 * t;
// cycle chooses between wrapping and clamping outside it.
std::unique_ptr<LinearFloatController> ramp(bool cycle) {
    auto controller = std::make_unique<LinearFloatController>();
    controller->add_key(0.0f, 0.0f);
    controller->add_key(1.0f, 10.0f);
    controller->keys.cycle = cycle;
    return controller;
}

TEST(KeyControllerTest, TimeThatOrdersBeforeNoKeyReadsTheFirstKey) {
    auto controller = ramp(false);
    float value = -1.0f;
    // A NaN time compares false against every key time, so no key pair brackets it; the expected
    // result is the first key's value, not a NaN from interpolation.
    controller->evaluate(std::numeric_limits<float>::quiet_NaN(), value);
    EXPECT_EQ(value, 0.0f);
    controller->keys.keys[0].time = std::numeric_limits<float>::quiet_NaN();  // as a file may hold it
    // With the first key's time now NaN, 0.5 again finds no ordered pair, and the same first-key
    // fallback is expected.
    controller->evaluate(0.5f, value);
    EXPECT_EQ(value, 0.0f);
}

TEST(KeyControllerTest, AddingKeysKeepsThemSortedAndReplacesEqualTimes) {
    LinearFloatController controller;
    controller.add_key(1.0f, 1.0f);
    controller.add_key(0.5f, 2.0f);
    // A key at an existing time overwrites that key's value instead of adding one, which the size
    // of 2 and the value 3 confirm.
    controller.add_key(1.0f, 3.0f);
    ASSERT_EQ(controller.keys.keys.size(), 2u);
    EXPECT_EQ(controller.keys.keys[0].time, 0.5f);
    EXPECT_EQ(controller.keys.keys[1].value, 3.0f);
    EXPECT_EQ(controller.start_time(), 0.5f);
    EXPECT_EQ(controller.end_time(), 1.0f);
    // The saved size grows by 8 bytes per key on a 12-byte base, 28 here for two keys.
    EXPECT_EQ(controller.data_size(), 12u + 2 * 8);
}

TEST(KeyControllerTest, EvaluatesLinearlyClampedOrCycling) {
    struct Case {
        bool cycle;
        float time;
        float expected;
    };
    // Clamped: 0.25 gives 2.5, -1 clamps to the first key's 0 and 2 clamps to the last key's 10.
    // Cycling over the 1-second span: 1.25 wraps down to 0.25 and -0.75 wraps up to 0.25, both
    // giving 2.5.
    const Case cases[] = {{false, 0.25f, 2.5f}, {false, -1.0f, 0.0f}, {false, 2.0f, 10.0f}, {false, 0.75f, 7.5f},
                          {true, 1.25f, 2.5f},  {true, -0.75f, 2.5f}, {true, 0.5f, 5.0f}};
    for (const Case& c : cases) {
        auto controller = ramp(c.cycle);
        // Evaluate after another time first so that the cached pair is exercised too.
        float value = -100.0f;
        controller->evaluate(0.9f, value);
        controller->evaluate(c.time, value);
        EXPECT_FLOAT_EQ(value, c.expected) << c.time << (c.cycle ? " cycling" : "");
    }
    // With one key there is nothing to interpolate toward, so times before, at and after it all
    // read its value.
    LinearFloatController single;
    single.add_key(3.0f, 4.0f);
    for (float t : {-5.0f, 3.0f, 7.0f}) {
        float value = 0.0f;
        single.evaluate(t, value);
        EXPECT_EQ(value, 4.0f);
    }
}

TEST(KeyControllerTest, EmptyListLeavesTheValueAndSavesItsFlag) {
    LinearVector3Controller empty;
    Vector3 value{1, 2, 3};
    // No keys means evaluate writes nothing, so the value the caller passed in is still there
    // afterwards.
    empty.evaluate(0.5f, value);
    EXPECT_EQ(value, (Vector3{1, 2, 3}));
    PersistentObjectList list;
    list.add(std::make_unique<LinearVector3Controller>());
    std::string bytes = save(list);
    // Skipping the 12-byte list header and the 12-byte record header leaves the payload of the
    // keyless controller, compared whole.
    EXPECT_EQ(bytes.substr(24), std::string("\0\x01\0\0\0", 5) + std::string(12, '\0'));
}

TEST(KeyControllerTest, GoldenBytesAndRoundTripOfEachClass) {
    PersistentObjectList list;
    list.add(ramp(false));
    std::string golden = save(list);
    EXPECT_EQ(golden.substr(20, 4), std::string("\x21\0\0\0", 4));  // 33-byte payload
    // The whole 33-byte payload of ramp(false) is pinned, so any change to the saved layout of a
    // float controller fails here.
    EXPECT_EQ(golden.substr(24), std::string("\0\0\0\0\0\0\0\0\0\0\0\x80\x3F\x02\0\0\0"
                                             "\0\0\0\0\0\0\0\0\0\0\x80\x3F\0\0\x20\x41",
                                             33));

    auto position = std::make_unique<LinearVector3Controller>();
    position->add_key(0.0f, {1, 2, 3});
    position->add_key(2.0f, {4, 5, 6});
    position->keys.cycle = true;
    auto rotation = std::make_unique<QuatLinearRotationController>();
    rotation->name = Symbol("spin");
    // Evaluating halfway between these keys is expected to give a rotation of pi/4 about z, as
    // checked after the reload.
    rotation->add_key(0.0f, GQuat{});
    rotation->add_key(1.0f, GQuat{0, 0, 0.70710677f, 0.70710677f});
    list.add(std::move(position));
    list.add(std::move(rotation));
    std::string bytes = save(list);
    PersistentObjectList loaded = load(bytes);
    // Re-saving the loaded list must reproduce the bytes exactly, which covers names, cycle flags
    // and keys of all three controllers.
    EXPECT_EQ(save(loaded), bytes);
    // The list keeps insertion order: the ramp is at 0, the position at 1 and the rotation at 2.
    auto& loaded_rotation = dynamic_cast<QuatLinearRotationController&>(loaded[2]);
    GQuat half;
    loaded_rotation.evaluate(0.5f, half);
    EXPECT_FALSE(differs(half, GQuat::from_axis_angle({0, 0, 1}, 3.14159265f / 4), 1e-5f));
    EXPECT_TRUE(dynamic_cast<LinearVector3Controller&>(loaded[1]).cycling());
}

TEST(KeyControllerTest, HostileKeyCountIsRefused) {
    PersistentObjectList list;
    list.add(ramp(false));
    std::string bytes = save(list);
    // Raising the low byte of the count claims more keys than the record's bytes can hold, so the
    // load must throw.
    bytes[24 + 13] = '\x7F';  // the key count's low byte
    EXPECT_THROW(load(bytes), ObjectListError);
    // Setting the count's top byte as well makes it close to 2^31, which must also be refused with
    // ObjectListError.
    bytes[24 + 13 + 3] = '\x7F';
    EXPECT_THROW(load(bytes), ObjectListError);
}

TEST(KeyControllerTest, BlendingCycleEndsFadesFromBothEnds) {
    LinearVector3Controller five;
    for (int i = 0; i < 5; ++i) five.add_key(static_cast<float>(i), {static_cast<float>(i), 0, 0});
    // Width 1 changes only the two end keys: both become the mean of the ends, (0 + 4) / 2 = 2, so
    // the cycle closes without a jump, while keys 1 to 3 keep their values.
    five.blend_cycle_ends(1);
    const float expected_one[] = {2, 1, 2, 3, 2};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(five.keys.keys[static_cast<std::size_t>(i)].value.x, expected_one[i]);

    LinearVector3Controller wide;
    for (int i = 0; i < 5; ++i) wide.add_key(static_cast<float>(i), {static_cast<float>(i) * 4, 0, 0});
    wide.blend_cycle_ends(2);
    // mid = 8; key 1 moves halfway: 0.5 * 8 + 0.5 * 4 = 6, key 3: 0.5 * 8 + 0.5 * 12 = 10.
    const float expected_two[] = {8, 6, 8, 10, 8};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(wide.keys.keys[static_cast<std::size_t>(i)].value.x, expected_two[i]);

    // Width 0 blends nothing, so key 1 keeps the 6 from the previous blend.
    wide.blend_cycle_ends(0);
    EXPECT_EQ(wide.keys.keys[1].value.x, 6.0f);
}

TEST(KeyControllerTest, PrintListsTheKeys) {
    std::ostringstream out;
    LinearVector3Controller controller;
    controller.add_key(0.5f, {1, 2, 3});
    controller.print(out);
    // The exact text is matched, including the class name line and the " ," separators between
    // components.
    EXPECT_EQ(out.str(), "LinearVector3Controller\nt: 0.5 cp: (1 ,2 ,3)\n");
}

}  // namespace
}  // namespace ost
