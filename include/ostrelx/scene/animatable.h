#pragma once

#include <cstdint>
#include <vector>

#include "ostrelx/scene/animation_clock.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/persistent_object.h"

// Animated scene objects hold their controllers in numbered slots whose meaning the
// subclass gives (an object's position and rotation, a light's colour), evaluated at
// the position of a shared playback clock.
namespace ost {

class Object3D;

namespace type_ids {
inline constexpr std::uint32_t animatable = 0x74F7363F;
}

class ControllerSlots {
public:
    // No slots, reading the shared animation clock.
    ControllerSlots();

    // Stores the controller at `index` (not owned), growing the slots with empty ones
    // as needed; the slot's bit of the mask follows whether it is empty.
    void set_controller(int index, Controller* controller);
    // The controller of a slot, or null for an empty or missing one.
    Controller* controller(int index) const;
    bool is_active(int index) const;

    // Writes the slot's value at the clock's position into `out` when the slot holds a
    // controller of the value's type; leaves `out` alone otherwise.
    void evaluate_slot(int index, float& out) const;
    void evaluate_slot(int index, Vector3& out) const;
    void evaluate_slot(int index, GQuat& out) const;

    // The other's slots without its trailing empty ones (at least one slot is kept).
    void copy_from(const ControllerSlots& other);
    // Sets bit (i mod 32) for each slot i that holds a controller.
    void rebuild_mask();

    std::vector<Controller*> slots;
    PlaybackClock* clock;
    std::uint32_t active = 0;
};

class Animatable : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::animatable;

    Animatable() = default;
    // Copies the name and the slots (see ControllerSlots::copy_from).
    Animatable(const Animatable& other);
    Animatable& operator=(const Animatable&) = delete;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    void collect_references(SaveSet& set) override;
    void resolve_references(CloneMapping& mapping) override;
    // The name, then the slot count and one {controller id, 0, 0} per slot, the last
    // slot first.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Applies the slots to the object; nothing here.
    virtual void apply_controllers() {}
    // Appends the scene objects the active controllers read, in slot order.
    virtual void collect_controller_objects(std::vector<Object3D*>& out);

    ControllerSlots controller_slots;
};

}  // namespace ost
