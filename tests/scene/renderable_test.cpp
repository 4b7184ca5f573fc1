/*
 * Tests how renderable 3D objects tell their listeners about visibility and transform changes,
 * either directly or, with a double-buffered RenderContext and an enabled RenderStateQueue, later
 * in a queue round run through the object's render_state_wrapper. Also covers copying, type
 * answers, removal from the queue's pending and applying lists on destruction, the Lua bindings
 * for visibility, and the LineObject3D line buffer with its batches and colour packing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lua/lua_test_state.h"
#include "ostrelx/scene/line_object.h"
#include "ostrelx/scene/render_names.h"
#include "ostrelx/scene/renderable.h"
#include "ostrelx/scene/shader_parameters.h"

namespace ost {
namespace {

// The smallest drawn class: draws nothing.
class Drawn : public RenderableObject3D {
public:
    Drawn() = default;
    Drawn(const Drawn&) = default;
    void render(RenderQueue&) override {}
    // Clone goes through the copy constructor, so it keeps and drops what
    // CopyKeepsListenersVisibilityAndWaitingEventsButNoLighting checks.
    std::unique_ptr<PersistentObject> clone() const override { return std::make_unique<Drawn>(*this); }
};

// One delivered event, its sender and number; the defaulted equality lets whole sequences be
// compared.
struct Heard {
    EventPublisher* publisher;
    std::int32_t event;
    friend bool operator==(const Heard&, const Heard&) = default;
};

class Recorder : public RenderEventListener {
public:
    void on_render_event(EventPublisher* publisher, std::int32_t event) override { heard.push_back({publisher, event}); }
    std::vector<Heard> heard;
};

// Counts the entries of a queue list that name the given object, whether an object or its wrapper.
std::size_t entries_naming(const std::vector<RenderStateQueue::Pending>& list, const RenderStateObject* object) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [object](const auto& entry) { return entry.object == object; }));
}

class RenderableTest : public ::testing::Test {
protected:
    // Both recorders listen to the fixture's object before each test.
    void SetUp() override { drawn.listeners = {&first, &second}; }

    Recorder first, second;
    Drawn drawn;
};

TEST_F(RenderableTest, VisibilityChangeTellsEveryListenerOnce) {
    drawn.set_visibility(false);
    // Setting the same value again tells nobody.
    drawn.set_visibility(false);
    const std::vector<Heard> once{{&drawn, EventPublisher::visibility_changed}};
    EXPECT_EQ(first.heard, once);
    EXPECT_EQ(second.heard, once);
    EXPECT_FALSE(drawn.visibility());
}

TEST_F(RenderableTest, TransformChangeIsToldOncePerMove) {
    drawn.apply_controllers();  // a new object's transform is out of date: computed and told
    drawn.apply_controllers();  // nothing moved since
    EXPECT_EQ(first.heard.size(), 1u);
    drawn.set_local_position({1, 2, 3});
    drawn.apply_controllers();
    drawn.apply_controllers();
    const std::vector<Heard> twice{{&drawn, EventPublisher::transform_changed},
                                   {&drawn, EventPublisher::transform_changed}};
    EXPECT_EQ(first.heard, twice);
    // After the moves, the count of changes told has caught up with the change counter.
    EXPECT_EQ(drawn.notified_change_count, drawn.change_counter);
}

TEST_F(RenderableTest, DoubleBufferedEventsWaitForOneQueueRoundInOrder) {
    RenderContext context(true);
    RenderStateQueue queue(true);
    // With a double-buffered context and an enabled queue, events wait in the object instead of
    // reaching listeners.
    drawn.notify(EventPublisher::visibility_changed);
    drawn.notify(EventPublisher::transform_changed);
    drawn.notify(EventPublisher::visibility_changed);
    EXPECT_TRUE(first.heard.empty());
    // Three events give one queue entry, naming the wrapper rather than the object.
    ASSERT_EQ(entries_naming(queue.pending, &drawn.render_state_wrapper), 1u);
    EXPECT_FALSE(drawn.render_state_wrapper.immediate);

    drawn.render_state_wrapper.apply_render_state(0);  // the queue's round
    // Delivered in the order sent; since visibility, transform, visibility were sent, 0 and 1 are
    // visibility_changed and transform_changed.
    const std::vector<Heard> in_order{{&drawn, 0}, {&drawn, 1}, {&drawn, 0}};
    EXPECT_EQ(first.heard, in_order);
    EXPECT_EQ(second.heard, in_order);
    EXPECT_TRUE(drawn.pending_events.empty());
}

TEST_F(RenderableTest, WithoutListenersNothingReachesTheQueue) {
    RenderContext context(true);
    RenderStateQueue queue(true);
    drawn.listeners.clear();
    // A change nobody listens to neither queues the wrapper nor keeps the event.
    drawn.set_visibility(false);
    EXPECT_EQ(entries_naming(queue.pending, &drawn.render_state_wrapper), 0u);
    EXPECT_TRUE(drawn.pending_events.empty());
}

// Double buffered, but no queue would ever hand the events on: they are told at once
// instead of piling up unseen.
TEST_F(RenderableTest, DoubleBufferedWithoutAnEnabledQueueTellsAtOnce) {
    RenderContext context(true);
    // Checked once with no queue at all and once with a disabled queue.
    for (std::optional<bool> queue_enabled : {std::optional<bool>{}, std::optional<bool>{false}}) {
        std::optional<RenderStateQueue> queue;
        if (queue_enabled) queue.emplace(*queue_enabled);
        first.heard.clear();
        drawn.notify(EventPublisher::transform_changed);
        EXPECT_EQ(first.heard.size(), 1u);
        EXPECT_TRUE(drawn.pending_events.empty());
    }
}

TEST_F(RenderableTest, CopyKeepsListenersVisibilityAndWaitingEventsButNoLighting) {
    RenderContext context(true);
    RenderStateQueue queue(true);
    LightingInfo* lighting = reinterpret_cast<LightingInfo*>(&first);  // only its address is kept
    drawn.set_lighting_info(lighting);
    drawn.set_visibility(false);
    drawn.set_local_position({1, 0, 0});
    drawn.update_world_transform();

    Drawn copy(drawn);
    EXPECT_EQ(drawn.lighting_info, lighting);
    // Lighting info is not copied: the copy starts without one while the original keeps its own.
    EXPECT_EQ(copy.lighting_info, nullptr);
    EXPECT_FALSE(copy.visibility());
    EXPECT_EQ(copy.listeners, drawn.listeners);
    EXPECT_EQ(copy.notified_change_count, drawn.change_counter);
    // The copy's wrapper points at the copy, not at the original.
    EXPECT_EQ(copy.render_state_wrapper.owner, &copy);
    // The copied event waits in the copy's own queue entry.
    ASSERT_EQ(entries_naming(queue.pending, &copy.render_state_wrapper), 1u);
    copy.render_state_wrapper.apply_render_state(0);
    // Only the visibility change reaches the listener, sent as from the copy.
    EXPECT_EQ(first.heard, (std::vector<Heard>{{&copy, EventPublisher::visibility_changed}}));
}

TEST(RenderableKindTest, AnswersForEveryFaceItCountsAs) {
    Drawn drawn;
    // Every listed id is answered true and the first is the object's type_id; a plain
    // EventPublisher answers only part of them.
    for (std::uint32_t id : {0x3A6E0F0Du, 0x0024AA91u, 0x0FFCD100u, 0x74F7363Fu, 0x2EB43C77u, 0x63BE3013u,
                             0x22E21827u, 0x01392443u})
        EXPECT_TRUE(drawn.is_kind_of(id)) << std::hex << id;
    EXPECT_FALSE(drawn.is_kind_of(0x62212D88u));
    EXPECT_EQ(drawn.type_id(), 0x3A6E0F0Du);
    const EventPublisher& publisher = drawn;
    EXPECT_EQ(publisher.type_id(), 0x3A6E0F0Du);
    EventPublisher plain;
    EXPECT_TRUE(plain.is_kind_of(0x01392443u));
    EXPECT_FALSE(plain.is_kind_of(0x22E21827u));
}

// An object that dies leaves no entry in either list, even when the queue was
// disabled after the entries were made.
TEST(RenderStateQueueTest, AnObjectLeavesBothListsWhenDestroyed) {
    RenderContext context(true);
    RenderStateQueue queue(true);
    Recorder listener;
    Object3D survivor;
    const RenderStateObject* gone_object = nullptr;
    const RenderStateObject* gone_wrapper = nullptr;
    {
        Drawn drawn;
        drawn.listeners = {&listener};
        gone_object = &drawn;
        gone_wrapper = &drawn.render_state_wrapper;
        drawn.update_world_transform();
        survivor.update_world_transform();
        drawn.notify(EventPublisher::visibility_changed);
        drawn.update_world_transform();
        queue.applying = queue.pending;  // a round under way
        // Disabling the queue before the object dies must not keep it from removing its entries.
        queue.enabled = false;
    }
    for (const auto* list : {&queue.pending, &queue.applying}) {
        EXPECT_EQ(entries_naming(*list, gone_object), 0u);
        EXPECT_EQ(entries_naming(*list, gone_wrapper), 0u);
        // The survivor keeps exactly one entry in each list.
        EXPECT_EQ(entries_naming(*list, &survivor), 1u);
    }
}

class RenderableScript : public ::testing::Test {
protected:
    RenderableScript() {
        drawn.listeners = {&listener};
        // Pushes the C++ object into Lua and binds it to the global name drawn.
        drawn.push(lua.get());
        lua_setglobal(lua.get(), "drawn");
    }

    Recorder listener;
    Drawn drawn;  // made before the state, which registers the queued classes
    test_support::TestLuaState lua;
};

TEST_F(RenderableScript, VisibilityPairWorksOnTopOfObject3DsMethods) {
    EXPECT_EQ(lua.run("return drawn.type_name"), "RenderableObject3D");
    EXPECT_EQ(lua.run("return drawn:visibility()"), "true");
    // nil counts as false, and the change tells the listener once.
    lua.run("drawn:set_visibility(nil)");
    EXPECT_FALSE(drawn.visible);
    EXPECT_EQ(listener.heard.size(), 1u);
    // Object3D's position methods on the same handle leave visibility alone.
    EXPECT_EQ(lua.run("drawn:set_position(drawn:position()); return drawn:visibility()"), "false");
    EXPECT_EQ(lua.run("return drawn:tostring():sub(1, 20)"), "[RenderableObject3D ");
}

TEST_F(RenderableScript, DestroyedObjectAndWrongHandleRaiseTheClassErrors) {
    lua.run("held = drawn");
    {
        // gone's handle stays in Lua after the object is destroyed at the end of this block.
        Drawn gone;
        gone.push(lua.get());
        lua_setglobal(lua.get(), "gone");
    }
    EXPECT_EQ(lua.error_of("return gone:visibility()"), "Called method of destroyed RenderableObject3D");
    EXPECT_EQ(lua.run("return gone:alive()"), "false");
    // Calling with a dot passes 5 where the object should be, which raises the class's usage
    // error.
    EXPECT_EQ(lua.error_of("return drawn.set_visibility(5, true)"),
              "Use : instead of . when calling methods of RenderableObject3D");
}

// Constructing LineObject3D makes it the published instance and starts one batch set up from the
// LineObject template of the live RenderSystem.
TEST(LineObjectTest, ABatchHoldsThirtyThousandAndOneLines) {
    RenderSystem system;
    system.add_template(Symbol("LineObject"));
    LineObject3D buffer;
    EXPECT_EQ(LineObject3D::instance(), &buffer);
    ASSERT_EQ(buffer.batches.size(), 1u);
    const RenderAtom& first = buffer.batches[0];
    EXPECT_EQ(first.atom_kind, 3u);
    EXPECT_EQ(first.primitive_kind, 1u);
    EXPECT_EQ(first.name_key, Symbol("LineObject3D"));
    EXPECT_EQ(first.render_template, system.find(Symbol("LineObject")));

    // As if 30000 lines had been added.
    buffer.vertices.resize(60000);
    // With 60000 vertices and a count of 30000, the batch is set up as if 30000 two-vertex lines
    // were already in it.
    buffer.batches[0].primitive_count = 30000;
    // The 30001st line still fits in the first batch.
    buffer.add_line({0, 0, 0}, {1, 0, 0}, 0xFF00FF00u);
    EXPECT_EQ(buffer.batches.size(), 1u);
    EXPECT_EQ(buffer.batches[0].primitive_count, 30001u);
    // The next line opens a second batch at vertex 30001 × 2 = 60002.
    buffer.add_line({1, 0, 0}, {2, 0, 0}, 0xFF00FF00u);
    ASSERT_EQ(buffer.batches.size(), 2u);
    EXPECT_EQ(buffer.batches[1].first_vertex, 60002u);
    EXPECT_EQ(buffer.batches[1].primitive_count, 1u);
    EXPECT_EQ(buffer.line_count(), 30002u);
    EXPECT_EQ(buffer.vertices.back().position, (Vector3{2, 0, 0}));
    EXPECT_EQ(buffer.vertices.back().colour, 0xFF00FF00u);
    EXPECT_TRUE(buffer.dirty);
}

TEST(LineObjectTest, DropsLinesWhenFullOrDisabledAndStartsABatchWhenEmptied) {
    LineObject3D buffer;
    buffer.enabled = false;
    // A disabled buffer ignores the line and stays clean.
    buffer.add_line({}, {1, 1, 1}, 0);
    EXPECT_EQ(buffer.line_count(), 0u);
    EXPECT_FALSE(buffer.dirty);

    buffer.enabled = true;
    buffer.vertices.resize(2'000'001);
    // At 2,000,001 vertices the buffer is full, so the line is dropped.
    buffer.add_line({}, {1, 1, 1}, 0);
    EXPECT_EQ(buffer.vertices.size(), 2'000'001u);

    buffer.vertices.clear();
    buffer.batches.clear();  // emptied by the renderer
    // With no batch left, the first new line opens one.
    buffer.add_line({}, {1, 1, 1}, 0);
    ASSERT_EQ(buffer.batches.size(), 1u);
    EXPECT_EQ(buffer.batches[0].primitive_count, 1u);
}

TEST(LineObjectTest, ColoursPackClampedChannels) {
    struct Case {
        float r, g, b, a;
        std::uint32_t packed;
    };
    // Packed as alpha, red, green, blue from the top byte down, each clamped to 0..1 and scaled to
    // 255: 0.5 gives 0x7F, not 0x80; 2 gives 0xFF; -1 and NaN give 0.
    const Case cases[] = {
        {1, 1, 1, 1, 0xFFFFFFFFu},
        {0.5f, 0.5f, 0.5f, 0.5f, 0x7F7F7F7Fu},
        {1, 0, 0, 1, 0xFFFF0000u},
        {0, 0, 1, 0, 0x000000FFu},
        {2, -1, std::numeric_limits<float>::quiet_NaN(), 1, 0xFFFF0000u},
    };
    for (const Case& c : cases) EXPECT_EQ(line_colour(c.r, c.g, c.b, c.a), c.packed) << c.r << " " << c.g;
}

}  // namespace
}  // namespace ost
