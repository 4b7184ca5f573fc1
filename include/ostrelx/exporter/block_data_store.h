#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrelx/utility/archive.h"

// Bytes that the store owns, in blocks of one size; writing past the end adds blocks
// (a gap reads as zeros). Output that writes itself a few bytes at a time is gathered
// here before it goes to its file. One growing buffer would copy a large model file
// every time it doubled and fill each new part with zeros before writing over it;
// blocks stay where they are. The bytes go out in order, from the first, so that the
// file may also be a stream that cannot go back.
class BlockDataStore : public ost::DataStore {
public:
    // Small enough to be taken from memory the process has freed already, which a
    // block of many megabytes would not be: that is mapped afresh and faults page by page.
    static constexpr std::size_t default_block_size = std::size_t{1} << 20;

    // `block_size` is a power of two: the list writes values of a few bytes, and each
    // write finds its block with a shift instead of a division.
    explicit BlockDataStore(std::size_t block_size = default_block_size);

    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override;
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override;

    // The highest offset + count written.
    std::uint64_t size() const { return size_; }
    // Writes every byte at `file`'s position, one block per write.
    void write_to(ost::Archive& file) const;

private:
    // Copies `count` bytes from `source` (zeros when null) to `offset`, adding blocks.
    void put(std::uint64_t offset, const std::uint8_t* source, std::size_t count);
    // Calls visit(stored, done, piece) for each run of the `count` bytes from `offset`
    // that lies in one block: `stored` is where byte offset + done is kept, and the
    // run is `piece` bytes long. The blocks are there already.
    template <typename Visit>
    void for_each_piece(std::uint64_t offset, std::size_t count, Visit visit);

    std::size_t block_size_;
    unsigned block_shift_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint64_t size_ = 0;
};
