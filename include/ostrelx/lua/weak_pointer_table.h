#pragma once

#include <cstdint>
#include <vector>

namespace ost {

class CanHaveWeakPointer;

// The process-wide table behind Lua's handles to engine objects. A handle holds an
// entry index; the entry counts the handles that carry it and points at the object
// until the object is destroyed. Entries are never removed: freed ones are reused
// through a free list, so an index stays meaningful for as long as a handle has it.
class LuaWeakPointerTable {
public:
    static constexpr std::int32_t none = -1;

    struct Entry {
        // The number of handles while in use, the next free index while free.
        std::int32_t count = 0;
        CanHaveWeakPointer* object = nullptr;
        bool in_use = false;
    };

    // The table, made on first use and never destroyed: objects destroyed late at
    // exit still find it.
    static LuaWeakPointerTable& instance();

    // Stores an entry {count, object} and returns its index, reusing the most
    // recently freed index first.
    std::int32_t allocate(std::int32_t count, CanHaveWeakPointer* object);
    // Lowers the entry's count; at 0 the entry is freed and the result is true. An
    // index that is not in use is ignored (false).
    bool release(std::int32_t index);
    // Raises the count of an entry in use.
    void add_handle(std::int32_t index);
    // The object of an entry in use; null for a destroyed object or an index that is
    // not in use.
    CanHaveWeakPointer* object(std::int32_t index) const;
    // The entry's handle count; 0 for an index that is not in use.
    std::int32_t count(std::int32_t index) const;
    // Forgets the object of an entry (the object is being destroyed).
    void forget_object(std::int32_t index);

    std::int32_t size() const { return static_cast<std::int32_t>(entries_.size()); }
    std::int32_t free_head() const { return free_head_; }

private:
    LuaWeakPointerTable() = default;
    bool in_use(std::int32_t index) const;

    std::vector<Entry> entries_;
    std::int32_t free_head_ = none;
};

// An entry index of the table as a handle carries it (-1 = none).
class WeakPointer {
public:
    // Drops one handle of the entry. When it was the last one and the object still
    // exists, the object forgets its entry and is told (last_weak_reference_released,
    // the very last thing done, since it may destroy the object). A negative or
    // unknown index does nothing.
    static void reset(std::int32_t index);
};

// The base of every engine object that Lua can hold a handle to.
class CanHaveWeakPointer {
public:
    // The type id every bound class accepts as a base.
    static constexpr std::uint32_t base_type_id = 0x0024AA91;

    CanHaveWeakPointer() = default;
    // A copy is a new object to Lua: no entry, no key.
    CanHaveWeakPointer(const CanHaveWeakPointer&) {}
    CanHaveWeakPointer& operator=(const CanHaveWeakPointer&) { return *this; }
    // Handles that remain read as a destroyed object from now on.
    virtual ~CanHaveWeakPointer();

    // Called when the last Lua handle of a live object has gone.
    virtual void last_weak_reference_released() {}
    virtual bool is_kind_of(std::uint32_t id) const { return id == base_type_id; }
    // True for the class's own type id, those of its bound bases and base_type_id.
    virtual bool is_instance_of(std::uint32_t id) const { return id == base_type_id; }
    virtual std::uint32_t type_id() const { return base_type_id; }

    // Counts one more handle, taking an entry first when the object has none;
    // returns the entry index.
    std::int32_t acquire_weak_slot();

    std::int32_t weak_index() const { return weak_index_; }
    // The key Lua sees (0 = not handed out yet).
    std::uint32_t key() const { return key_; }
    void set_key(std::uint32_t key) { key_ = key; }
    // A dead object reads as destroyed to Lua.
    bool dead() const { return dead_; }
    void set_dead(bool dead) { dead_ = dead; }

private:
    friend class WeakPointer;

    std::int32_t weak_index_ = LuaWeakPointerTable::none;
    std::uint32_t key_ = 0;
    bool dead_ = false;
};

}  // namespace ost
