/*
 * Gives animatable scene objects numbered controller slots, with their load, save, copy and
 * reference steps. Slots are a vector of controller pointers with a 32-bit mask beside it. Slot i
 * sets bit i % 32, so slots 0 and 32 share a bit, and the mask is rebuilt whenever the vector is
 * replaced wholesale. Evaluation asks a slot's controller, if of the right kind, for its value at
 * the shared clock's position.
 */
#include "ostrelx/scene/animatable.h"

#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"

namespace ost {

namespace {

// A controller reference followed by two more 32-bit words, which save writes as zero and load
// skips.
constexpr std::uint64_t slot_record_size = 12;

template <typename TypedController, typename T>
void evaluate_typed(const ControllerSlots& slots, int index, T& out) {
    Controller* controller = slots.controller(index);
    // Both the kind check and the cast must pass; otherwise `out` is left as it was.
    if (controller == nullptr || !controller->is_kind_of(TypedController::class_id)) return;
    auto* typed = dynamic_cast<TypedController*>(controller);
    if (typed == nullptr) return;
    // Without a clock, controllers are evaluated at time zero.
    const float time = slots.clock != nullptr ? slots.clock->position() : 0.0f;
    typed->evaluate(time, out);
}

}  // namespace

ControllerSlots::ControllerSlots() : clock(shared_animation_clock()) {}

void ControllerSlots::set_controller(int index, Controller* controller) {
    if (index < 0) throw std::out_of_range("Controller slot " + std::to_string(index) + " is negative");
    const auto at = static_cast<std::size_t>(index);
    // Grows the vector with null slots, so setting slot 4 on an empty set makes five slots.
    if (slots.size() <= at) slots.resize(at + 1, nullptr);
    slots[at] = controller;
    const std::uint32_t bit = 1u << (at % 32);
    if (controller != nullptr)
        active |= bit;
    else
        active &= ~bit;
}

Controller* ControllerSlots::controller(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= slots.size()) return nullptr;
    return slots[static_cast<std::size_t>(index)];
}

bool ControllerSlots::is_active(int index) const {
    return index >= 0 && (active & (1u << (static_cast<unsigned>(index) % 32))) != 0;
}

void ControllerSlots::evaluate_slot(int index, float& out) const { evaluate_typed<FloatController>(*this, index, out); }
void ControllerSlots::evaluate_slot(int index, Vector3& out) const {
    evaluate_typed<Vector3Controller>(*this, index, out);
}
void ControllerSlots::evaluate_slot(int index, GQuat& out) const {
    evaluate_typed<RotationController>(*this, index, out);
}

void ControllerSlots::copy_from(const ControllerSlots& other) {
    slots = other.slots;
    while (slots.size() > 1 && slots.back() == nullptr) slots.pop_back();
    if (slots.empty()) slots.push_back(nullptr);
    rebuild_mask();
}

void ControllerSlots::rebuild_mask() {
    active = 0;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i] != nullptr) active |= 1u << (i % 32);
}

Animatable::Animatable(const Animatable& other) : PersistentObject(other) {
    controller_slots.copy_from(other.controller_slots);
}

void Animatable::collect_references(SaveSet& set) {
    for (Controller* controller : controller_slots.slots) collect_object(set, controller);
}

void Animatable::resolve_references(CloneMapping& mapping) {
    // Slots now point at their clones, so the mask is rebuilt from the new pointers.
    for (Controller*& controller : controller_slots.slots) controller = clone_lookup(mapping, controller);
    controller_slots.rebuild_mask();
}

// The null test is needed besides the mask, since a slot 32 places away can set the same bit.
void Animatable::collect_controller_objects(std::vector<Object3D*>& out) {
    for (std::size_t i = 0; i < controller_slots.slots.size(); ++i)
        if (controller_slots.is_active(static_cast<int>(i)) && controller_slots.slots[i] != nullptr)
            controller_slots.slots[i]->collect_objects(out);
}

void Animatable::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    std::uint32_t count = read_u32(archive);
    // Each slot takes 12 bytes, so a count larger than the bytes left allow is rejected before the
    // vector is sized.
    if (count > bytes_left(archive) / slot_record_size)
        throw std::range_error("Controller slot count " + std::to_string(count) + " exceeds the bytes left in " +
                               archive.name());
    auto& slots = controller_slots.slots;
    controller_slots.active = 0;
    slots.assign(count, nullptr);
    // Records run from the last slot to the first, matching the order save writes them.
    for (std::size_t i = count; i-- > 0;) {
        std::uint32_t id = read_u32(archive);
        // The pointer is filled in through the reference map; the mask bit follows the id, zero
        // meaning an empty slot.
        patch_reference(references, id, &slots[i]);
        read_u32(archive);
        read_u32(archive);
        if (id != 0) controller_slots.active |= 1u << (i % 32);
    }
}

void Animatable::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    const auto& slots = controller_slots.slots;
    write_u32(archive, static_cast<std::uint32_t>(slots.size()));
    for (std::size_t i = slots.size(); i-- > 0;) {
        write_u32(archive, references.reference_index(slots[i], false));
        write_u32(archive, 0);
        write_u32(archive, 0);
    }
}

}  // namespace ost
