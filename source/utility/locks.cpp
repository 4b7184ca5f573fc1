#include "ostrelx/utility/locks.h"

#include <vector>

namespace ost {
namespace {

struct RefCountTable {
    CriticalSection lock;
    std::vector<std::uint32_t> counts;
    // Index of the first free slot; equal to the array's size when none is free.
    std::uint32_t free_head = 0;
};

// Never destroyed: counted pointers held by other statics may be released during
// exit, in any order of the translation units.
RefCountTable& table() {
    static RefCountTable* const instance = new RefCountTable();
    return *instance;
}

}  // namespace

std::uint32_t new_ref_count() {
    RefCountTable& t = table();
    ScopedLock guard(t.lock);
    if (t.free_head != t.counts.size()) {
        const std::uint32_t slot = t.free_head;
        t.free_head = t.counts[slot];
        t.counts[slot] = 1;
        return slot;
    }
    t.counts.push_back(1);
    t.free_head = static_cast<std::uint32_t>(t.counts.size());
    return t.free_head - 1;
}

std::uint32_t add_ref_count(std::uint32_t slot) {
    RefCountTable& t = table();
    ScopedLock guard(t.lock);
    return ++t.counts[slot];
}

std::uint32_t release_ref_count(std::uint32_t slot) {
    RefCountTable& t = table();
    ScopedLock guard(t.lock);
    if (--t.counts[slot] != 0) return t.counts[slot];
    t.counts[slot] = t.free_head;
    t.free_head = slot;
    return 0;
}

}  // namespace ost
