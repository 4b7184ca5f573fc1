#include "ostrelx/utility/symbol_table.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <string>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/strings.h"

namespace ost {
namespace {

constexpr const char* dump_file_name = "symbol_table_dump.txt";
// The dump goes out in pieces of this size, not a write per text.
constexpr std::size_t dump_piece_size = std::size_t{1} << 20;

void write_whole(Archive& archive, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t piece = std::min(bytes.size(), dump_piece_size);
        archive.checked_write(bytes.data(), static_cast<std::uint32_t>(piece));
        bytes.remove_prefix(piece);
    }
}

// The first `count` texts, one a line, into symbol_table_dump.txt in the working
// directory, written whole or not at all. Read by index: a text interned meanwhile
// (by the writing itself) moves none of them.
void write_dump(const std::deque<std::string>& texts, std::int32_t count) {
    OutputFile dump(dump_file_name, dump_file_name, OutputSync::none);
    std::string lines;
    for (std::int32_t id = 0; id < count; ++id) {
        lines += texts[static_cast<std::size_t>(id)];
        lines += '\n';
        if (lines.size() >= dump_piece_size) {
            write_whole(dump.archive(), lines);
            lines.clear();
        }
    }
    write_whole(dump.archive(), lines);
    dump.commit();
}

// quiltmake tells when its table fills up, since the start size was meant to hold
// every name a run makes, and leaves the names behind to show what filled it. The
// table grows all the same: a dump that cannot be written is only reported.
void report_full_table(const std::deque<std::string>& texts, std::int32_t capacity) {
    std::ostream& log = debug_channel(DebugChannel::error);
    log << "[SymbolTable] Symbol table too small " << capacity << " -- increase size to prevent inefficiency."
        << std::endl;
    try {
        write_dump(texts, capacity);
    } catch (const std::exception& error) {
        log << "[SymbolTable] " << dump_file_name << " not written: " << error.what() << std::endl;
    }
}

// A text's place in the table, its characters when they do not fit in the place, and
// its share of the index, which grows before it is half full.
std::size_t memory_of_text(const std::string& text) {
    return sizeof(std::string) + heap_bytes(text) + 3 * sizeof(std::int32_t);
}

}  // namespace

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
    if (id == capacity_) grow();
    texts_.emplace_back(text);
    try {
        index_.insert(Symbol(id));
    } catch (...) {
        texts_.pop_back();
        throw;
    }
    memory_.fetch_add(memory_of_text(texts_.back()), std::memory_order_relaxed);
    return Symbol(id);
}

void SymbolTable::grow() {
    const std::int32_t full_capacity = capacity_;
    // The texts never move, so growing is bookkeeping only. It is counted before the
    // report, whose own work may intern names: they must not find the table full again.
    capacity_ += capacity_step;
    if (current_flavor() == Flavor::quiltmake) report_full_table(texts_, full_capacity);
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
