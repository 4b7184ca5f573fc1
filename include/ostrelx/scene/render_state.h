#pragma once

#include <cstdint>
#include <vector>

// Scene objects publish changes that a renderer must pick up (a new world
// transform, events for its listeners) through one process-wide queue; its owner
// drains it between frames.
namespace ost {

class RenderStateObject {
public:
    RenderStateObject() = default;
    RenderStateObject(const RenderStateObject&) = default;
    RenderStateObject& operator=(const RenderStateObject&) = default;
    // Leaves the queue: no entry names the object once it has gone.
    virtual ~RenderStateObject();

    // Takes over the changes named by `flags`.
    virtual void apply_render_state(std::uint32_t flags) = 0;

    // Changes are applied at once instead of waiting in the queue.
    bool immediate = false;
};

class RenderStateQueue {
public:
    struct Pending {
        RenderStateObject* object;
        std::uint32_t flags;
    };

    // Becomes the process-wide queue.
    explicit RenderStateQueue(bool enabled);
    ~RenderStateQueue();
    RenderStateQueue(const RenderStateQueue&) = delete;
    RenderStateQueue& operator=(const RenderStateQueue&) = delete;

    // The process-wide queue, or null.
    static RenderStateQueue* instance();
    // Whether a change posted now by an object that is not immediate would wait in
    // the queue: a queue exists and is enabled.
    static bool keeps_changes();
    // Reports a change: nothing without a queue or while it is disabled; an immediate
    // object applies it at once, any other waits in the pending list.
    static void notify(RenderStateObject* object, std::uint32_t flags);
    // Drops every entry of both lists that names the object, whether or not the queue
    // is enabled: entries posted before it was disabled must not outlive the object.
    void remove(const RenderStateObject* object);

    bool enabled;
    // What waits for the next round.
    std::vector<Pending> pending;
    // The owner's second list: the entries of the round it is applying.
    std::vector<Pending> applying;
};

}  // namespace ost
