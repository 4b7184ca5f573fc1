/*
 * Holds a growing byte array in separately allocated blocks of one power-of-two size, addressed by
 * shifting and masking offsets. write extends the size and zero-fills any gap below the new data.
 * read copies out only what lies below the size, and write_to sends the blocks up to the size to
 * an archive.
 */
#include "ostrelx/exporter/block_data_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

// Example: a block size of 4096 gives a shift of 12; a size that is not a power of two throws.
BlockDataStore::BlockDataStore(std::size_t block_size)
    : block_size_(block_size), block_shift_(static_cast<unsigned>(std::countr_zero(block_size))) {
    // Each block reaches the file in one write, whose count is 32 bits.
    if (!std::has_single_bit(block_size_) || block_size_ > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("A block store's blocks hold a power of two bytes, up to 2 GiB");
}

std::uint32_t BlockDataStore::write(std::uint64_t offset, const void* source, std::uint32_t count) {
    // An empty write changes nothing, even past the end.
    if (count == 0) return 0;
    if (offset > std::numeric_limits<std::size_t>::max() - count)
        throw std::length_error("A block store cannot hold " + std::to_string(offset) + " + " +
                                std::to_string(count) + " bytes");
    // Bytes below the size are all written or zero already; a gap above it is not.
    if (offset > size_) put(size_, nullptr, static_cast<std::size_t>(offset - size_));
    put(offset, static_cast<const std::uint8_t*>(source), count);
    size_ = std::max(size_, offset + count);
    return count;
}

std::uint32_t BlockDataStore::read(std::uint64_t offset, void* destination, std::uint32_t count) {
    // Reads stop at the size: asking for 10 bytes at 95 of 100 returns 5, and at or past 100
    // returns 0.
    if (offset >= size_) return 0;
    const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    auto* out = static_cast<std::uint8_t*>(destination);
    for_each_piece(offset, available, [&](const std::uint8_t* stored, std::size_t done, std::size_t piece) {
        std::memcpy(out + done, stored, piece);
    });
    return static_cast<std::uint32_t>(available);
}

void BlockDataStore::write_to(ost::Archive& file) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const std::uint64_t start = std::uint64_t{b} * block_size_;
        if (start >= size_) break;
        // Only the last block can be partial; its bytes past the size are not written.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size_, size_ - start));
        file.checked_write(blocks_[b].get(), count);
    }
}

void BlockDataStore::put(std::uint64_t offset, const std::uint8_t* source, std::size_t count) {
    // Example: with 4096-byte blocks, 200 bytes at offset 4000 end in block 1, so two blocks must
    // exist.
    const auto last_block = static_cast<std::size_t>((offset + count - 1) >> block_shift_);
    // Left unfilled: every byte of a block is written, or zeroed as a gap, before it is read.
    while (blocks_.size() <= last_block) blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(block_size_));
    for_each_piece(offset, count, [&](std::uint8_t* stored, std::size_t done, std::size_t piece) {
        if (source)
            std::memcpy(stored, source + done, piece);
        else
            std::memset(stored, 0, piece);
    });
}

template <typename Visit>
void BlockDataStore::for_each_piece(std::uint64_t offset, std::size_t count, Visit visit) {
    for (std::size_t done = 0; done < count;) {
        const std::uint64_t at = offset + done;
        // The mask gives the offset within a block because the size is a power of two. Each piece
        // stops at a block edge: the example above yields 96 bytes, then 104.
        const auto within = static_cast<std::size_t>(at & (block_size_ - 1));
        const std::size_t piece = std::min(count - done, block_size_ - within);
        visit(blocks_[static_cast<std::size_t>(at >> block_shift_)].get() + within, done, piece);
        done += piece;
    }
}
