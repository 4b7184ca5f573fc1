/*
 * Implements four data stores behind one read/write interface: a read-only view over memory the
 * caller owns, a write-only store that records only the size reached, a growable in-memory byte
 * buffer, and a store over a system file. The two memory-backed reads share one helper that clips
 * at the end of the bytes, so they return short counts instead of failing. The file store raises a
 * disk error on any failed open, out-of-range position, read or write.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/strings.h"

namespace ost {

// Only the pointer is kept, so the memory must outlive the store.
ConstMemoryDataStore::ConstMemoryDataStore(const void* data, std::uint32_t size)
    : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}

std::uint32_t ConstMemoryDataStore::write(std::uint64_t, const void*, std::uint32_t) {
    // Every write raises, whatever its arguments.
    throw ErrorWithCStack("Cant write to const memmory data store");
}

namespace {

// Copies up to `count` bytes of `bytes` from `offset` on; returns the count copied.
std::uint32_t copy_out(std::span<const std::uint8_t> bytes, std::uint64_t offset, void* destination,
                       std::uint32_t count) {
    // At or past the end nothing is copied, so a read there returns 0 instead of raising.
    if (offset >= bytes.size()) return 0;
    // For example, with 10 bytes, offset 8 and count 5, only 2 bytes are copied.
    const auto copied = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, bytes.size() - offset));
    std::memcpy(destination, bytes.data() + offset, copied);
    return copied;
}

}  // namespace

std::uint32_t ConstMemoryDataStore::read(std::uint64_t offset, void* destination, std::uint32_t count) {
    return copy_out({data_, size_}, offset, destination, count);
}

std::uint32_t NullDataStore::write(std::uint64_t offset, const void*, std::uint32_t count) {
    // The end saturates at the largest 64-bit value instead of wrapping, so an overflowing write
    // never makes size_ shrink; for example, offset max-2 with count 5 gives max.
    const std::uint64_t end =
        count > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                    : offset + count;
    // Only the furthest end is kept. The bytes themselves are discarded, yet the full count is
    // reported as written.
    size_ = std::max(size_, end);
    return count;
}

std::uint32_t NullDataStore::read(std::uint64_t, void*, std::uint32_t) {
    // Every read raises: this store keeps no bytes to return.
    throw ErrorWithCStack("Cant read from null data store");
}

std::uint32_t MemoryDataStore::write(std::uint64_t offset, const void* source, std::uint32_t count) {
    // A zero count returns before any check and does not grow the buffer.
    if (count == 0) return 0;
    // count is compared with the room left after offset, so the check itself never adds offset and
    // count.
    if (offset > bytes_.max_size() || count > bytes_.max_size() - offset)
        throw ErrorWithCStack("Memory data store cannot hold " + std::to_string(offset + count) + " bytes");
    const auto end = static_cast<std::size_t>(offset + count);
    // Writing past the end grows the buffer, and resize fills any gap between the old end and
    // offset with zero bytes.
    if (bytes_.size() < end) bytes_.resize(end);
    std::memcpy(bytes_.data() + offset, source, count);
    return count;
}

std::uint32_t MemoryDataStore::read(std::uint64_t offset, void* destination, std::uint32_t count) {
    return copy_out({reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()}, offset, destination, count);
}

FileDataStore::FileDataStore(std::string path, std::uint32_t create_mode, std::uint32_t access,
                             std::uint32_t share_mode)
    : path_(std::move(path)) {
    // The name goes to the system as the UTF-8 bytes it is, but it must be UTF-8:
    // this raises for a name that is not.
    static_cast<void>(utf8_to_wide(path_));
    // The open's failure message depends on the flavor, as the comment below says.
    if (!file_.open(path_, create_mode, access, share_mode)) {
        // bundler names the modes asked for; quiltmake and meshwright the path alone.
        if (current_flavor() != Flavor::bundler) OST_THROW_DISK_ERROR("Cannot open " + path_);
        OST_THROW_DISK_ERROR("Cannot open " + path_ + " with create mode: " + format_hex(create_mode) +
                             ", access: " + format_hex(access) + ", share_mode: " + format_hex(share_mode));
    }
}

// Takes over a file that is already open; unlike the other constructor, this one does no UTF-8
// check on the path.
FileDataStore::FileDataStore(std::string path, sys::File file) : file_(std::move(file)), path_(std::move(path)) {}

void FileDataStore::sync() {
    if (!file_.sync()) OST_THROW_DISK_ERROR("Cannot write to file " + path_);
}

void FileDataStore::check_written() {
    if (!file_.flush()) OST_THROW_DISK_ERROR("Cannot write to file " + path_);
}

void FileDataStore::check_addressable(std::uint64_t offset, std::uint32_t count) const {
    // Positions must fit a signed 64-bit value; comparing count with the room left checks the end
    // of the range without computing offset + count.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (offset > largest || count > largest - offset) {
        // The last system error is set before raising, so it reads as an invalid parameter.
        sys::set_last_error(sys::error_invalid_parameter);
        OST_THROW_DISK_ERROR("Cannot seek in file " + path_);
    }
}

std::uint32_t FileDataStore::write(std::uint64_t offset, const void* source, std::uint32_t count) {
    if (count == 0) return 0;
    check_addressable(offset, count);
    std::size_t written = 0;
    // A short write would lose data without a word: it either finishes or raises.
    if (!file_.write_at(offset, std::span(static_cast<const std::byte*>(source), count), written))
        OST_THROW_DISK_ERROR("Cannot write to file " + path_);
    // Returns the requested count, not written: any failing write has already raised.
    return count;
}

std::uint32_t FileDataStore::read(std::uint64_t offset, void* destination, std::uint32_t count) {
    check_addressable(offset, count);
    std::size_t got = 0;
    if (!file_.read_at(offset, std::span(static_cast<std::byte*>(destination), count), got))
        OST_THROW_DISK_ERROR("Cannot read from file " + path_);
    // Unlike write, a short read is returned as it is, for example near the end of the file.
    return static_cast<std::uint32_t>(got);
}

bool FileDataStore::is_open() const { return file_.is_open(); }

std::uint64_t FileDataStore::size() const {
    std::uint64_t bytes = 0;
    if (!file_.size(bytes)) {
        // A failed size query raises, and the message carries the last system error code and the
        // path.
        throw ErrorWithCStack("GetFileSizeEx() failed with returncode " + std::to_string(sys::last_error()) +
                              ", path: " + path_);
    }
    return bytes;
}

}  // namespace ost
