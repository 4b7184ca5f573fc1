#include "ostrelx/utility/cached_file_data_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/strings.h"

namespace ost {
namespace {

// The ring is aligned for whole-sector transfers, as unbuffered reads demand.
constexpr std::size_t ring_alignment = 4096;

std::uint32_t checked_block_size(std::uint32_t block_kb, const std::string& path) {
    if (block_kb == 0 || block_kb > std::numeric_limits<std::uint32_t>::max() / 1024)
        throw std::invalid_argument("Cannot use a block size of " + std::to_string(block_kb) + " KB for cache " + path);
    return block_kb * 1024;
}

}  // namespace

void CachedFileDataStore::FreeDeleter::operator()(std::byte* memory) const noexcept { std::free(memory); }

CachedFileDataStore::CachedFileDataStore(std::string_view utf8_path, std::uint32_t cache_kb, std::uint32_t block_kb)
    : CachedFileDataStore(utf8_path, sys::open_async_block_reader(std::string(utf8_path)), cache_kb, block_kb) {}

CachedFileDataStore::CachedFileDataStore(std::string_view utf8_path, std::unique_ptr<sys::AsyncBlockReader> reader,
                                         std::uint32_t cache_kb, std::uint32_t block_kb)
    : path_(utf8_path) {
    ScopedLock hold(lock_);
    // The name goes to the system as the UTF-8 bytes it is, but it must be UTF-8:
    // this raises for a name that is not.
    static_cast<void>(utf8_to_wide(path_));
    block_size_ = checked_block_size(block_kb, path_);
    // A cache smaller than one block still holds one: no slot count of zero for a
    // file that has bytes.
    slot_count_ = std::max<std::uint32_t>(1, cache_kb / block_kb);

    if (!reader) OST_THROW_DISK_ERROR("Cannot open cache " + path_);
    const std::optional<std::uint64_t> file_size = reader->file_size();
    if (!file_size) OST_THROW_DISK_ERROR("Cannot get file size on cache " + path_);
    file_size_ = *file_size;

    // An empty file gets no slots; reads never reach the ring then.
    const std::uint64_t file_blocks = file_size_ / block_size_ + (file_size_ % block_size_ != 0 ? 1 : 0);
    slot_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(slot_count_, file_blocks));
    if (slot_count_ > 0) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, ring_alignment, std::size_t{slot_count_} * block_size_) != 0)
            throw std::bad_alloc();
        ring_.reset(static_cast<std::byte*>(memory));
    }
    reader_ = std::move(reader);
}

CachedFileDataStore::~CachedFileDataStore() {
    ScopedLock hold(lock_);
    // Collecting the read could raise; cancelling it cannot, and afterwards nothing
    // writes into the ring any more.
    if (reader_ && read_pending_) reader_->cancel();
    read_pending_ = false;
    reader_.reset();
    ring_.reset();
}

std::uint32_t CachedFileDataStore::write(std::uint64_t, const void*, std::uint32_t) { return 0; }

std::uint32_t CachedFileDataStore::read(std::uint64_t offset, void* destination, std::uint32_t count) {
    ScopedLock hold(lock_);
    // Only the bytes the file holds are handed out: past its end the ring holds
    // whatever an earlier block left there.
    if (!reader_ || count == 0 || offset >= file_size_) return 0;
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, file_size_ - offset));
    poll_read();

    auto* const out = static_cast<std::byte*>(destination);
    const auto first = static_cast<std::uint32_t>(offset / block_size_);
    const auto last = static_cast<std::uint32_t>((offset + count - 1) / block_size_);
    const std::uint32_t spanned = last - first + 1;

    ensure_cached(first, spanned);
    const auto head = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, block_size_ - offset % block_size_));
    copy_out(offset, out, head);
    std::uint32_t done = head;
    for (std::uint32_t block = first + 1; block < last; ++block) {
        ensure_cached(block, last - block + 1);
        copy_out(offset + done, out + done, block_size_);
        done += block_size_;
    }
    if (last != first) {
        ensure_cached(last, 1);
        copy_out(offset + done, out + done, count - done);
    }

    // Keep the block before the last one (a reader stepping back a little finds it)
    // and drop everything before it, to make room for reading ahead.
    const std::uint32_t distance = last - first_cached_;
    if (distance > 1) {
        ring_start_ = (ring_start_ + distance - 1) % slot_count_;
        first_cached_ += distance - 1;
        cached_count_ -= distance - 1;
    }
    read_ahead(spanned);
    return count;
}

bool CachedFileDataStore::is_open() const {
    ScopedLock hold(lock_);
    return reader_ != nullptr;
}

std::uint64_t CachedFileDataStore::size() const {
    ScopedLock hold(lock_);
    return file_size_;
}

CachedFileDataStore::RingState CachedFileDataStore::ring_state() const {
    ScopedLock hold(lock_);
    return {slot_count_,  ring_start_,   first_cached_, cached_count_,
            read_pending_, pending_block_, pending_slot_, pending_count_};
}

bool CachedFileDataStore::is_cached(std::uint32_t block) const {
    return block >= first_cached_ && block - first_cached_ < cached_count_;
}

std::uint32_t CachedFileDataStore::block_offset(std::uint32_t block) const {
    ScopedLock hold(lock_);
    return static_cast<std::uint32_t>((std::uint64_t{ring_start_} + (block - first_cached_)) % slot_count_);
}

std::byte* CachedFileDataStore::cache_pointer(std::uint64_t offset) const {
    ScopedLock hold(lock_);
    const auto block = static_cast<std::uint32_t>(offset / block_size_);
    return ring_.get() + std::size_t{block_offset(block)} * block_size_ + offset % block_size_;
}

void CachedFileDataStore::copy_out(std::uint64_t offset, std::byte* destination, std::uint32_t count) const {
    std::memcpy(destination, cache_pointer(offset), count);
}

void CachedFileDataStore::ensure_cached(std::uint32_t block, std::uint32_t count) {
    ScopedLock hold(lock_);
    if (!is_cached(block)) refill(block, count);
}

void CachedFileDataStore::refill(std::uint32_t block, std::uint32_t count) {
    ScopedLock hold(lock_);
    complete_read();
    if (is_cached(block)) return;

    if (block > 0 && is_cached(block - 1) && count < slot_count_) {
        ring_start_ = block_offset(block - 1);
        first_cached_ = block - 1;
        cached_count_ = 1;
    } else {
        ring_start_ = 0;
        first_cached_ = block;
        cached_count_ = 0;
    }
    const std::uint32_t slot = block_offset(block);
    const std::uint32_t free_run = ring_start_ <= slot ? slot_count_ - slot : ring_start_ - slot;
    start_read(block, slot, std::min(count, free_run));
    complete_read();
}

void CachedFileDataStore::start_read(std::uint32_t block, std::uint32_t slot, std::uint32_t count) {
    ScopedLock hold(lock_);
    pending_block_ = block;
    pending_slot_ = slot;
    pending_count_ = count;
    read_pending_ = true;
    const std::span<std::byte> destination(ring_.get() + std::size_t{slot} * block_size_,
                                           std::size_t{count} * block_size_);
    if (!reader_->start(std::uint64_t{block} * block_size_, destination)) {
        read_pending_ = false;
        OST_THROW_DISK_ERROR("Cannot start io request");
    }
    if (!reader_->is_pending()) complete_read();
}

void CachedFileDataStore::complete_read() {
    ScopedLock hold(lock_);
    if (!read_pending_) return;
    const std::optional<std::size_t> bytes = reader_->wait();
    read_pending_ = false;
    if (!bytes) OST_THROW_DISK_ERROR("Cannot complete pending io request");
    // What the file no longer holds (it shrank since it was opened) reads as zeros,
    // not as the bytes of an earlier block.
    const std::size_t asked = std::size_t{pending_count_} * block_size_;
    if (*bytes < asked) std::memset(ring_.get() + std::size_t{pending_slot_} * block_size_ + *bytes, 0, asked - *bytes);
    cached_count_ += pending_count_;
}

void CachedFileDataStore::poll_read() {
    ScopedLock hold(lock_);
    if (read_pending_ && !reader_->is_pending()) complete_read();
}

void CachedFileDataStore::read_ahead(std::uint32_t count) {
    ScopedLock hold(lock_);
    poll_read();
    if (read_pending_) return;
    std::uint32_t blocks = std::min(count, slot_count_ - cached_count_);
    if (blocks == 0) return;
    const std::uint32_t slot = (ring_start_ + cached_count_) % slot_count_;
    blocks = std::min(blocks, slot_count_ - slot);  // one request never wraps the ring
    const std::uint32_t next = first_cached_ + cached_count_;
    if (std::uint64_t{next} * block_size_ < file_size_) start_read(next, slot, blocks);
}

}  // namespace ost
