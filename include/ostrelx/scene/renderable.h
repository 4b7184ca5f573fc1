#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "ostrelx/scene/object3d.h"
#include "ostrelx/scene/render_state.h"
#include "ostrelx/utility/rtti.h"

// What a renderer draws: objects that tell their listeners (the renderer's own
// records of them) when they are shown, hidden or moved, either at once or, while the
// render context keeps second copies for a render thread, in the next round of the
// render-state queue.
namespace ost {

class EventPublisher;
class RenderQueue;
// The renderer's record of the lights that reach an object.
struct LightingInfo;

namespace type_ids {
inline constexpr std::uint32_t event_publisher = 0x01392443;
inline constexpr std::uint32_t renderable = 0x22E21827;
inline constexpr std::uint32_t renderable_object3d = 0x3A6E0F0D;
}  // namespace type_ids

// The renderer's side of a publisher: told of each event.
class RenderEventListener {
public:
    virtual ~RenderEventListener() = default;
    virtual void on_render_event(EventPublisher* publisher, std::int32_t event) = 0;
};

class EventPublisher : public RTTI {
public:
    static constexpr std::uint32_t class_id = type_ids::event_publisher;
    enum Event : std::int32_t { visibility_changed = 0, transform_changed = 1 };

    // The publisher's place in the render-state queue: applying it delivers the
    // events that waited for the round.
    class RenderStateObjectWrapper final : public RenderStateObject {
    public:
        explicit RenderStateObjectWrapper(EventPublisher& publisher) : owner(&publisher) {}
        RenderStateObjectWrapper(const RenderStateObjectWrapper&) = delete;
        RenderStateObjectWrapper& operator=(const RenderStateObjectWrapper&) = delete;
        void apply_render_state(std::uint32_t) override { owner->deliver_pending_events(); }

        EventPublisher* owner;
    };

    EventPublisher();
    // The source's listeners and waiting events; a copy that starts with waiting
    // events takes its own place in the queue, so they are delivered.
    EventPublisher(const EventPublisher& other);
    EventPublisher& operator=(const EventPublisher&) = delete;
    // Leaves the render-state queue; the listeners are not told.
    ~EventPublisher() override;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id; }
    std::uint32_t type_id() const override { return class_id; }

    // Tells every listener, in list order. While the render context is double
    // buffered the event waits for the queue's next round instead; the publisher
    // enters the queue once per round, however many events it posts.
    void notify(std::int32_t event);
    // Hands the waiting events, in order, to every listener, and forgets them.
    void deliver_pending_events();

    RenderStateObjectWrapper render_state_wrapper{*this};
    // Not owned: they belong to the renderer.
    std::vector<RenderEventListener*> listeners;
    std::mutex lock;
    std::vector<std::int32_t> pending_events;
};

class Renderable : public EventPublisher {
public:
    static constexpr std::uint32_t class_id = type_ids::renderable;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || EventPublisher::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    // Hands the object's draw calls to the queue.
    virtual void render(RenderQueue& queue) = 0;
};

// A scene node that a renderer draws. Lua sees it as "RenderableObject3D", with
// Object3D's methods and a working visibility pair.
class RenderableObject3D : public Object3D, public Renderable {
public:
    static constexpr std::uint32_t class_id = type_ids::renderable_object3d;
    static constexpr std::string_view lua_class_name = "RenderableObject3D";
    static constexpr std::uint32_t lua_type_id = type_ids::renderable_object3d;
    static std::span<const LuaMethod> lua_methods();

    RenderableObject3D();
    // The source's transforms, listeners, waiting events and visibility; no lighting
    // information, and the source's transform counts as told.
    RenderableObject3D(const RenderableObject3D& other);
    RenderableObject3D& operator=(const RenderableObject3D&) = delete;
    ~RenderableObject3D() override;

    // One answer for every face: the object, its script handle, Object3D's chain
    // and the renderable's.
    bool is_kind_of(std::uint32_t id) const override;
    bool is_instance_of(std::uint32_t id) const override { return is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    int push(lua_State* state) override;

    // A copy must be of the drawn class itself.
    std::unique_ptr<PersistentObject> clone() const override = 0;

    // Object3D's, then the listeners hear of a new world transform once.
    void apply_controllers() override;

    bool visibility() const { return visible; }
    // A change tells the listeners; setting the same value tells nothing.
    void set_visibility(bool value);

    // The renderer hands the object its lighting; not owned.
    virtual void set_lighting_info(LightingInfo* info) { lighting_info = info; }

    bool visible = true;
    LightingInfo* lighting_info = nullptr;
    // The world transform's change counter when the listeners were last told.
    std::uint32_t notified_change_count = 0;
};

}  // namespace ost
