#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrelx/platform/file.h"
#include "ostrelx/utility/locks.h"

// Byte stores and the archive, the cursor through which all binary and text input
// and output of the engine goes. Multi-byte values lie in the store in the
// machine's little-endian order; strings are written with their terminating zero.
namespace ost {

// A store of bytes addressed by 64-bit offsets.
class DataStore {
public:
    DataStore() = default;
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;
    virtual ~DataStore() = default;

    // Stores `count` bytes from `source` at `offset`; returns the count stored.
    virtual std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) = 0;
    // Reads up to `count` bytes at `offset` into `destination`; returns the count read.
    virtual std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) = 0;
    // The file on disk that the store reads and writes; nothing for a store of
    // another kind.
    virtual std::optional<sys::FileIdentity> file_identity() const { return std::nullopt; }
    // Whether the store's bytes are those of a file that stays as it is while read, as
    // a regular file or a store in memory does; false for a named pipe or a device.
    virtual bool holds_a_whole_file() const { return true; }
};

// A store over a file on disk.
class FileDataStoreBase : public DataStore {
public:
    virtual bool is_open() const = 0;
    virtual std::uint64_t size() const = 0;
};

// Read-only bytes that someone else owns and keeps alive.
class ConstMemoryDataStore : public DataStore {
public:
    ConstMemoryDataStore(const void* data, std::uint32_t size);

    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override;
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override;

private:
    const std::uint8_t* data_;
    std::uint32_t size_;
};

// Keeps nothing and counts: its size is the highest offset + count ever written.
// An archive over it measures output before the real output is written.
class NullDataStore : public DataStore {
public:
    NullDataStore() = default;

    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override;
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override;

    std::uint64_t size() const { return size_; }

private:
    std::uint64_t size_ = 0;
};

// Bytes that the store owns; writing past the end grows them (a gap reads as
// zeros). Output is gathered here when writing it piece by piece to a file would
// cost a system call per piece.
class MemoryDataStore : public DataStore {
public:
    MemoryDataStore() = default;

    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override;
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override;

    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// A file opened with the Windows creation disposition, access and share numbers
// (ost::sys::create_new ... in ostrelx/platform/file.h). The file stays open for
// the store's life. Raises DiskError when the file cannot be opened.
class FileDataStore : public FileDataStoreBase {
public:
    FileDataStore(std::string path, std::uint32_t create_mode, std::uint32_t access, std::uint32_t share_mode);
    // A store over a file opened already; `path` names it in messages.
    FileDataStore(std::string path, sys::File file);

    // Never stores fewer bytes than asked: a write that cannot finish raises.
    std::uint32_t write(std::uint64_t offset, const void* source, std::uint32_t count) override;
    // Returns fewer bytes than asked at the end of the file, 0 beyond it.
    std::uint32_t read(std::uint64_t offset, void* destination, std::uint32_t count) override;

    bool is_open() const override;
    std::uint64_t size() const override;
    std::optional<sys::FileIdentity> file_identity() const override { return file_.identity(); }
    bool holds_a_whole_file() const override { return file_.is_regular(); }

    const std::string& path() const { return path_; }
    // Waits until the written bytes are on the disk; raises DiskError "Cannot write
    // to file <path>" when they cannot be put there.
    void sync();
    // Raises DiskError "Cannot write to file <path>" when the system reports a failed
    // write that it tells only when the file is closed (a network disk writes back
    // then); the file stays open.
    void check_written();
    // Closes the file; later reads and writes raise.
    void close() { file_.close(); }

private:
    // Raises "Cannot seek in file" when a transfer at `offset` cannot be addressed.
    void check_addressable(std::uint64_t offset, std::uint32_t count) const;

    sys::File file_;
    std::string path_;
};

// A cursor with a name, a position and a size over a data store, or a window
// (view) into another archive's store. Copies share the store (the last one
// deletes it) and keep their own cursor.
//
// A bounded archive checks reads, writes and seeks against its size and raises
// std::range_error when they would pass it; a growable one has no upper bound and
// its size follows the highest position written or sought. An archive without a store (handed out for files that cannot be provided)
// reads nothing and refuses writes.
class Archive {
public:
    // set_position modes.
    static constexpr int from_start = 0;
    static constexpr int from_current = 1;
    static constexpr int from_end = 2;  // the offset counts back from the size

    // An empty growable archive with an empty name and no store.
    Archive();
    // A new archive over `store`, whose byte 0 lies at `base` in the store; the
    // store's reference count starts here. A null store makes an archive without one.
    Archive(std::string name, std::unique_ptr<DataStore> store, std::uint64_t base, std::uint64_t size,
            bool growable);
    // A view of `parent`'s store: same name and store, byte 0 at `offset` in the
    // parent. A bounded parent only accepts a bounded view that lies inside it
    // (std::range_error "Attempt to grow archive <name> beyond limits").
    Archive(const Archive& parent, std::uint64_t offset, std::uint64_t size, bool growable);

    Archive(const Archive&) = default;
    Archive& operator=(const Archive&) = default;
    Archive(Archive&&) noexcept = default;
    Archive& operator=(Archive&&) noexcept = default;
    ~Archive() = default;

    // Moves the cursor: mode 0 to `offset`, mode 1 forward by `offset`, mode 2 to
    // size - `offset`, any other mode to 0. A position that cannot be represented,
    // or (bounded archives) lies past the size, raises and leaves the cursor alone.
    void set_position(std::uint64_t offset, int mode);

    // Writes `count` bytes at the position and advances past them.
    std::uint32_t checked_write(const void* source, std::uint32_t count);
    // Reads up to `count` bytes at the position and advances by the count read,
    // which it returns; a short read from the store is not an error.
    std::uint32_t checked_read(void* destination, std::uint32_t count);

    // Reads a zero-terminated string and moves past its zero byte. A string that
    // reaches the end of the store, or of a bounded archive, ends there.
    void read_string(std::string& text);
    // Writes the text's bytes and one zero byte.
    void write_string(std::string_view text);
    // Reads one line ended by a line feed or a zero byte (neither is kept; a
    // carriage return before the line feed is dropped) and moves past it.
    void read_line(std::string& text);

    const std::string& name() const { return name_; }
    // Renames the archive, as a view into a bundle takes the path of its file.
    void set_name(std::string name) { name_ = std::move(name); }
    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }
    // True for an archive without upper bound, whose size follows its writes.
    bool is_growable() const { return growable_; }
    // False for an archive handed out without a store (a file that could not be provided).
    bool has_store() const { return static_cast<bool>(store_); }
    // The file on disk that the archive's store reads, as its open found it; nothing
    // for a store of another kind.
    std::optional<sys::FileIdentity> file_identity() const;
    // Whether the store is a file that stays as it is while read (DataStore::holds_a_whole_file).
    bool holds_a_whole_file() const;

private:
    // Whether `count` more bytes fit at the position: inside the size of a bounded
    // archive, inside the 64-bit offset range of a growable one.
    bool fits(std::uint64_t count) const;
    // Moves the position forward by `count` bytes, but not past the size.
    void advance_clamped(std::uint64_t count);

    std::string name_;
    CountedPtr<DataStore> store_;
    std::uint64_t base_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    bool growable_ = true;
};

}  // namespace ost
