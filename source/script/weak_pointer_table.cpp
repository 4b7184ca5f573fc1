#include "ostrelx/script/weak_pointer_table.h"

#include "ostrelx/script/engine_class.h"

namespace ost::script {
namespace {

std::int32_t index_of(std::uint32_t handle) { return static_cast<std::int32_t>(handle); }

// Only the registration's count is left.
constexpr std::int32_t registration_only = 1;

}  // namespace

WeakPointerTable& WeakPointerTable::instance() {
    static WeakPointerTable& table = *new WeakPointerTable;
    return table;
}

bool WeakPointerTable::is_slot(std::uint32_t handle) const {
    return index_of(handle) >= 0 && index_of(handle) < slots_.size();
}

LibraryHelper* WeakPointerTable::object(std::uint32_t handle) const {
    // Free slots hold null, so only a word beyond the table needs a check of its own.
    return is_slot(handle) ? slots_[index_of(handle)] : nullptr;
}

void WeakPointerTable::retain(std::uint32_t handle) { slots_.retain(index_of(handle)); }

void WeakPointerTable::release(std::uint32_t handle) {
    const std::int32_t index = index_of(handle);
    if (slots_.release(index)) return;
    LibraryHelper* const object = slots_[index];
    if (object && slots_.count_word(index) == registration_only) {
        // The object gives its handle up before it hears about it, so whatever
        // on_unreferenced does (deleting the object included) finds it unregistered.
        unregister(index);
        object->on_unreferenced();
    }
}

std::int32_t WeakPointerTable::count(std::uint32_t handle) const { return slots_.count_word(index_of(handle)); }

std::int32_t WeakPointerTable::register_object(LibraryHelper& object) {
    const std::int32_t index = slots_.allocate();
    slots_.retain(index);
    slots_[index] = &object;
    return index;
}

void WeakPointerTable::unregister(std::int32_t handle) {
    LibraryHelper*& entry = slots_[handle];
    if (entry) entry->weak_index_ = LibraryHelper::no_handle;
    entry = nullptr;
    slots_.release(handle);
}

}  // namespace ost::script
