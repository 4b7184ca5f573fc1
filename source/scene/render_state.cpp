#include "ostrelx/scene/render_state.h"

#include <algorithm>

namespace ost {

namespace {
RenderStateQueue* current_queue = nullptr;
}

RenderStateObject::~RenderStateObject() {
    if (current_queue != nullptr) current_queue->remove(this);
}

RenderStateQueue::RenderStateQueue(bool enabled_at_start) : enabled(enabled_at_start) { current_queue = this; }

RenderStateQueue::~RenderStateQueue() {
    if (current_queue == this) current_queue = nullptr;
}

RenderStateQueue* RenderStateQueue::instance() { return current_queue; }

void RenderStateQueue::notify(RenderStateObject* object, std::uint32_t flags) {
    RenderStateQueue* queue = current_queue;
    if (queue == nullptr || !queue->enabled) return;
    if (object->immediate)
        object->apply_render_state(flags);
    else
        queue->pending.push_back({object, flags});
}

void RenderStateQueue::remove(const RenderStateObject* object) {
    std::erase_if(pending, [object](const Pending& entry) { return entry.object == object; });
}

}  // namespace ost
