/*
 * Interns texts for a script. add_searched gives each new distinct text the next id, the number of
 * texts held before it, and a copy in large byte blocks, where each copy is preceded by its id and
 * followed by a null. texts_ keeps a view of each copy, indexed by id. An open-addressing table of
 * slots, each holding an id plus one, finds a text's id by content. own_id instead finds the id
 * from a view's address when the view already points at one of the table's copies.
 */
#include "ostrelx/script/text_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace ost::script {

// A view that is already one of the table's copies is answered without hashing; any other text
// goes on to add.
std::uint32_t TextTable::add_kept_searched(std::string_view text) {
    if (const std::optional<std::uint32_t> id = own_id(text)) return *id;
    return add(text);
}

std::uint32_t TextTable::add_searched(std::string_view text) {
    // Growing before the insert keeps the slots at most half full: with 64 slots the 33rd text
    // grows them to 128. The first call, with no slots, makes 64.
    if ((texts_.size() + 1) * 2 > slots_.size()) grow_slots();
    const std::size_t slot = slot_of(text, std::hash<std::string_view>{}(text));
    if (slots_[slot] != empty_slot) return slots_[slot] - 1;
    // Each id plus one has to fit in a slot's 32 bits.
    if (texts_.size() >= UINT32_MAX - 1) throw std::length_error("Too many distinct texts in one script");
    const auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(copy(text, id));
    slots_[slot] = id + 1;
    return id;
}

std::size_t TextTable::slot_of(std::string_view text, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    // The slot count is 64 doubled some number of times, always a power of two, so the mask wraps
    // the probe. Because the slots are at most half full, the loop always meets an empty slot.
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = slots_[slot];
        if (entry == empty_slot || texts_[entry - 1] == text) return slot;
    }
}

void TextTable::grow_slots() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), empty_slot);
    slots_.swap(slots);
    // The slots are never more than half full: the texts get that room at once.
    texts_.reserve(slots_.size() / 2);
    // The texts are distinct, so reinsertion only looks for an empty slot and never compares
    // texts.
    for (std::uint32_t id = 0; id < texts_.size(); ++id) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = std::hash<std::string_view>{}(texts_[id]) & mask;
        while (slots_[slot] != empty_slot) slot = (slot + 1) & mask;
        slots_[slot] = id + 1;
    }
}

std::string_view TextTable::copy(std::string_view text, std::uint32_t id) {
    const std::size_t size = sizeof id + text.size() + 1;
    // The rest of a block too small for the next text is left unused, and copies already made
    // never move.
    if (size > room_) {
        // A text larger than a block gets a block of its own size.
        const std::size_t block = std::max(size, block_size);
        blocks_.push_back({std::make_unique_for_overwrite<char[]>(block), block});
        next_ = blocks_.back().bytes.get();
        room_ = block;
    }
    // memcpy writes the id because its place need not be aligned for a 32-bit value.
    std::memcpy(next_, &id, sizeof id);
    char* const copy = next_ + sizeof id;
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = '\0';
    next_ += size;
    room_ -= size;
    return {copy, text.size()};
}

// Compared as addresses; the newest block, where the latest texts are, comes first.
// The number before a text is only believed when that number's text lies there.
std::optional<std::uint32_t> TextTable::own_id(std::string_view text) const {
    const auto address = reinterpret_cast<std::uintptr_t>(text.data());
    for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
        const auto begin = reinterpret_cast<std::uintptr_t>(block->bytes.get());
        if (address < begin || address - begin >= block->size) continue;
        std::uint32_t id = 0;
        // A text at the very start of a block has no id before it.
        if (address - begin < sizeof id) return std::nullopt;
        std::memcpy(&id, text.data() - sizeof id, sizeof id);
        // Matching data pointer and size prove the bytes read are a real id, not text bytes that
        // happen to look like one.
        if (id < texts_.size() && texts_[id].data() == text.data() && texts_[id].size() == text.size()) return id;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ost::script
