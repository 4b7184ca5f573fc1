/*
 * Keeps a table of counted slots that let handles refer to a CanHaveWeakPointer object without
 * owning it. An object takes a slot on its first acquire_weak_slot, each handle adds one to the
 * count and WeakPointer::reset takes one off; when the count reaches zero the slot joins a free
 * list and the object hears of it through last_weak_reference_released. An object destroyed first
 * only clears the slot's pointer, so the remaining handles read null until they let go.
 */
#include "ostrelx/lua/weak_pointer_table.h"

#include <new>

namespace ost {

LuaWeakPointerTable& LuaWeakPointerTable::instance() {
    // Built in place and never destroyed: destructors of engine objects that run at
    // exit still reach it.
    alignas(LuaWeakPointerTable) static unsigned char storage[sizeof(LuaWeakPointerTable)];
    static LuaWeakPointerTable* const table = new (storage) LuaWeakPointerTable();
    return *table;
}

bool LuaWeakPointerTable::in_use(std::int32_t index) const {
    return index >= 0 && index < size() && entries_[static_cast<std::size_t>(index)].in_use;
}

std::int32_t LuaWeakPointerTable::allocate(std::int32_t count, CanHaveWeakPointer* object) {
    const Entry entry{count, object, true};
    if (free_head_ == none) {
        entries_.push_back(entry);
        return size() - 1;
    }
    const std::int32_t index = free_head_;
    Entry& slot = entries_[static_cast<std::size_t>(index)];
    // Free entries chain through their count field, which holds the index of the next free slot.
    free_head_ = slot.count;
    slot = entry;
    return index;
}

bool LuaWeakPointerTable::release(std::int32_t index) {
    if (!in_use(index)) return false;
    Entry& entry = entries_[static_cast<std::size_t>(index)];
    // A slot with count 2 drops to 1 and stays; at count 1 it drops to 0, is freed and true is
    // returned.
    if (--entry.count > 0) return false;
    entry.count = free_head_;
    entry.in_use = false;
    free_head_ = index;
    return true;
}

void LuaWeakPointerTable::add_handle(std::int32_t index) {
    if (in_use(index)) ++entries_[static_cast<std::size_t>(index)].count;
}

CanHaveWeakPointer* LuaWeakPointerTable::object(std::int32_t index) const {
    return in_use(index) ? entries_[static_cast<std::size_t>(index)].object : nullptr;
}

std::int32_t LuaWeakPointerTable::count(std::int32_t index) const {
    return in_use(index) ? entries_[static_cast<std::size_t>(index)].count : 0;
}

void LuaWeakPointerTable::forget_object(std::int32_t index) {
    if (in_use(index)) entries_[static_cast<std::size_t>(index)].object = nullptr;
}

void WeakPointer::reset(std::int32_t index) {
    if (index < 0) return;
    LuaWeakPointerTable& table = LuaWeakPointerTable::instance();
    // Read before release, since a freed slot no longer reports its object.
    CanHaveWeakPointer* object = table.object(index);
    if (!table.release(index) || object == nullptr) return;
    object->weak_index_ = LuaWeakPointerTable::none;
    object->last_weak_reference_released();  // may destroy the object: nothing after it
}

CanHaveWeakPointer::~CanHaveWeakPointer() {
    if (weak_index_ != LuaWeakPointerTable::none) LuaWeakPointerTable::instance().forget_object(weak_index_);
}

std::int32_t CanHaveWeakPointer::acquire_weak_slot() {
    LuaWeakPointerTable& table = LuaWeakPointerTable::instance();
    // Allocated with count 0; add_handle below raises it to 1 for this caller.
    if (weak_index_ == LuaWeakPointerTable::none) weak_index_ = table.allocate(0, this);
    table.add_handle(weak_index_);
    return weak_index_;
}

}  // namespace ost
