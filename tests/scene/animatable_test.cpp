/*
 * Tests the slot table that ties controllers to an animatable object, and saving and loading
 * Animatable, KeyEvents and AnimationData through a PersistentObjectList. ControllerSlots keeps a
 * vector of controller pointers, a 32-bit mask of the filled slots, and a clock that sets the time
 * at which evaluate_slot samples a controller. The save tests compare record payloads with
 * expected little-endian bytes, load them back, check that references point at the loaded objects,
 * and save again to get the same bytes. The failure tests patch saved bytes and expect
 * ObjectListError.
 */
#include "ostrelx/scene/animatable.h"

#include <gtest/gtest.h>

#include "object_list_bytes.h"
#include "ostrelx/scene/animation_data.h"
#include "ostrelx/scene/key_events.h"

namespace ost {
namespace {

using test::bits;
using test::le;
using test::load;
using test::payload_of;
using test::save;

// A linear controller from 0 at time 0 to 10 at time 1, so a sample at time t gives 10 * t.
std::unique_ptr<LinearFloatController> float_ramp() {
    auto controller = std::make_unique<LinearFloatController>();
    controller->add_key(0.0f, 0.0f);
    controller->add_key(1.0f, 10.0f);
    return controller;
}

TEST(ControllerSlotsTest, SettingAFarSlotGrowsAndClearingKeepsTheSlots) {
    LinearFloatController controller;
    ControllerSlots slots;
    slots.set_controller(5, &controller);
    EXPECT_EQ(slots.slots.size(), 6u);
    // Bit 5 of the mask marks slot 5 as filled; the vector grows to six entries and the five
    // before it stay null.
    EXPECT_EQ(slots.active, 0x20u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(slots.controller(i), nullptr);
    // Clearing a slot drops its bit but keeps the vector at its size.
    slots.set_controller(5, nullptr);
    EXPECT_EQ(slots.slots.size(), 6u);
    EXPECT_EQ(slots.active, 0u);
    slots.set_controller(37, &controller);
    EXPECT_EQ(slots.active, 0x20u);  // bit 37 mod 32
    // A negative index throws std::out_of_range and does not grow the table.
    EXPECT_THROW(slots.set_controller(-1, &controller), std::out_of_range);
}

TEST(ControllerSlotsTest, EvaluatesOnlyMatchingSlotsAtTheClockPosition) {
    auto ramp = float_ramp();
    LinearVector3Controller vectors;
    vectors.add_key(0.0f, Vector3{1, 2, 3});
    ChildTimer timer;
    PlaybackClock clock{&timer};
    ControllerSlots slots;
    slots.clock = &clock;
    slots.set_controller(0, ramp.get());
    slots.set_controller(1, &vectors);

    // The clock follows this timer, so slot 0 samples the ramp at 0.25 and yields 2.5.
    timer.advance(0.25f);
    float value = -1.0f;
    slots.evaluate_slot(0, value);
    EXPECT_EQ(value, 2.5f);

    value = -1.0f;
    slots.evaluate_slot(1, value);  // a Vector3 controller
    // A controller whose value type differs from the argument, or a slot past the end, leaves the
    // argument untouched.
    slots.evaluate_slot(2, value);  // no such slot
    EXPECT_EQ(value, -1.0f);
    GQuat rotation{0.5f, 0.5f, 0.5f, 0.5f};
    slots.evaluate_slot(0, rotation);
    EXPECT_EQ(rotation, (GQuat{0.5f, 0.5f, 0.5f, 0.5f}));

    // A paused clock reads its offset alone: the ramp at 0.5 gives 5.0, not the 7.5 that the
    // timer's 0.25 plus 0.5 would give.
    clock.paused = true;
    clock.offset = 0.5f;
    slots.evaluate_slot(0, value);
    EXPECT_EQ(value, 5.0f);
}

TEST(ControllerSlotsTest, SharedClockReadsTheGameAnimationTimer) {
    ControllerSlots slots;
    // A default-built table uses the shared clock, which follows the global game animation timer.
    ASSERT_EQ(slots.clock, shared_animation_clock());
    auto ramp = float_ramp();
    slots.set_controller(0, ramp.get());
    ChildTimer& timer = game_animation_timer();
    auto before = static_cast<float>(timer.time());
    // Jumping the global timer to 0.5 makes slot 0 read 5.0.
    timer.jump(0.5f);
    float value = 0.0f;
    slots.evaluate_slot(0, value);
    // The timer goes back to its earlier time before the check, so other tests see it where it
    // was.
    timer.jump(before);
    EXPECT_EQ(value, 5.0f);
}

TEST(ControllerSlotsTest, CopyDropsTrailingEmptySlotsButKeepsOne) {
    LinearFloatController a;
    ControllerSlots source;
    source.set_controller(1, &a);
    // Setting slot 4 to null still grows the source to five slots, all empty except slot 1.
    source.set_controller(4, nullptr);
    ControllerSlots copy;
    // copy_from drops the trailing null slots, leaving two, and rebuilds the mask from what
    // remains.
    copy.copy_from(source);
    EXPECT_EQ(copy.slots, (std::vector<Controller*>{nullptr, &a}));
    EXPECT_EQ(copy.active, 0x2u);
    // An empty source still yields one null slot, never an empty vector.
    copy.copy_from(ControllerSlots{});
    EXPECT_EQ(copy.slots, (std::vector<Controller*>{nullptr}));
    EXPECT_EQ(copy.active, 0u);
}

TEST(AnimatableTest, SlotsSaveLastFirstAndLoadBack) {
    PersistentObjectList list;
    auto object = std::make_unique<Animatable>();
    auto c0 = float_ramp();
    auto c2 = float_ramp();
    // Slots 0 and 2 are filled and slot 1 stays null, so loading has to restore a gap.
    object->controller_slots.set_controller(0, c0.get());
    object->controller_slots.set_controller(2, c2.get());
    list.add(std::move(object));
    list.add(std::move(c0));
    list.add(std::move(c2));
    std::string bytes = save(list);
    // The Animatable's payload starts with the terminator of its empty name; references in
    // payloads are the referenced record's list index plus one, with 0 for null.
    EXPECT_EQ(payload_of(bytes, 0), std::string(1, '\0') + le({3, 3, 0, 0, 0, 0, 0, 2, 0, 0}));

    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<Animatable&>(loaded[0]);
    // Loading turns the saved references into the loaded controllers and keeps slot 1 null, so the
    // mask comes back as bits 0 and 2.
    EXPECT_EQ(back.controller_slots.slots, (std::vector<Controller*>{&dynamic_cast<Controller&>(loaded[1]), nullptr,
                                                                      &dynamic_cast<Controller&>(loaded[2])}));
    EXPECT_EQ(back.controller_slots.active, 0x5u);
    EXPECT_EQ(save(loaded), bytes);
}

TEST(AnimatableTest, RefusesSlotCountBeyondPayloadAndNonControllerSlot) {
    PersistentObjectList list;
    list.add(std::make_unique<Animatable>());
    std::string bytes = save(list);  // payload: name, count 0
    std::string huge = bytes;
    // The last four bytes are the slot count; 0x20000000 slots cannot fit in the payload, and
    // loading refuses it.
    huge.replace(huge.size() - 4, 4, le({0x20000000}));
    EXPECT_THROW(load(huge), ObjectListError);

    // One slot that names the Animatable itself, which is no controller.
    std::string self = bytes;
    // The count word becomes four words, which grows the payload from 5 bytes (name terminator
    // plus count) to 17.
    self.replace(self.size() - 4, 4, le({1, 1, 0, 0}));
    // Offset 20 holds the record's payload size and offset 4 the whole list's size, so both are
    // rewritten to match the longer bytes.
    self.replace(20, 4, le({17}));
    self.replace(4, 4, le({static_cast<std::uint32_t>(self.size())}));
    EXPECT_THROW(load(self), ObjectListError);
}

TEST(AnimatableTest, ClonedGroupPointsIntoItself) {
    auto ramp = float_ramp();
    Animatable source;
    source.name = Symbol("mover");
    source.controller_slots.set_controller(3, ramp.get());
    // The copy takes the name and, until resolve_references runs, the source's own controller
    // pointers.
    Animatable copy(source);
    EXPECT_EQ(copy.name, source.name);
    LinearFloatController ramp_copy;
    CloneMapping mapping;
    mapping.add(ramp.get(), &ramp_copy);
    // Each slot's controller is looked up in the mapping and replaced by its clone; slot 3 stays
    // the only filled slot, bit 3.
    copy.resolve_references(mapping);
    EXPECT_EQ(copy.controller_slots.controller(3), &ramp_copy);
    EXPECT_EQ(copy.controller_slots.active, 0x8u);
    EXPECT_THROW(copy.resolve_references(mapping), ErrorWithCStack);  // now points outside the mapping
}

TEST(KeyEventsTest, GoldenBytesAndRoundTrip) {
    PersistentObjectList list;
    list.add(std::make_unique<KeyEvents>());
    auto events = std::make_unique<KeyEvents>();
    events->name = Symbol("markers");
    // Each event is saved as a kind word (0 for the beat event, 1 for the trigger event here),
    // then its time bits, then its name.
    events->add_event(std::make_unique<BeatKeyEvent>(1.5f, "b"));
    events->add_event(std::make_unique<TriggerKeyEvent>(2.0f, "door"));
    list.add(std::move(events));
    std::string bytes = save(list);
    // An empty KeyEvents saves only its name's terminator and an event count of 0.
    EXPECT_EQ(payload_of(bytes, 0), std::string(1, '\0') + le({0}));
    EXPECT_EQ(payload_of(bytes, 1),
              std::string("markers\0", 8) + le({2, 0, bits(1.5f)}) + std::string("b\0", 2) + le({1, bits(2.0f)}) +
                  std::string("door\0", 5));

    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<KeyEvents&>(loaded[1]);
    ASSERT_EQ(back.events.size(), 2u);
    EXPECT_EQ(back.events[0]->kind(), 0u);
    EXPECT_EQ(back.events[1]->type_id(), type_ids::trigger_key_event);
    EXPECT_EQ(back.events[1]->name(), "door");
    // A cloned event keeps its time.
    EXPECT_EQ(back.events[1]->clone()->time(), 2.0f);
    EXPECT_EQ(save(loaded), bytes);

    std::string bad_kind = bytes;
    // The saved event count 2 is followed by the first event's kind 0; setting that word to 2
    // gives a kind that is neither beat nor trigger.
    bad_kind.replace(bytes.find(le({2, 0})) + 4, 4, le({2}));
    EXPECT_THROW(load(bad_kind), ObjectListError);
}

TEST(AnimationDataTest, GoldenBytesAndReferencesRoundTrip) {
    PersistentObjectList list;
    auto data = std::make_unique<AnimationData>();
    auto animated = std::make_unique<Animatable>();
    data->name = Symbol("AnimationData");
    data->start_time = 0.5f;
    data->end_time = 4.0f;
    // Object references may be null: the Animatable at index 1 saves as 2 and the null as 0.
    data->objects = {animated.get(), nullptr};
    list.add(std::move(data));
    list.add(std::move(animated));
    std::string bytes = save(list);
    // Payload: name, start and end times as float bits, the object count, then one reference per
    // object.
    EXPECT_EQ(payload_of(bytes, 0), std::string("AnimationData\0", 14) + le({bits(0.5f), bits(4.0f), 2, 2, 0}));
    PersistentObjectList loaded = load(bytes);
    auto& back = dynamic_cast<AnimationData&>(loaded[0]);
    EXPECT_EQ(back.objects, (std::vector<Animatable*>{&dynamic_cast<Animatable&>(loaded[1]), nullptr}));
    EXPECT_EQ(save(loaded), bytes);
}

}  // namespace
}  // namespace ost
