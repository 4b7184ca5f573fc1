#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The texts of one script source as the compiler keeps them: each distinct text
// once, in large blocks, followed by a zero byte, under a small number. A source
// repeats its names many times, so a name costs its characters once and then a
// number wherever it is used.
namespace ost::script {

class TextTable {
public:
    TextTable() = default;
    TextTable(const TextTable&) = delete;
    TextTable& operator=(const TextTable&) = delete;

    // The number of the text, which is copied in when it is new.
    std::uint32_t add(std::string_view text) {
        // A source uses the same few names over and over: one of the recent texts
        // is found by a look at one entry, without hashing the text.
        std::uint32_t& recent = recent_[recent_entry(text)];
        if (recent != empty_slot && texts_[recent - 1] == text) return recent - 1;
        const std::uint32_t id = add_searched(text);
        recent = id + 1;
        return id;
    }
    // The same for a text that is often one of the table's own, which is then
    // known by its place, without a search.
    std::uint32_t add_kept(std::string_view text) {
        // Most such texts were added a moment ago and are still the recent one of their entry.
        const std::uint32_t recent = recent_[recent_entry(text)];
        if (recent == empty_slot) return add_kept_searched(text);
        const std::string_view kept = texts_[recent - 1];
        return kept.data() == text.data() && kept.size() == text.size() ? recent - 1 : add_kept_searched(text);
    }
    // The text under `id`, followed in memory by a zero byte.
    std::string_view text(std::uint32_t id) const { return texts_[id]; }
    std::size_t size() const { return texts_.size(); }

private:
    static constexpr std::size_t block_size = 64 * 1024;
    static constexpr std::uint32_t empty_slot = 0;
    static constexpr std::size_t recent_entries = 256;

    // The entry of recent_ where `text` would be: texts of one length whose
    // first, middle and last characters agree share one.
    static std::size_t recent_entry(std::string_view text) {
        if (text.empty()) return 0;
        const auto byte = [text](std::size_t index) {
            return static_cast<std::size_t>(static_cast<unsigned char>(text[index]));
        };
        return (text.size() * 37 + byte(0) * 5 + byte(text.size() / 2) * 3 + byte(text.size() - 1)) % recent_entries;
    }
    // add_kept for a text that is not the recent one of its entry.
    std::uint32_t add_kept_searched(std::string_view text);
    // The number of the text found in, or added to, the search slots.
    std::uint32_t add_searched(std::string_view text);

    // A copy of the text with its number before it and a zero byte after it, in
    // the newest block.
    std::string_view copy(std::string_view text, std::uint32_t id);
    // The number of `text` when it is one of the table's texts where it lies.
    std::optional<std::uint32_t> own_id(std::string_view text) const;
    // The slot that holds `text`'s id, or the empty slot where it would go.
    std::size_t slot_of(std::string_view text, std::size_t hash) const;
    void grow_slots();

    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    std::vector<Block> blocks_;
    char* next_ = nullptr;
    std::size_t room_ = 0;
    std::vector<std::string_view> texts_;
    // Open addressing over the texts' hashes: id + 1 per used slot; a power of
    // two in size, never more than half full.
    std::vector<std::uint32_t> slots_;
    // Id + 1 of the text last added or found under each entry, or the empty slot.
    std::array<std::uint32_t, recent_entries> recent_{};
};

}  // namespace ost::script
