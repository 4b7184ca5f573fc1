/*
 * Keeps one current RenderStateQueue, and changes on RenderStateObjects are routed through it.
 * Immediate objects get apply_render_state at once; the others wait in the pending list together
 * with their flags. A destroyed object is removed from both the pending and the applying lists.
 */
#include "ostrelx/scene/render_state.h"

#include <algorithm>

namespace ost {

namespace {
RenderStateQueue* current_queue = nullptr;
}

RenderStateObject::~RenderStateObject() {
    // Whatever `immediate` says now: the object may have been queued before it was set.
    if (current_queue != nullptr) current_queue->remove(this);
}

RenderStateQueue::RenderStateQueue(bool enabled_at_start) : enabled(enabled_at_start) { current_queue = this; }

RenderStateQueue::~RenderStateQueue() {
    if (current_queue == this) current_queue = nullptr;
}

RenderStateQueue* RenderStateQueue::instance() { return current_queue; }

bool RenderStateQueue::keeps_changes() { return current_queue != nullptr && current_queue->enabled; }

void RenderStateQueue::notify(RenderStateObject* object, std::uint32_t flags) {
    RenderStateQueue* queue = current_queue;
    // With no queue, or with a disabled one, the change is neither applied nor queued.
    if (queue == nullptr || !queue->enabled) return;
    // Nothing checks whether the object is already pending, so notifying it twice queues it twice.
    if (object->immediate)
        object->apply_render_state(flags);
    else
        queue->pending.push_back({object, flags});
}

void RenderStateQueue::remove(const RenderStateObject* object) {
    auto names_object = [object](const Pending& entry) { return entry.object == object; };
    std::erase_if(applying, names_object);
    std::erase_if(pending, names_object);
}

}  // namespace ost
