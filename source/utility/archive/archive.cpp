#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"

namespace ost {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// Strings and lines are read from the store in pieces of this size.
constexpr std::uint64_t text_chunk = 512;

[[noreturn]] void throw_past_end(std::string_view operation, std::string_view action, const std::string& name) {
    throw std::range_error(std::string(operation) + " Attempt to " + std::string(action) + " past end of archive '" +
                           name + "'");
}

// Where a view's byte 0 lies in the store. A bounded parent only holds bounded
// views that lie inside it; the test is written so that no sum can wrap around.
std::uint64_t view_base(std::uint64_t parent_base, std::uint64_t parent_size, bool parent_growable,
                        const std::string& name, std::uint64_t offset, std::uint64_t size, bool growable) {
    const bool inside = offset <= parent_size && size <= parent_size - offset;
    if ((!parent_growable && (growable || !inside)) || offset > max_u64 - parent_base)
        throw std::range_error("Attempt to grow archive " + name + " beyond limits");
    return parent_base + offset;
}

}  // namespace

Archive::Archive() = default;

std::optional<sys::FileIdentity> Archive::file_identity() const {
    return store_ ? store_->file_identity() : std::nullopt;
}

bool Archive::holds_a_whole_file() const { return store_ && store_->holds_a_whole_file(); }

Archive::Archive(std::string name, std::unique_ptr<DataStore> store, std::uint64_t base, std::uint64_t size,
                 bool growable)
    : name_(std::move(name)), store_(store.get()), base_(base), size_(size), growable_(growable) {
    // The counted pointer owns the store now (it took its slot without throwing).
    static_cast<void>(store.release());
}

Archive::Archive(const Archive& parent, std::uint64_t offset, std::uint64_t size, bool growable)
    : name_(parent.name_),
      store_(parent.store_),
      base_(view_base(parent.base_, parent.size_, parent.growable_, parent.name_, offset, size, growable)),
      size_(size),
      growable_(growable) {}

bool Archive::fits(std::uint64_t count) const {
    if (!growable_) return position_ <= size_ && count <= size_ - position_;
    return position_ <= max_u64 - base_ && count <= max_u64 - base_ - position_;
}

void Archive::advance_clamped(std::uint64_t count) {
    position_ = count > max_u64 - position_ ? max_u64 : position_ + count;
    if (position_ > size_) position_ = size_;
}

void Archive::set_position(std::uint64_t offset, int mode) {
    std::uint64_t target = 0;
    bool representable = true;
    switch (mode) {
        case from_start: target = offset; break;
        case from_current:
            representable = offset <= max_u64 - position_;
            target = position_ + offset;
            break;
        case from_end:
            representable = offset <= size_;
            target = size_ - offset;
            break;
        default: break;
    }
    if (!representable || (!growable_ && target > size_)) throw_past_end("Archive::set_position()", "seek", name_);
    position_ = target;
    if (position_ > size_) size_ = position_;
}

std::uint32_t Archive::checked_write(const void* source, std::uint32_t count) {
    if (!fits(count)) throw_past_end("Archive::checked_write()", "write", name_);
    // Dropping the bytes would report a failed write as done.
    if (!store_) throw ErrorWithCStack("Archive::checked_write() Archive '" + name_ + "' has no data store");
    const std::uint32_t written = store_->write(base_ + position_, source, count);
    position_ += written;
    if (position_ > size_) size_ = position_;
    return written;
}

std::uint32_t Archive::checked_read(void* destination, std::uint32_t count) {
    if (!fits(count)) throw_past_end("Archive::checked_read()", "read", name_);
    if (!store_) return 0;
    const std::uint32_t got = store_->read(base_ + position_, destination, count);
    position_ += got;
    return got;
}

void Archive::read_string(std::string& text) {
    text.clear();
    if (!store_) return;
    // A growable archive reads on until the store runs out; a bounded one ends the
    // string at its own end, so a view never takes in the bytes that follow it.
    std::size_t length = 0;
    for (;;) {
        std::uint64_t chunk = text_chunk;
        if (!growable_) chunk = std::min(chunk, position_ + length < size_ ? size_ - position_ - length : 0);
        if (chunk == 0) break;
        text.resize(length + chunk);  // whatever the store does not deliver stays zero
        store_->read(base_ + position_ + length, text.data() + length, static_cast<std::uint32_t>(chunk));
        const std::size_t zero = text.find('\0', length);
        if (zero != std::string::npos) {
            length = zero;
            break;
        }
        length += chunk;
    }
    text.resize(length);
    advance_clamped(std::uint64_t{length} + 1);
}

void Archive::write_string(std::string_view text) {
    const std::uint64_t total = std::uint64_t{text.size()} + 1;
    // Check the whole string with its zero first, so that a string that does not
    // fit leaves nothing half written.
    if (total > std::numeric_limits<std::uint32_t>::max() || !fits(total))
        throw_past_end("Archive::checked_write()", "write", name_);
    checked_write(text.data(), static_cast<std::uint32_t>(text.size()));
    const char zero = '\0';
    checked_write(&zero, 1);
}

void Archive::read_line(std::string& text) {
    text.clear();
    if (!store_) return;
    const std::uint64_t remaining = position_ < size_ ? size_ - position_ : 0;
    static constexpr std::string_view terminators("\n\0", 2);
    std::size_t length = 0;
    bool ended_by_line_feed = false;
    while (length < remaining) {
        const std::uint64_t chunk = std::min(text_chunk, remaining - length);
        text.resize(length + chunk);  // whatever the store does not deliver stays zero
        store_->read(base_ + position_ + length, text.data() + length, static_cast<std::uint32_t>(chunk));
        const std::size_t end = text.find_first_of(terminators, length);
        if (end != std::string::npos) {
            ended_by_line_feed = text[end] == '\n';
            length = end;
            break;
        }
        length += chunk;
    }
    text.resize(length);
    // Reading goes on after the terminator: a zero byte ends a line just as a line
    // feed does and is not part of it.
    advance_clamped(std::uint64_t{length} + 1);
    if (ended_by_line_feed && !text.empty() && text.back() == '\r') text.pop_back();
}

}  // namespace ost
