#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrelx/platform/async_block_reader.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/locks.h"

namespace ost {

// A read-only store for streaming a file. It keeps a small ring of fixed-size blocks:
// a read copies from the ring, loading missing blocks synchronously, and then starts
// a background read of the blocks that follow, so a reader moving forward finds its
// next blocks already loaded. At most one background read is in flight.
//
// Block `first_cached + i` of the cached run lies in ring slot
// `(ring_start + i) % slot_count`; the background read always fills the slots
// directly after the run and joins it when it is collected.
//
// Reads stop at the end of the file: a read that crosses it returns the bytes that
// exist, one at or beyond it returns 0. Every operation takes the store's lock, so one
// store may be read from several threads.
class CachedFileDataStore : public FileDataStoreBase {
public:
    // Opens the file at `utf8_path` with a cache of `cache_kb` KB in blocks of
    // `block_kb` KB. The ring holds cache_kb / block_kb blocks (at least one), never
    // more than the file has. Raises DiskError "Cannot open cache <path>" or "Cannot
    // get file size on cache <path>".
    CachedFileDataStore(std::string_view utf8_path, std::uint32_t cache_kb, std::uint32_t block_kb);
    // The same over a reader someone else opened for `utf8_path` (tests script one);
    // a null reader raises "Cannot open cache <path>" with the last error.
    CachedFileDataStore(std::string_view utf8_path, std::unique_ptr<sys::AsyncBlockReader> reader,
                        std::uint32_t cache_kb, std::uint32_t block_kb);
    // Cancels or waits for a read in flight; never raises.
    ~CachedFileDataStore() override;

    // Stores nothing and returns 0.
    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override;
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override;

    bool is_open() const override;
    std::uint64_t size() const override;

    // Where the ring stands, for inspection.
    struct RingState {
        std::uint32_t slot_count;
        std::uint32_t ring_start;
        std::uint32_t first_cached;
        std::uint32_t cached_count;
        bool read_pending;
        std::uint32_t pending_block;
        std::uint32_t pending_slot;
        std::uint32_t pending_count;
    };
    RingState ring_state() const;

private:
    struct FreeDeleter {
        void operator()(std::byte* memory) const noexcept;
    };

    bool is_cached(std::uint32_t block) const;
    // The ring slot of `block`, which is at or after the first cached block.
    std::uint32_t block_offset(std::uint32_t block) const;
    // The ring address of the byte at `offset`, whose block is cached.
    std::byte* cache_pointer(std::uint64_t offset) const;
    // Makes sure `block` is loaded; `count` blocks from it are about to be read.
    void ensure_cached(std::uint32_t block, std::uint32_t count);
    // Loads `block` and up to `count` - 1 blocks after it synchronously.
    void refill(std::uint32_t block, std::uint32_t count);
    void start_read(std::uint32_t block, std::uint32_t slot, std::uint32_t count);
    void complete_read();
    void poll_read();
    // Starts a background read of up to `count` blocks after the cached run.
    void read_ahead(std::uint32_t count);
    // Copies `count` bytes at `offset` (all in one cached block) to `destination`.
    void copy_out(std::uint64_t offset, std::byte* destination, std::uint32_t count) const;

    std::string path_;
    std::uint64_t file_size_ = 0;
    std::uint32_t block_size_ = 0;
    std::uint32_t slot_count_ = 0;
    std::unique_ptr<std::byte, FreeDeleter> ring_;
    std::uint32_t ring_start_ = 0;
    std::uint32_t first_cached_ = 0;
    std::uint32_t cached_count_ = 0;
    bool read_pending_ = false;
    std::uint32_t pending_block_ = 0;
    std::uint32_t pending_slot_ = 0;
    std::uint32_t pending_count_ = 0;
    // Declared after the ring so it goes first: no read may land in a freed ring.
    std::unique_ptr<sys::AsyncBlockReader> reader_;
    mutable CriticalSection lock_;
};

}  // namespace ost
