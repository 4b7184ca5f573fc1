#pragma once

#include <cstdint>

#include "ostrelx/script/counted_table.h"

namespace ost::script {

class LibraryHelper;

// The process-wide table of engine-object handles. A script value of an engine
// object holds the object's handle, an index here, and never the object itself:
// the entry is the object while it lives and null once it has been destroyed, so a
// value that outlives its object finds null instead of freed memory.
//
// The count of a handle is the number of script values that hold it, plus one for
// the object's own registration while the object lives and is registered.
//
// A handle is never reused while anything can still reach it: every value holds a
// count, and the slot goes back to the free list only when the count reaches 0. An
// entry is set to null whenever its object gives the handle up or is destroyed, so
// every free slot holds null and a handle freed by an unbalanced release can at
// worst read as a destroyed object, never as the object it used to name.
class WeakPointerTable {
public:
    // Created on first use and never destroyed: values released during static
    // destruction may still reach it.
    static WeakPointerTable& instance();

    // The object of a handle; null once it has been destroyed or unregistered, and
    // for a word that is no handle at all.
    LibraryHelper* object(std::uint32_t handle) const;

    // One more script value holds the handle.
    void retain(std::uint32_t handle);
    // One script value of the handle has gone. When only the registration is left
    // and the object lives, the object gives its handle up and is told through
    // `on_unreferenced`, which may delete it.
    void release(std::uint32_t handle);

    // The number of counts on a handle in use (tests and diagnostics).
    std::int32_t count(std::uint32_t handle) const;
    std::int32_t in_use() const { return slots_.in_use(); }
    std::int32_t free_head() const { return slots_.free_head(); }

private:
    friend class LibraryHelper;

    WeakPointerTable() = default;
    bool is_slot(std::uint32_t handle) const;

    // A new handle for `object` holding the registration's count.
    std::int32_t register_object(LibraryHelper& object);
    // Clears the entry and drops the registration's count; the slot is freed only
    // when no value holds it any more.
    void unregister(std::int32_t handle);

    CountedTable<LibraryHelper*> slots_;
};

}  // namespace ost::script
