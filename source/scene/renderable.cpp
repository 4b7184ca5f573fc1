#include "ostrelx/scene/renderable.h"

#include <utility>
#include <vector>

#include "ostrelx/scene/shader_parameters.h"

namespace ost {

// ---- EventPublisher ----

EventPublisher::EventPublisher() = default;

EventPublisher::EventPublisher(const EventPublisher& other)
    : RTTI(other), listeners(other.listeners), pending_events(other.pending_events) {
    // The source's place in the queue is the source's: without a place of its own
    // the copy would never deliver these events, nor enter the queue again.
    if (!pending_events.empty()) RenderStateQueue::notify(&render_state_wrapper, 0);
}

EventPublisher::~EventPublisher() = default;

void EventPublisher::notify(std::int32_t event) {
    if (listeners.empty()) return;
    // Events wait only where a queue will hand them on; without an enabled queue they
    // would pile up unseen, so they are delivered at once.
    if (RenderContext::is_double_buffered() && RenderStateQueue::keeps_changes()) {
        std::lock_guard guard(lock);
        if (pending_events.empty()) RenderStateQueue::notify(&render_state_wrapper, 0);
        pending_events.push_back(event);
        return;
    }
    for (RenderEventListener* listener : listeners) listener->on_render_event(this, event);
}

void EventPublisher::deliver_pending_events() {
    // Taken out first: a listener that posts again while it is told starts the next
    // round instead of changing the list being delivered.
    std::vector<std::int32_t> events;
    {
        std::lock_guard guard(lock);
        events.swap(pending_events);
    }
    for (std::int32_t event : events)
        for (RenderEventListener* listener : listeners) listener->on_render_event(this, event);
}

// ---- RenderableObject3D ----

RenderableObject3D::RenderableObject3D() { LuaClassBinding<RenderableObject3D>::queue_registration(); }

RenderableObject3D::RenderableObject3D(const RenderableObject3D& other)
    : Object3D(other), Renderable(other), visible(other.visible), notified_change_count(other.change_counter) {
    LuaClassBinding<RenderableObject3D>::queue_registration();
}

RenderableObject3D::~RenderableObject3D() = default;

bool RenderableObject3D::is_kind_of(std::uint32_t id) const {
    return id == class_id || Object3D::is_kind_of(id) || Renderable::is_kind_of(id);
}

int RenderableObject3D::push(lua_State* state) {
    return LuaClassBinding<RenderableObject3D>::push_reference(state, this);
}

void RenderableObject3D::apply_controllers() {
    Object3D::apply_controllers();
    if (change_counter == notified_change_count) return;
    notify(EventPublisher::transform_changed);
    notified_change_count = change_counter;
}

void RenderableObject3D::set_visibility(bool value) {
    if (value == visible) return;
    visible = value;
    notify(EventPublisher::visibility_changed);
}

std::span<const LuaMethod> RenderableObject3D::lua_methods() {
    // Object3D's table first; these two take the place of its pair, which does
    // nothing.
    static const std::vector<LuaMethod> methods = [] {
        std::span<const LuaMethod> inherited = Object3D::lua_methods();
        std::vector<LuaMethod> all(inherited.begin(), inherited.end());
        all.push_back({"visibility", &lua_method<RenderableObject3D, &RenderableObject3D::visibility>});
        all.push_back({"set_visibility", &lua_method<RenderableObject3D, &RenderableObject3D::set_visibility>});
        return all;
    }();
    return methods;
}

}  // namespace ost
