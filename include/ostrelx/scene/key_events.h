#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/scene/persistent_object.h"

// Named time markers of an animation: beats and triggers, saved inside one list.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t key_events = 0x186A8BBF;
inline constexpr std::uint32_t beat_key_event = 0xAA3DFF25;
inline constexpr std::uint32_t trigger_key_event = 0x7B64E843;
}  // namespace type_ids

class KeyEvent : public RTTI {
public:
    KeyEvent(float time, std::string name) : time_(time), name_(std::move(name)) {}

    float time() const { return time_; }
    const std::string& name() const { return name_; }
    // 0 for a beat, 1 for a trigger: the word written before the event.
    virtual std::uint32_t kind() const = 0;
    virtual std::unique_ptr<KeyEvent> clone() const = 0;
    // The time as f32, then the name and its zero byte.
    void load(Archive& archive);
    void save(Archive& archive) const;

private:
    float time_;
    std::string name_;
};

class BeatKeyEvent : public KeyEvent {
public:
    static constexpr std::uint32_t class_id = type_ids::beat_key_event;
    using KeyEvent::KeyEvent;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id; }
    std::uint32_t type_id() const override { return class_id; }
    std::uint32_t kind() const override { return 0; }
    std::unique_ptr<KeyEvent> clone() const override { return std::make_unique<BeatKeyEvent>(*this); }
};

class TriggerKeyEvent : public KeyEvent {
public:
    static constexpr std::uint32_t class_id = type_ids::trigger_key_event;
    using KeyEvent::KeyEvent;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id; }
    std::uint32_t type_id() const override { return class_id; }
    std::uint32_t kind() const override { return 1; }
    std::unique_ptr<KeyEvent> clone() const override { return std::make_unique<TriggerKeyEvent>(*this); }
};

class KeyEvents : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::key_events;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // The name, the count, then per event its kind word and its own payload. A kind
    // other than 0 or 1 is refused.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    void add_event(std::unique_ptr<KeyEvent> event) { events.push_back(std::move(event)); }

    std::vector<std::unique_ptr<KeyEvent>> events;
};

}  // namespace ost
