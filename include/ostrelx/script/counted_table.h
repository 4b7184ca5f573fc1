#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ost {

// Reference-counted slots for script values whose data word is an index: the
// class that owns a table maps its retain and release operations onto it.
//
// The count word of a slot in use is its reference count. The count word of a free
// slot holds the negated index of the next free slot (1 for the last one, the
// negation of -1), so the free list needs no storage of its own. Freed slots are
// handed out again last-freed first. A freed slot keeps its entry until it is
// handed out again and its owner overwrites it.
template <typename T>
class CountedTable {
public:
    static constexpr std::int32_t no_free_slot = -1;

    // Hands out a slot with count 0: the value made from it raises the count to 1.
    // A new slot at the end holds T's default (void value, 0, null, empty entry); a
    // reused slot still holds its old entry.
    std::int32_t allocate() {
        ++in_use_;
        if (free_head_ >= 0) {
            const std::int32_t index = free_head_;
            free_head_ = -counts_[slot(index)];
            counts_[slot(index)] = 0;
            return index;
        }
        entries_.emplace_back();
        counts_.push_back(0);
        return static_cast<std::int32_t>(entries_.size() - 1);
    }

    void retain(std::int32_t index) { ++counts_[slot(index)]; }

    // Drops one count; returns true when that was the last one and the slot went
    // back to the free list (its entry is left in place).
    bool release(std::int32_t index) {
        std::int32_t& count = counts_[slot(index)];
        if (--count != 0) return false;
        count = -free_head_;
        --in_use_;
        free_head_ = index;
        return true;
    }

    // The entry of a slot. The reference is good only until the next allocate,
    // which may move the entries.
    T& operator[](std::int32_t index) { return entries_[slot(index)]; }
    const T& operator[](std::int32_t index) const { return entries_[slot(index)]; }

    // The raw count word of a slot (the free-list link for a free slot).
    std::int32_t count_word(std::int32_t index) const { return counts_[slot(index)]; }
    std::int32_t free_head() const { return free_head_; }
    std::int32_t in_use() const { return in_use_; }
    std::int32_t size() const { return static_cast<std::int32_t>(entries_.size()); }

private:
    static std::size_t slot(std::int32_t index) { return static_cast<std::size_t>(index); }

    std::vector<T> entries_;
    std::vector<std::int32_t> counts_;
    std::int32_t free_head_ = no_free_slot;
    std::int32_t in_use_ = 0;
};

}  // namespace ost
