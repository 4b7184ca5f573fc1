#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/locks.h"

namespace ost {

// An interned name: the id of its text in the process-wide symbol table. Two names
// are equal exactly when their ids are equal. Id 0 is the empty name.
class Symbol {
public:
    constexpr Symbol() = default;
    // Interns the text (issuing a new id when it is new).
    Symbol(std::string_view text);
    Symbol(const std::string& text) : Symbol(std::string_view(text)) {}
    Symbol(const char* text) : Symbol(std::string_view(text)) {}
    // Takes an id as it stands, e.g. one read from a file; it is checked when its
    // text is asked for.
    explicit constexpr Symbol(std::int32_t id) : id_(id) {}

    constexpr std::int32_t id() const { return id_; }
    // The interned text; raises ErrorWithCStack for an id the table never issued.
    const std::string& text() const;

    friend constexpr bool operator==(Symbol, Symbol) = default;
    friend constexpr auto operator<=>(Symbol, Symbol) = default;

private:
    std::int32_t id_ = 0;
};

// The process-wide table of interned names. It only grows and lives until the
// process ends. Texts are byte strings; case matters and no encoding is assumed.
// When it fills up, quiltmake says so on the ERR channel and writes every text, one a
// line, to "symbol_table_dump.txt" in the working directory; the others grow silently.
class SymbolTable {
public:
    // Size of the text array at start-up, and its step when it is full.
    static constexpr std::int32_t initial_capacity = 170000;
    static constexpr std::int32_t capacity_step = 10000;

    // Open-addressing hash index over issued ids, probed linearly. It reads the
    // texts of its ids from the table, and rebuilds itself before it passes half full.
    class Index {
    public:
        static constexpr std::int32_t empty_slot = -1;
        static constexpr std::int32_t initial_size = 1000;

        Index();

        // The id whose text equals `text` (whole strings compared), or -1.
        std::int32_t find(std::string_view text) const;
        // Stores an id whose text is already in the table; an id with the same
        // text as one already stored takes that one's slot.
        void insert(Symbol id);
        // Rebuilds with `new_size` slots, re-inserting the ids in their old slot order.
        void rehash(std::int32_t new_size);

        std::int32_t size() const { return size_; }
        std::int32_t entries() const { return entries_; }

    private:
        // The slot at which `text` is stored, or the empty slot that ends its probe,
        // or -1 when there is neither.
        std::int32_t probe(std::string_view text) const;
        void place(std::int32_t id);

        std::int32_t size_ = 0;
        std::int32_t entries_ = 0;
        std::vector<std::int32_t> slots_;
    };

    // The table, created on first use and never destroyed.
    static SymbolTable& instance();

    Symbol intern(std::string_view text);
    // The text of an issued id. The reference stays valid for the life of the
    // process: texts never move. Raises ErrorWithCStack for an id never issued.
    const std::string& string_of(Symbol id);

    // The index hash of a text: bytes up to the first zero byte, taken as signed.
    static std::uint32_t hash(std::string_view text);

    // Ids issued so far (the next id).
    std::int32_t count();
    // Entries the text array accounts for: 170000, then +10000 each time it fills.
    std::int32_t capacity();
    // Slots of the table's index.
    std::int32_t index_size();
    // What the interned texts take in memory, with their places in the table and its
    // index: a bound on what a reader holds counts the names it adds. Read without
    // the lock; it only grows.
    std::size_t memory() const { return memory_.load(std::memory_order_relaxed); }

    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

private:
    SymbolTable();
    ~SymbolTable() = delete;

    // The table whose texts the indices read: set first thing in the constructor,
    // so the index can read the empty name while the table is being made.
    static SymbolTable& owner();
    // Makes room for `capacity_step` more texts; the caller holds the lock.
    void grow();
    bool issued(std::int32_t id) const { return id >= 0 && static_cast<std::size_t>(id) < texts_.size(); }
    // The text of an id stored in the table, unchecked; the caller holds the lock.
    const std::string& stored_text(std::int32_t id) const { return texts_[static_cast<std::size_t>(id)]; }

    static inline std::atomic<SymbolTable*> singleton_{nullptr};

    CriticalSection lock_;
    std::int32_t capacity_ = initial_capacity;
    // Entry i is the text of id i. A deque never moves its elements when it grows,
    // so references handed out by string_of stay good while other threads intern.
    std::deque<std::string> texts_;
    Index index_;
    std::atomic<std::size_t> memory_{0};
};

}  // namespace ost

template <>
struct std::hash<ost::Symbol> {
    std::size_t operator()(ost::Symbol symbol) const noexcept { return std::hash<std::int32_t>()(symbol.id()); }
};
