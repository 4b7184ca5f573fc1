#include "ostrelx/utility/symbol_table.h"

#include <string>

#include "ostrelx/utility/errors.h"

namespace ost {

Symbol::Symbol(std::string_view text) : id_(SymbolTable::instance().intern(text).id()) {}

const std::string& Symbol::text() const { return SymbolTable::instance().string_of(*this); }

// --- Index ------------------------------------------------------------------

SymbolTable::Index::Index() { rehash(initial_size); }

std::int32_t SymbolTable::Index::probe(std::string_view text) const {
    if (size_ == 0) return -1;
    const SymbolTable& table = owner();
    std::int32_t slot = static_cast<std::int32_t>(hash(text) % static_cast<std::uint32_t>(size_));
    // Bounded by the slot count: a full index (possible only after a rebuild to as
    // many slots as ids) must not probe forever.
    for (std::int32_t step = 0; step < size_; ++step) {
        const std::int32_t id = slots_[static_cast<std::size_t>(slot)];
        if (id == empty_slot || table.stored_text(id) == text) return slot;
        slot = slot + 1 == size_ ? 0 : slot + 1;
    }
    return -1;
}

std::int32_t SymbolTable::Index::find(std::string_view text) const {
    SymbolTable& table = owner();
    ScopedLock guard(table.lock_);
    const std::int32_t slot = probe(text);
    return slot < 0 ? empty_slot : slots_[static_cast<std::size_t>(slot)];
}

void SymbolTable::Index::insert(Symbol id) {
    SymbolTable& table = owner();
    ScopedLock guard(table.lock_);
    if (!table.issued(id.id())) throw ErrorWithCStack("Symbol id " + std::to_string(id.id()) + " was never issued");
    if (entries_ + 1 > size_ / 2) {
        // Single precision, as the index has always grown: 1000, 1211, 1464, 1767, ...
        rehash(11 + static_cast<std::int32_t>(static_cast<float>(size_) * 1.2f));
    }
    place(id.id());
}

void SymbolTable::Index::place(std::int32_t id) {
    const std::int32_t slot = probe(owner().stored_text(id));
    std::int32_t& stored = slots_[static_cast<std::size_t>(slot)];
    if (stored == empty_slot) ++entries_;
    stored = id;
}

void SymbolTable::Index::rehash(std::int32_t new_size) {
    if (new_size < 0 || new_size < entries_) {
        throw ErrorWithCStack("Symbol index of " + std::to_string(new_size) + " slots cannot hold " +
                              std::to_string(entries_) + " names");
    }
    std::vector<std::int32_t> old_slots(static_cast<std::size_t>(new_size), empty_slot);
    old_slots.swap(slots_);
    size_ = new_size;
    entries_ = 0;
    if (old_slots.empty()) return;
    SymbolTable& table = owner();
    ScopedLock guard(table.lock_);
    for (const std::int32_t id : old_slots) {
        if (id != empty_slot) place(id);
    }
}

// --- SymbolTable ------------------------------------------------------------

SymbolTable::SymbolTable() {
    singleton_.store(this);
    intern("");
}

SymbolTable& SymbolTable::instance() {
    static SymbolTable* const table = new SymbolTable();
    return *table;
}

SymbolTable& SymbolTable::owner() {
    SymbolTable* const table = singleton_.load();
    return table ? *table : instance();
}

Symbol SymbolTable::intern(std::string_view text) {
    ScopedLock guard(lock_);
    const std::int32_t found = index_.find(text);
    if (found != Index::empty_slot) return Symbol(found);

    const auto id = static_cast<std::int32_t>(texts_.size());
    // The texts never move, so growing is bookkeeping only.
    if (id == capacity_) capacity_ += capacity_step;
    texts_.emplace_back(text);
    try {
        index_.insert(Symbol(id));
    } catch (...) {
        texts_.pop_back();
        throw;
    }
    return Symbol(id);
}

const std::string& SymbolTable::string_of(Symbol id) {
    ScopedLock guard(lock_);
    if (!issued(id.id())) throw ErrorWithCStack("Symbol id " + std::to_string(id.id()) + " was never issued");
    return stored_text(id.id());
}

std::uint32_t SymbolTable::hash(std::string_view text) {
    // Unsigned arithmetic wraps as the hash always has; only the shift and the
    // absolute value look at the sign.
    std::uint32_t h = 0;
    for (const char byte : text) {
        if (byte == '\0') break;
        h = h * 65599u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(byte)));
    }
    h += static_cast<std::uint32_t>(static_cast<std::int32_t>(h) >> 5);
    if (static_cast<std::int32_t>(h) < 0) h = 0u - h;
    return h;
}

std::int32_t SymbolTable::count() {
    ScopedLock guard(lock_);
    return static_cast<std::int32_t>(texts_.size());
}

std::int32_t SymbolTable::capacity() {
    ScopedLock guard(lock_);
    return capacity_;
}

std::int32_t SymbolTable::index_size() {
    ScopedLock guard(lock_);
    return index_.size();
}

}  // namespace ost
