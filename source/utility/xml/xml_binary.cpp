// The binary form of a document (".xmb"): the finished tree with its strings
// stored once, the macro definitions that stand in it, and the files that
// includes pulled in, which decide when the binary form is stale.
//
//   'X' 'M' 'L' version
//   u32 N, N zero-terminated strings (the name table, in order of first use)
//   the root node record
//   u32 M, M zero-terminated strings (the included files, in ascending order)
//
// Node records: u32 kind, then for an element the name index, u32 P and P pairs of
// name and value indices, u32 C and C node records; for text the text index; for a
// macro definition the macro record; for any other kind nothing. Integers are
// little-endian.
//
// The reader takes nothing in the file on trust: every count is checked against the
// bytes that remain before anything is sized from it, every index against its table,
// and nesting is limited, so a damaged or hostile file ends in a clean error.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/platform/populate.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "included_readings.h"
#include "parameter_list.h"
#include "parse_context.h"

namespace ost {

namespace {

// Nesting below the root that a binary form may hold; the text parser refuses the
// same depth, so no file it wrote goes deeper.
constexpr std::size_t max_nesting = 10000;
// Archive transfers are counted in 32 bits; larger blocks go in pieces.
constexpr std::size_t transfer_piece = std::size_t{1} << 30;

// --- Writing -----------------------------------------------------------------

// The bytes of a binary form on their way to the archive, through a buffer of at
// most a mebibyte: a large document is not held a second time as its binary form.
// The bytes go in through a cursor, so a field costs a copy and a bounds check
// rather than a call into a string's append.
class XmbWriter {
public:
    // `expected_size`: the bytes the caller expects to write; a smaller document takes
    // a buffer of that size.
    XmbWriter(Archive& archive, std::size_t expected_size)
        : archive_(archive),
          capacity_(memory_for(expected_size)),
          bytes_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

    // The memory a writer takes for a binary form of `expected_size` bytes.
    static std::size_t memory_for(std::size_t expected_size) {
        return std::clamp<std::size_t>(expected_size, 16, largest_buffer);
    }

    void u8(std::uint8_t value) { put(reinterpret_cast<const char*>(&value), 1); }
    void u32(std::uint32_t value) {
        const char little_endian[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                                       static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
        put(little_endian, 4);
    }
    void string(std::string_view text) {
        put(text.data(), text.size());
        u8(0);
    }
    void count(std::size_t value) {
        if (value > UINT32_MAX) [[unlikely]]
            throw ErrorWithCStack("Too many entries for a binary XML file");
        u32(static_cast<std::uint32_t>(value));
    }

    // Writes what the buffer still holds.
    void flush() {
        archive_.checked_write(bytes_.get(), static_cast<std::uint32_t>(used_));
        used_ = 0;
    }

private:
    static constexpr std::size_t largest_buffer = std::size_t{1} << 20;

    void put(const char* data, std::size_t size) {
        if (size > capacity_ - used_) [[unlikely]] {
            put_through(data, size);
            return;
        }
        std::memcpy(bytes_.get() + used_, data, size);
        used_ += size;
    }
    // Fills the buffer, writes it, and goes on with the rest; what does not fit in an
    // empty buffer is written straight on.
    [[gnu::noinline]] void put_through(const char* data, std::size_t size) {
        const std::size_t first = capacity_ - used_;
        std::memcpy(bytes_.get() + used_, data, first);
        used_ += first;
        flush();
        data += first;
        size -= first;
        while (size >= capacity_) {
            const std::size_t piece = std::min(size, transfer_piece);
            archive_.checked_write(data, static_cast<std::uint32_t>(piece));
            data += piece;
            size -= piece;
        }
        std::memcpy(bytes_.get(), data, size);
        used_ = size;
    }

    Archive& archive_;
    const std::size_t capacity_;
    // Written before it is read, so it is not cleared first.
    const std::unique_ptr<char[]> bytes_;
    // The bytes written so far, at the start of bytes_.
    std::size_t used_ = 0;
};

std::string_view symbol_text(Symbol symbol) { return SymbolTable::instance().string_of(symbol); }

// Calls `visit` on every node of the tree in document order (depth first, a node
// before its children), with a work list instead of recursion. A record is its own
// fields followed by its children's records, so this is also the order of the
// records in the file.
template <typename Visit>
void walk_in_document_order(const XMLNode& root, Visit visit) {
    std::vector<const XMLNode*> pending{&root};
    while (!pending.empty()) {
        const XMLNode& node = *pending.back();
        pending.pop_back();
        visit(node);
        if (node.kind() != XMLNode::element) continue;  // only element records hold children
        for (int i = node.num_children(); i-- > 0;) pending.push_back(node.child(i));
    }
}

// The positions of distinct strings, in the order they were first met. Open
// addressing over one array of slots: a document has tens of thousands of texts, and
// a node per text (as a standard unordered map makes) costs more than the lookup.
class TextPositions {
public:
    // The position of `text`, a new one (the count so far) when it is new; `added`
    // tells which. The text's characters must stay put while the table lives.
    std::uint32_t position(std::string_view text, bool& added) {
        if ((texts_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t hash = std::hash<std::string_view>{}(text);
        for (std::size_t slot = hash & mask();; slot = (slot + 1) & mask()) {
            Slot& candidate = slots_[slot];
            if (candidate.position_plus_one == 0) {
                candidate = {hash, static_cast<std::uint32_t>(texts_.size() + 1)};
                texts_.push_back(text);
                added = true;
                return candidate.position_plus_one - 1;
            }
            if (candidate.hash == hash && texts_[candidate.position_plus_one - 1] == text) {
                added = false;
                return candidate.position_plus_one - 1;
            }
        }
    }

    // The strings in position order.
    const std::vector<std::string_view>& texts() const { return texts_; }
    // The memory the table takes.
    std::size_t memory() const {
        return slots_.capacity() * sizeof(Slot) + texts_.capacity() * sizeof(std::string_view);
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t position_plus_one = 0;  // 0: empty
    };

    std::size_t mask() const { return slots_.size() - 1; }

    // Doubles the slots (the first time, makes 256) and puts every text back.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
        for (const Slot& moved : old) {
            if (moved.position_plus_one == 0) continue;
            std::size_t slot = moved.hash & mask();
            while (slots_[slot].position_plus_one != 0) slot = (slot + 1) & mask();
            slots_[slot] = moved;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::string_view> texts_;
};

// The name table of a document being written, and the position of every string its
// records use, in the order they use them: the table must be complete before the
// first record goes out, so each string is looked up once, on the walk that fills it.
// The table holds views of the document's own strings (and of interned names), which
// stay put while the document is written.
class RecordNames {
public:
    void collect(const XMLNode& node) {
        if (node.kind() == XMLNode::text) {
            positions_.push_back(text_position(node.characters()));
        } else if (node.kind() == XMLNode::element) {
            positions_.push_back(symbol_position(node.name_symbol()));
            for (const XMLNode::Parameter& parameter : node.parameters()) {
                positions_.push_back(symbol_position(parameter.name));
                positions_.push_back(text_position(parameter.value));
            }
        }
    }

    // The table's strings in position order.
    const std::vector<std::string_view>& texts() const { return text_positions_.texts(); }
    // Their bytes, each with its terminating zero.
    std::size_t text_bytes() const { return text_bytes_; }
    // Positions handed out so far: one for every string the records use.
    std::size_t position_count() const { return positions_.size(); }
    // The positions in the order collect met them.
    std::uint32_t next_position() { return positions_[next_++]; }
    // The memory the table and the positions take.
    std::size_t memory() const {
        return text_positions_.memory() + (symbol_positions_.capacity() + positions_.capacity()) * sizeof(std::uint32_t);
    }

private:
    std::uint32_t text_position(std::string_view text) {
        bool added = false;
        const std::uint32_t position = text_positions_.position(text, added);
        if (added) text_bytes_ += text.size() + 1;
        return position;
    }

    // Element and parameter names are few and repeat: their positions are kept by
    // symbol, which spares hashing their text again. Symbol ids are small and dense,
    // so the positions sit in a vector indexed by id.
    std::uint32_t symbol_position(Symbol symbol) {
        const auto id = static_cast<std::size_t>(symbol.id());
        if (symbol.id() < 0 || id >= symbol_positions_.size()) {
            symbol_text(symbol);  // raises for an id the table never issued, before room is made for it
            symbol_positions_.resize(std::max(id + 1, 2 * symbol_positions_.size()));
        }
        std::uint32_t& position_plus_one = symbol_positions_[id];
        if (position_plus_one == 0) position_plus_one = text_position(symbol_text(symbol)) + 1;
        return position_plus_one - 1;
    }

    TextPositions text_positions_;
    std::size_t text_bytes_ = 0;
    // By symbol id: the position plus one, 0 while the symbol has none.
    std::vector<std::uint32_t> symbol_positions_;
    std::vector<std::uint32_t> positions_;
    std::size_t next_ = 0;
};

// A binary form laid out before it is written: its name table and the position of
// every string its records use. Everything that writing it takes is known then, before
// the file that takes it is made or opened.
struct XmbLayout {
    RecordNames names;
    std::size_t node_count = 0;

    // The bytes the caller can expect: the strings, and each record's kind, counts and references.
    std::size_t expected_size() const { return names.text_bytes() + 4 * (8 + 3 * node_count + names.position_count()); }
    // What writing takes beside the tree: the tables and the writer's buffer.
    std::size_t memory() const { return names.memory() + XmbWriter::memory_for(expected_size()); }
};

// Lays out the binary form of the tree below `root`; calls `exceeds_room` (which
// raises) as soon as the tables would take more than `room` bytes.
template <typename ExceedsRoom>
void lay_out_xmb(const XMLNode& root, std::size_t room, XmbLayout& layout, ExceedsRoom exceeds_room);

void write_macro(const XMLMacro& macro, XmbWriter& out) {
    out.string(macro.name);
    out.count(macro.parameters.size());
    for (const std::string& parameter : macro.parameters) out.string(parameter);
    out.count(macro.parameter_order.size());
    for (std::uint32_t index : macro.parameter_order) out.u32(index);
    out.string(macro.body_text);
    out.u8(macro.is_expression ? 1 : 0);
}

// Writes one record up to its children (which follow as their own records).
void write_record(const XMLNode& node, RecordNames& names, XmbWriter& out) {
    out.u32(node.kind());
    if (node.kind() == XMLNode::text) {
        out.u32(names.next_position());
    } else if (node.kind() == XMLNode::element) {
        out.u32(names.next_position());
        out.count(node.parameters().size());
        for (std::size_t i = 0; i < node.parameters().size(); ++i) {
            out.u32(names.next_position());
            out.u32(names.next_position());
        }
        out.count(static_cast<std::size_t>(node.num_children()));
    } else if (node.kind() == XMLNode::macro_definition) {
        write_macro(node.macro(), out);
    }
}

// --- Reading -----------------------------------------------------------------

// Fresh storage that is written next: its pages are brought in with one request
// rather than a fault each.
std::unique_ptr<std::uint8_t[]> populated_bytes(std::size_t size) {
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    sys::populate_for_writing(bytes.get(), size);
    return bytes;
}

}  // namespace

// A cursor over the bytes of a binary form that raises, naming the archive, on
// anything that does not fit. The bytes come from the archive through one buffer
// of fixed size: a fresh buffer the size of the file would cost a page fault for
// every few kilobytes of it, more than the rest of the read. Bytes already in memory
// are read where they are.
class XmbReader {
public:
    // Reads from the archive's position to its end.
    XmbReader(Archive& archive, const std::string& archive_name)
        : archive_(&archive),
          unread_(archive.size() > archive.position() ? archive.size() - archive.position() : 0),
          buffer_size_(static_cast<std::size_t>(std::min<std::uint64_t>(largest_buffer, unread_))),
          buffer_(populated_bytes(buffer_size_)),
          start_(buffer_.get()),
          next_(buffer_.get()),
          end_(buffer_.get()),
          archive_name_(archive_name) {}
    // Reads `bytes`, which stay where they are while the reader lives.
    XmbReader(std::span<const std::uint8_t> bytes, const std::string& archive_name)
        : archive_(nullptr),
          unread_(0),
          buffer_size_(0),
          start_(bytes.data()),
          next_(bytes.data()),
          end_(bytes.data() + bytes.size()),
          archive_name_(archive_name) {}

    // Bytes not yet taken, those still in the archive included.
    std::uint64_t remaining() const { return buffered() + unread_; }
    // The archive position of the next byte.
    std::uint64_t offset() const {
        return archive_ ? archive_->position() - buffered() : static_cast<std::uint64_t>(next_ - start_);
    }
    // The bytes from the archive position `at` on, when the reader holds them all in
    // memory: no copy of them is needed while the reader lives.
    std::optional<std::span<const std::uint8_t>> held_from(std::uint64_t at) const {
        if (archive_ || at > static_cast<std::uint64_t>(end_ - start_)) return std::nullopt;
        return std::span<const std::uint8_t>(start_ + at, end_);
    }

    void skip(std::size_t count) {
        need(count);
        next_ += count;
    }
    std::uint8_t u8() {
        need(1);
        return *next_++;
    }
    std::uint32_t u32() {
        need(4);
        const std::uint8_t* const at = next_;
        next_ += 4;
        return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
    }
    std::string string() {
        std::string text;
        take_string([&text](std::string_view piece) { text.append(piece); });
        return text;
    }
    // Moves past `count` strings; returns the bytes they take, their zeros included.
    std::uint64_t skip_strings(std::uint32_t count) {
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            take_string([&bytes](std::string_view piece) { bytes += piece.size(); });
            ++bytes;
        }
        return bytes;
    }
    // Reads `count` bytes at the archive position `at` into `destination`, leaving
    // this cursor where it is; returns the count read.
    std::size_t read_at(std::uint64_t at, std::uint8_t* destination, std::size_t count) {
        if (const std::optional<std::span<const std::uint8_t>> held = held_from(at)) {
            const std::size_t got = std::min(count, held->size());
            std::memcpy(destination, held->data(), got);
            return got;
        }
        const std::uint64_t resume = archive_->position();
        archive_->set_position(at, Archive::from_start);
        const std::size_t got = read_archive(destination, count);
        archive_->set_position(resume, Archive::from_start);
        return got;
    }
    // A count of items that each take at least `bytes_each` bytes of what remains.
    std::uint32_t count(std::string_view what, std::size_t bytes_each) {
        const std::uint32_t value = u32();
        if (value > remaining() / bytes_each) [[unlikely]]
            fail_count(what, value);
        return value;
    }
    // An index into a table of `size` entries.
    std::uint32_t index(std::string_view what, std::size_t size) {
        const std::uint32_t value = u32();
        if (value >= size) [[unlikely]]
            fail_index(what, value, size);
        return value;
    }

    [[noreturn]] void fail(const std::string& cause) const {
        throw ErrorWithCStack("Corrupt binary XML " + archive_name_ + ": " + cause);
    }
    // The failures of count() and index(), kept out of their way: they run for
    // every record of a large file.
    [[noreturn]] [[gnu::noinline]] void fail_count(std::string_view what, std::uint32_t value) const {
        fail(std::string(what) + " count " + std::to_string(value) + " exceeds the data");
    }
    [[noreturn]] [[gnu::noinline]] void fail_index(std::string_view what, std::uint32_t value, std::size_t size) const {
        fail(std::string(what) + " index " + std::to_string(value) + " out of range (" + std::to_string(size) +
             " entries)");
    }

private:
    // Large enough that the archive is asked a few hundred times for a large file,
    // small enough to stay in the processor's cache.
    static constexpr std::size_t largest_buffer = std::size_t{128} << 10;

    std::size_t buffered() const { return static_cast<std::size_t>(end_ - next_); }

    // Makes `count` bytes (at most a few) available at the position.
    void need(std::size_t count) {
        if (count > buffered()) [[unlikely]]
            refill(count);
    }

    [[gnu::noinline]] void refill(std::size_t count) {
        // Bytes in memory are all buffered from the start: past them, the data ends.
        if (count > remaining() || archive_ == nullptr) fail("unexpected end of data");
        const std::size_t kept = buffered();
        std::memmove(buffer_.get(), next_, kept);
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_ - kept, unread_));
        const std::size_t got = read_archive(buffer_.get() + kept, wanted);
        // The data ends where the archive stops giving.
        unread_ = got < wanted ? 0 : unread_ - got;
        next_ = buffer_.get();
        end_ = next_ + kept + got;
        if (count > buffered()) fail("unexpected end of data");
    }

    // Reads up to `count` bytes of the archive at its position, which the archive may
    // hand over in several parts; returns the count read.
    std::size_t read_archive(std::uint8_t* destination, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const std::size_t piece = std::min(transfer_piece, count - done);
            const std::uint32_t got = archive_->checked_read(destination + done, static_cast<std::uint32_t>(piece));
            if (got == 0) break;
            done += got;
        }
        return done;
    }

    // Hands `take` the parts of the string at the position, which may lie in several
    // fillings of the buffer, and moves past its zero.
    template <typename Take>
    void take_string(Take take) {
        for (;;) {
            const auto* const zero = static_cast<const std::uint8_t*>(std::memchr(next_, 0, buffered()));
            const std::size_t length = zero ? static_cast<std::size_t>(zero - next_) : buffered();
            take(std::string_view(reinterpret_cast<const char*>(next_), length));
            next_ += length;
            if (zero) {
                ++next_;
                return;
            }
            if (unread_ == 0) fail("a string runs past the end of the data");
            refill(0);
        }
    }

    // Null for bytes in memory.
    Archive* const archive_;
    // Bytes of the archive not yet read into the buffer.
    std::uint64_t unread_;
    // A small file takes a buffer of its own size.
    const std::size_t buffer_size_;
    // Filled by reads before it is looked at, so it is not cleared first. None for
    // bytes in memory.
    const std::unique_ptr<std::uint8_t[]> buffer_;
    // The start of the buffer (of the bytes, for bytes in memory), the next byte to
    // take and the end of what the buffer holds.
    const std::uint8_t* const start_;
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    const std::string& archive_name_;
};

namespace {

// The name table of a binary form being read: its strings are kept together in
// storage of exactly their size (or found where the reader holds them), and a name is
// interned the first time a record uses it as a name. The table counts as a copy of
// its strings wherever they lie, so the bound of a parse does not depend on how a
// binary form was read.
class ReadNameTable {
public:
    // Reads `count` strings at the reader's position. They are found first and kept
    // after, so the table takes room only for names that are there, whatever count a
    // damaged file claims; `making_room` is told the memory the table will take before
    // it takes it. Bytes that the reader holds in memory are not copied: the table
    // points into them.
    ReadNameTable(XmbReader& in, std::uint32_t count, const std::function<void(std::size_t)>& making_room) {
        const std::uint64_t start = in.offset();
        const std::optional<std::span<const std::uint8_t>> held = in.held_from(start);
        if (held && count <= names_in_place) {
            // The lists stand in the table, so nothing is taken before the names are
            // found: one pass over them finds them and their starts.
            use_lists_in_place(count);
            bytes_ = held->data();
            const std::size_t size = find_starts(in, held->size());
            making_room(memory_for(size, count));
            in.skip(size);
            return;
        }
        const std::uint64_t size = in.skip_strings(count);
        making_room(memory_for(static_cast<std::size_t>(size), count));
        std::size_t got = 0;
        if (held) {
            bytes_ = held->data();
            got = std::min<std::size_t>(held->size(), static_cast<std::size_t>(size));
        } else {
            copied_bytes_ = populated_bytes(static_cast<std::size_t>(size));
            bytes_ = copied_bytes_.get();
            got = in.read_at(start, copied_bytes_.get(), size);
        }
        if (count <= names_in_place) {
            use_lists_in_place(count);
        } else {
            sys::reserve_populated(starts_on_heap_, std::size_t{count} + 1);
            sys::reserve_populated(symbols_on_heap_, count);
            starts_on_heap_.resize(std::size_t{count} + 1);
            symbols_on_heap_.resize(count);
            starts_ = starts_on_heap_;
            symbols_ = symbols_on_heap_;
            std::fill(symbols_.begin(), symbols_.end(), -1);
        }
        // The bytes are found again in the copy: a file changed in between must not
        // leave a name without its end.
        find_starts(in, got);
    }
    // The lists may stand inside the table.
    ReadNameTable(const ReadNameTable&) = delete;
    ReadNameTable& operator=(const ReadNameTable&) = delete;

    std::size_t size() const { return symbols_.size(); }
    // The memory a table of `count` names of `bytes` takes.
    static std::size_t memory_for(std::size_t bytes, std::size_t count) {
        return bytes + (count + 1) * sizeof(std::size_t) + count * sizeof(std::int32_t);
    }
    std::string_view text(std::uint32_t position) const {
        return {reinterpret_cast<const char*>(bytes_) + starts_[position],
                starts_[position + 1] - starts_[position] - 1};
    }
    // Interned through `cache` when there is one: the names of many small documents
    // read in one parse repeat, and the cache spares the table's lock for them.
    Symbol symbol(std::uint32_t position, NameCache* cache) {
        std::int32_t& symbol = symbols_[position];
        if (symbol < 0) symbol = (cache ? cache->symbol(text(position)) : Symbol(text(position))).id();
        return Symbol(symbol);
    }

private:
    void use_lists_in_place(std::uint32_t count) {
        starts_ = std::span(starts_in_place_).first(std::size_t{count} + 1);
        symbols_ = std::span(symbols_in_place_).first(count);
        std::fill(symbols_.begin(), symbols_.end(), -1);
    }
    // Fills starts_ with the places of the names in the first `got` bytes of bytes_;
    // returns the bytes the names take, their zeros included.
    std::size_t find_starts(const XmbReader& in, std::size_t got) {
        const std::size_t count = symbols_.size();
        std::size_t position = 0;
        for (std::size_t i = 0; i < count; ++i) {
            starts_[i] = position;
            const void* const zero = std::memchr(bytes_ + position, 0, got - position);
            if (zero == nullptr) in.fail("a string runs past the end of the data");
            position = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes_) + 1;
        }
        starts_[count] = position;
        return position;
    }

    // The names: the reader's own bytes, or a copy of them.
    const std::uint8_t* bytes_ = nullptr;
    std::unique_ptr<std::uint8_t[]> copied_bytes_;
    // Where each name begins in bytes_, and after the last one where it ends; and the
    // symbol of each name, or -1 while it is not interned. The lists of a table of a few
    // names, as small files have, stand in the table rather than on the heap.
    static constexpr std::size_t names_in_place = 32;
    std::array<std::size_t, names_in_place + 1> starts_in_place_;
    std::array<std::int32_t, names_in_place> symbols_in_place_;
    std::vector<std::size_t> starts_on_heap_;
    std::vector<std::int32_t> symbols_on_heap_;
    std::span<std::size_t> starts_;
    std::span<std::int32_t> symbols_;
};

void read_macro(XmbReader& in, XMLMacro& macro) {
    macro.name = in.string();
    const std::uint32_t parameter_count = in.count("macro parameter", 1);
    macro.parameters.reserve(parameter_count);
    for (std::uint32_t i = 0; i < parameter_count; ++i) macro.parameters.push_back(in.string());
    const std::uint32_t order_count = in.count("macro parameter order", 4);
    if (order_count != parameter_count) in.fail("macro " + macro.name + " has a parameter order of another size");
    macro.parameter_order.reserve(order_count);
    for (std::uint32_t i = 0; i < order_count; ++i) {
        macro.parameter_order.push_back(in.index("macro parameter", parameter_count));
    }
    macro.body_text = in.string();
    macro.is_expression = in.u8() != 0;
}

// Reads the node records depth first. The walk keeps its own stack of open
// elements instead of recursing, so the nesting limit does not depend on the
// thread's stack.
class NodeReader {
public:
    // The nodes of a document that an include reads are placed for the parse that
    // `including` belongs to (ParseContext::place_trimmed_included_node: each string and
    // list is read at its size).
    struct IncludedDocument {
        ParseContext& including;
        std::string_view path;
        std::vector<XMLNode*>& macro_definitions;
        // Elements open around the include: the text would nest no deeper than the
        // parser allows from there.
        std::size_t nesting_base;
    };

    NodeReader(XmbReader& in, ReadNameTable& names, XMLNode::SharedFile file,
               std::optional<IncludedDocument> included)
        : in_(in), names_(names), files_(std::move(file)), included_(included) {}

    void read_tree(XMLNode& root) {
        std::vector<OpenElement> open;
        const std::uint32_t root_children = read_record(root);
        place(root, nullptr);
        if (root_children) {
            // Room for the few levels that most trees have, taken once rather than level
            // by level.
            open.reserve(open_levels_reserved);
            open.push_back({&root, root_children});
        }
        while (!open.empty()) {
            if (open.back().children_left == 0) {
                open.pop_back();
                continue;
            }
            --open.back().children_left;
            --pending_children_;
            // The new child lies one level below the innermost open element.
            if (open.size() > max_nesting) in_.fail("nesting deeper than " + std::to_string(max_nesting));
            if (included_ && open.size() + included_->nesting_base >= max_xml_nesting) throw XmbDeeperThanItsPlace();
            XMLNode& child = open.back().element->append_child(std::make_unique<XMLNode>());
            const std::uint32_t children = read_record(child);
            place(child, open.back().element);
            if (children) open.push_back({&child, children});
        }
    }

private:
    void place(XMLNode& node, XMLNode* parent) {
        if (included_)
            ParseContext::place_trimmed_included_node(node, parent, included_->including, included_->path,
                                                      included_->macro_definitions);
    }

    struct OpenElement {
        XMLNode* element;
        std::uint32_t children_left;
    };
    static constexpr std::size_t open_levels_reserved = 16;

    // Reads one record up to its children; returns the number of children that follow.
    std::uint32_t read_record(XMLNode& node) {
        node.set_file(files_.next());
        node.set_kind(in_.u32());
        if (node.kind() == XMLNode::text) {
            node.set_characters(name_text());
        } else if (node.kind() == XMLNode::element) {
            return read_element(node);
        } else if (node.kind() == XMLNode::macro_definition) {
            // The name is not stored: a macro definition is always the element xdefine
            // that the text turned into one, and a path selects it by that name.
            node.set_name(names::xml().xdefine);
            read_macro(in_, node.macro());
        }
        return 0;
    }

    std::uint32_t read_element(XMLNode& node) {
        node.set_name(name_symbol());
        const std::uint32_t parameter_count = in_.count("parameter", 8);
        if (parameter_count <= ParameterList::scanned_at_most) {
            // A few names are checked for a repeat by a scan of the node's own list.
            node.reserve_parameters(parameter_count);
            for (std::uint32_t i = 0; i < parameter_count; ++i) {
                const Symbol name = name_symbol();
                node.parameter_ref(name) = name_text();
            }
            node.trim_parameters();
        } else {
            for (std::uint32_t i = 0; i < parameter_count; ++i) {
                const Symbol name = name_symbol();
                parameters_.set(name, name_text());
            }
            parameters_.move_to(node);
        }
        // Every child still to come, of this element and of the open ones around it,
        // takes at least 4 bytes, and the included-file count follows: a count that
        // cannot fit is refused before room is reserved for it, so nested elements
        // cannot each reserve for the same bytes.
        const std::uint32_t child_count = in_.count("child", 4);
        if ((std::uint64_t{child_count} + pending_children_ + 1) * 4 > in_.remaining()) {
            in_.fail("child count " + std::to_string(child_count) + " exceeds the data");
        }
        pending_children_ += child_count;
        node.reserve_children(child_count);
        return child_count;
    }

    std::uint32_t name_index() { return in_.index("name", names_.size()); }
    std::string name_text() { return std::string(names_.text(name_index())); }
    Symbol name_symbol() { return names_.symbol(name_index(), included_ ? &included_->including.names : nullptr); }

    XmbReader& in_;
    ReadNameTable& names_;
    XMLFileName::Handout files_;
    // The parameters of an element with many of them; one list serves every such element.
    ParameterList parameters_;
    // Children announced by open elements and not read yet.
    std::uint64_t pending_children_ = 0;
    const std::optional<IncludedDocument> included_;
};

// --- Files through the virtual file system -------------------------------------

bool file_exists(std::string_view path) {
    VirtualFileSystem* file_system = VirtualFileSystem::instance();
    return file_system && file_system->exists(path);
}

std::uint64_t file_time(std::string_view path) {
    VirtualFileSystem* file_system = VirtualFileSystem::instance();
    return file_system ? file_system->last_write_time(path) : 0;
}

std::string file_full_path(std::string_view path) { return full_path_if_held(path).value_or(std::string(path)); }

// Whether none of `included_files` that exists was written after `binary_time`. A file
// whose state cannot be told (a link in a loop) counts as newer.
bool included_files_are_older(const std::set<std::string>& included_files, std::uint64_t binary_time) {
    try {
        for (const std::string& included : included_files)
            if (file_exists(included) && file_time(included) > binary_time) return false;
        return true;
    } catch (const DiskError&) {
        return false;
    }
}

}  // namespace

// --- Name table --------------------------------------------------------------

std::uint32_t XmbNameTable::add(std::string_view text) {
    const auto [found, added] = positions_.try_emplace(std::string(text), static_cast<std::uint32_t>(names_.size()));
    if (added) names_.push_back(Entry{std::string(text), -1});
    return found->second;
}

void XmbNameTable::set_ref_bytes(std::uint32_t ref_bytes) {
    if (ref_bytes < 2 || ref_bytes > 4) check_failed(__FILE__, __LINE__, "ref_bytes>=2 && ref_bytes<=4", "");
    ref_bytes_ = ref_bytes;
}

Symbol XmbNameTable::symbol(std::uint32_t position) {
    Entry& entry = names_[position];
    if (entry.symbol < 0) entry.symbol = SymbolTable::instance().intern(entry.text).id();
    return Symbol(entry.symbol);
}

// --- Version -------------------------------------------------------------------

std::int32_t read_xmb_version(Archive& archive) {
    if (archive.size() < 4) return 0;
    archive.set_position(0, Archive::from_start);
    std::uint8_t header[4] = {};
    const std::uint32_t got = archive.checked_read(header, 4);
    archive.set_position(0, Archive::from_start);
    if (got < 4) return 0;
    if (header[0] != 'X' || header[1] != 'M' || header[2] != 'L') return -1;
    return static_cast<std::int8_t>(header[3]);
}

// --- Document ------------------------------------------------------------------

namespace {

template <typename ExceedsRoom>
void lay_out_xmb(const XMLNode& root, std::size_t room, XmbLayout& layout, ExceedsRoom exceeds_room) {
    walk_in_document_order(root, [&](const XMLNode& node) {
        layout.names.collect(node);
        ++layout.node_count;
        if (layout.names.memory() > room) exceeds_room();
    });
    if (layout.memory() > room) exceeds_room();
}

void write_laid_out_xmb(const XMLNode& root, const std::set<std::string>& included_files, XmbLayout& layout,
                        Archive& archive) {
    XmbWriter out(archive, layout.expected_size());
    out.u8('X');
    out.u8('M');
    out.u8('L');
    out.u8(static_cast<std::uint8_t>(xmb_version));
    out.count(layout.names.texts().size());
    for (const std::string_view text : layout.names.texts()) out.string(text);
    walk_in_document_order(root, [&](const XMLNode& node) { write_record(node, layout.names, out); });
    out.count(included_files.size());
    for (const std::string& path : included_files) out.string(path);
    out.flush();
}

}  // namespace

void XMLDocument::write_xmb(Archive& archive) const { write_xmb_within(archive, SIZE_MAX, 0); }

void XMLDocument::write_xmb_within(Archive& archive, std::size_t room, std::size_t limit_mib) const {
    XmbLayout layout;
    lay_out_xmb(root_, room, layout, [&] { throw_xmb_exceeds(limit_mib); });
    write_laid_out_xmb(root_, included_files_, layout, archive);
}

void XMLDocument::throw_xmb_exceeds(std::size_t limit_mib) const {
    // The tables that the walk fills take room of their own beside the tree: past
    // what is left of the parse's bound, the binary form is not built.
    throw XMLBoundExceeded("XML expansion exceeds " + std::to_string(limit_mib) + " MiB: " + path_);
}

bool XMLDocument::read_xmb(Archive& archive) {
    XmbReader in(archive, archive.name());
    return read_xmb_from(in);
}

bool XMLDocument::read_xmb_in_memory(std::span<const std::uint8_t> bytes, const std::string& name) {
    XmbReader in(bytes, name);
    return read_xmb_from(in);
}

bool XMLDocument::read_xmb_from(XmbReader& in) {
    const std::size_t held_before = held_for_includes();
    try {
        in.skip(4);
        // An included document's name table is held while the records are read.
        std::size_t names_held = 0;
        ReadNameTable names(in, in.count("name", 1), [&](std::size_t bytes) {
            if (including_context_ == nullptr) return;
            including_context_->hold(bytes, path_);
            names_held = bytes;
        });

        std::optional<NodeReader::IncludedDocument> included;
        if (including_context_ != nullptr)
            included.emplace(NodeReader::IncludedDocument{*including_context_, path_, macro_definitions_,
                                                            static_cast<std::size_t>(nesting_base_)});
        NodeReader(in, names, XMLFileName(path_), included).read_tree(root_);
        if (including_context_ != nullptr) including_context_->release(names_held);

        const std::uint32_t included_count = in.count("included file", 1);
        for (std::uint32_t i = 0; i < included_count; ++i) add_included_file(in.string());
        return true;
    } catch (const XMLBoundExceeded&) {
        throw;
    } catch (const XmbDeeperThanItsPlace&) {
        drop_tree(held_before);
        included_files_.clear();
        throw;
    } catch (const std::runtime_error&) {
        if (xml_raise_parse_errors) throw;
        drop_tree(held_before);
        included_files_.clear();
        return false;
    }
}

namespace {

std::string binary_form_name_of_full_path(std::string name) {
    name.erase(name.size() - std::min<std::size_t>(4, name.size()));
    return name + ".xmb";
}

}  // namespace

std::string XMLDocument::binary_form_name(std::string_view path) {
    return binary_form_name_of_full_path(file_full_path(path));
}

const std::string& XMLDocument::source_full_path() const {
    if (!source_full_path_) source_full_path_ = file_full_path(path_);
    return *source_full_path_;
}

std::size_t XMLDocument::held_for_includes() const {
    return including_context_ != nullptr ? including_context_->budget.held_for_includes : 0;
}

void XMLDocument::drop_tree(std::size_t held_before) {
    if (including_context_ != nullptr) {
        including_context_->budget.held_for_includes = held_before;
        macro_definitions_.clear();
    }
    root_ = XMLNode();
}

XMLDocument::BinaryFormResult XMLDocument::try_binary_form() { return try_binary_form(nullptr); }

Archive XMLDocument::open_binary_form(const std::string& binary_name) {
    // A name that cannot be opened (a folder, a file the user may not read, a link that
    // leads nowhere or in a loop) gives way to the text, as a missing one does. So does
    // anything but a regular file: a named pipe would keep the reader waiting for a
    // writer, and a device holds no binary form. The open itself does not wait.
    try {
        Archive archive = open_file(binary_name, "r");
        if (archive.has_store() && archive.holds_a_whole_file()) return archive;
    } catch (const DiskError&) {
    }
    return Archive();
}

XMLDocument::BinaryFormResult XMLDocument::try_binary_form(std::optional<KeptReading>* kept, bool text_missing) {
    const std::string binary_name = binary_form_name_of_full_path(source_full_path());
    std::uint64_t binary_time = 0;
    try {
        if (!file_exists(binary_name)) return BinaryFormResult::not_used;
        const bool text_exists = !text_missing && file_exists(path_);
        // Equal times favour the binary form.
        binary_time = file_time(binary_name);
        if (text_exists && file_time(path_) > binary_time) return BinaryFormResult::not_used;
        binary_form_without_text_ = !text_exists;
    } catch (const DiskError&) {
        // A name whose state cannot be told (a link in a loop) gives way to the text.
        return BinaryFormResult::not_used;
    }

    Archive file_archive = open_binary_form(binary_name);
    if (!file_archive.has_store()) return BinaryFormResult::not_used;
    if (read_xmb_version(file_archive) != xmb_version) return BinaryFormResult::not_used;
    if (kept != nullptr && worth_keeping(file_archive.size()))
        kept->emplace(KeptReading{true, binary_form_without_text_, file_archive.name(), read_whole(file_archive)});
    Archive archive = kept != nullptr && kept->has_value() ? archive_over(**kept) : file_archive;
    const std::size_t held_before = held_for_includes();
    try {
        if (!read_xmb(archive)) return BinaryFormResult::failed;
    } catch (const XmbDeeperThanItsPlace&) {
        return BinaryFormResult::not_used;
    }

    if (xml_check_included_files && !included_files_are_older(included_files_, binary_time)) {
        drop_tree(held_before);
        included_files_.clear();
        return BinaryFormResult::not_used;
    }
    // Counted once it is taken: a stale binary form leaves the reading of the text
    // as the file's first.
    charge_included_read(archive.size());
    IncludedReadings& read = readings();
    read.note_identity(binary_name, file_archive.file_identity());
    read.note_binary_form_identity(directory_ + file_name_, file_archive.file_identity());
    if (including_context_ != nullptr) read.note_binary_form(binary_name);
    return BinaryFormResult::read;
}

bool XMLDocument::binary_form_is_current(const std::set<std::string>& included_files) const {
    const std::string binary_name = binary_form_name_of_full_path(source_full_path());
    try {
        if (!file_exists(binary_name)) return false;
        const std::uint64_t binary_time = file_time(binary_name);
        if (file_time(path_) > binary_time || !included_files_are_older(included_files, binary_time)) return false;
    } catch (const DiskError&) {
        return false;
    }
    Archive archive = open_binary_form(binary_name);
    return archive.has_store() && read_xmb_version(archive) == xmb_version;
}

std::optional<std::string> XMLDocument::input_at(const sys::FileIdentity& landing) const {
    // Within a parse, each file is looked up once, however many binary forms it
    // writes, and not at all where the parse opened or wrote it.
    IncludedReadings& read = readings();
    const auto is_landing = [&](const std::string& input) { return read.identity_of(input) == landing; };
    if (is_landing(path_)) return "the source " + path_;
    for (const std::string& included : included_files_) {
        if (is_landing(included)) return "the included file " + included;
        // Read in place of the text where it is current; written over, it would give
        // every later reader of the included file this tree.
        if (read.binary_form_identity_of(included) == landing)
            return "the binary form " + binary_form_name(included) + " of the included file " + included;
    }
    // A file that an include reads: the files still being read around it, and every
    // other file that the parse has read.
    for (const std::string& open : *include_chain_)
        if (is_landing(open)) return open + ", which is being read";
    if (including_context_ != nullptr) {
        if (std::optional<std::string> file = read.file_read_as(landing)) return *file + ", which was read";
    }
    return std::nullopt;
}

namespace {

// The refusal of a binary form that would land on a file the parse read.
class LandsOnAnInput : public ErrorWithCStack {
public:
    using ErrorWithCStack::ErrorWithCStack;
};

}  // namespace

void XMLDocument::write_binary_form(UnopenableBinaryForm unopenable) const {
    // A by-product (the binary form of a file that an include reads) that cannot be
    // written for any reason is left unwritten, and the file it would replace as it was.
    const bool by_product = unopenable == UnopenableBinaryForm::skip;
    const std::string binary_name = binary_form_name_of_full_path(source_full_path());
    // A source named like its own binary form (x.xmb) would be truncated by the open.
    if (canonical_path(binary_name, false, false) == canonical_path(source_full_path(), false, false)) return;

    // Building the binary form counts towards the bound of the parse: beside what the
    // parse of an included file holds now, or what a top-level parse held at its end.
    // Its tables are built before its file is made or opened, so that one past the bound
    // leaves the old file as it was, also where it would be written in place.
    const XMLExpansionLimits& limits =
        including_context_ != nullptr ? including_context_->budget.limits : expansion_limits_;
    const std::size_t limit = limits.include_mib * bytes_per_mib;
    const std::size_t room = including_context_ != nullptr ? including_context_->room_left()
                                                            : (held_after_parse_ < limit ? limit - held_after_parse_ : 0);
    XmbLayout layout;
    try {
        lay_out_xmb(root_, room, layout, [&] { throw_xmb_exceeds(limits.include_mib); });
    } catch (const XMLBoundExceeded&) {
        if (by_product) return;
        throw;
    }

    // Nor is a binary form written over any other file that the parse reads (a link or
    // a mount at its name that leads to one): the file would be lost. The output's own
    // look at its destination tells what it would land on, before anything is made. A
    // by-product is not written through a link at its name at all: the link may lead to
    // a file that the parse reads only later. Nor into a named pipe or a device, which
    // would keep the parse waiting for a reader.
    const auto refuse_inputs = [&](const sys::OutputLanding& landing) {
        if (by_product && landing.through_a_link)
            throw LandsOnAnInput("Cannot write " + binary_name + ": it is a link");
        if (by_product && landing.stream)
            throw LandsOnAnInput("Cannot write " + binary_name + ": it is no regular file");
        // A file not made yet is none of the files read.
        if (!landing.exists) return;
        if (const std::optional<std::string> input = input_at(landing.file))
            throw LandsOnAnInput("Cannot write " + binary_name + ": it is " + *input);
    };

    // Written whole or not at all: a partial binary form newer than its text would be
    // chosen by every later read and fail there.
    try {
        const std::unique_ptr<OutputFile> output = create_output_file(binary_name, OutputSync::none, refuse_inputs);
        if (!output) return;
        write_laid_out_xmb(root_, included_files_, layout, output->archive());
        const std::optional<sys::FileIdentity> written = output->archive().file_identity();
        output->commit();
        IncludedReadings& read = readings();
        read.note_identity(binary_name, written);
        read.note_binary_form_identity(directory_ + file_name_, written);
    } catch (const LandsOnAnInput&) {
        if (by_product) return;
        throw;
    } catch (const DiskError&) {
        // A full disk, a name the user may not write: the output removed what it made.
        if (by_product) return;
        throw;
    }
}

}  // namespace ost
