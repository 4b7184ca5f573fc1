#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/locks.h"

// Bundles: one file that holds a directory tree of game files. The file starts
// with a 16-byte header, then the directory (the tree of names with, for each
// file, where its bytes lie), then the file data. Numbers are little-endian and
// data offsets count from the start of the bundle file.
//
// The directory is a record list per directory level, in ascending byte-wise name
// order, ended by an end mark. Version 2 records start with a one-byte tag:
//   1 directory: u8 present, name + zero byte, then the directory's own list;
//   2 file:      u64 offset, u32 size, u8 present, name + zero byte;
//   3 end of the current list (any other tag is skipped).
// Version 1 records start with a u32 mark: 0xFFFFFFFF directory (then as tag 1),
// 0xFFFFFFFE end, and any other value is a file whose u32 offset is the mark itself
// (then u32 size, u8 present, name + zero byte).
//
// An entry whose present flag is 0 records that the path does not exist: a removal
// in a patch bundle, or a logged file that was missing when the bundle was built.
namespace ost {

struct BundleDirectoryEntry;

// One directory level: entries by name, in byte-wise name order.
using BundleChildMap = std::map<std::string, BundleDirectoryEntry>;

// The header, byte for byte as it lies at the start of a bundle.
struct BundleHeader {
    char magic[4] = {'B', 'N', 'D', 'L'};
    std::uint32_t version = 2;
    std::uint32_t header_and_directory_size = 0;  // not looked at when reading
    std::uint32_t reserved = 0;
};
static_assert(sizeof(BundleHeader) == 16, "the bundle header is 16 bytes in the file");

// One name in the tree. A directory has a child map, shared by every copy of its
// entry (the last copy frees it); a file has none.
struct BundleDirectoryEntry {
    CountedPtr<BundleChildMap> children;
    std::uint8_t present = 0;  // the record's flag byte; non-zero means the path exists
    std::uint64_t offset = 0;  // where the file's bytes lie
    std::uint32_t size = 0;    // how many bytes the file has

    // A file entry that does not exist (present 0, no data).
    BundleDirectoryEntry() = default;
    // A directory entry over `children` (present 1), or, for a null map, an entry
    // that does not exist.
    explicit BundleDirectoryEntry(CountedPtr<BundleChildMap> child_map)
        : children(std::move(child_map)), present(children ? 1 : 0) {}

    // A present directory with a new empty child map.
    static BundleDirectoryEntry make_directory() {
        return BundleDirectoryEntry(CountedPtr<BundleChildMap>(new BundleChildMap()));
    }

    bool is_present() const { return present != 0; }
    bool is_directory() const { return static_cast<bool>(children); }
};

// A bundle's directory in memory, with the archive of the bundle that its file
// entries point into.
//
// Names read from a bundle are outside input, so the reader refuses names that are
// not a single path component (empty, ".", "..", or holding '/' or '\') and
// directories nested deeper than `max_nesting_depth`, with an ErrorWithCStack that
// names the bundle. Truncated input raises the archive's range error.
//
// Lookups are answered through a one-entry cache (path as passed -> entry). Every
// change to the tree must forget it: insert entries with `insert`, or call
// `invalidate_lookup_cache` after changing the maps directly. Changing the fields of
// an entry that is already in the tree (offset, size) keeps the cache valid.
//
// Not locked: one thread uses a directory at a time.
class BundleDirectory {
public:
    static constexpr int max_nesting_depth = 256;

    BundleDirectory();

    // Reads header and directory from an archive positioned at the start of a
    // bundle. The directory keeps a copy of the archive (sharing its store) to open
    // the files it lists. Version 1 and 2 are read; any other version gives an
    // empty tree.
    void read(const Archive& archive);

    // Writes the record list of `map`, and of every directory below it, in the form
    // of the header's version (any version but 1 and 2 writes nothing). `base` is
    // added to every file offset. Version 1 refuses a file whose offset + base does
    // not fit below 0xFFFFFFFE (it would be read back as a mark or a wrong offset).
    void write_entries(Archive& archive, const BundleChildMap& map, std::int32_t base) const;

    // The entry of `path` (any case, '/' or '\' separators), or null. A removed
    // entry answers for every path below it. The pointer stays valid until the
    // entry is removed from the tree.
    const BundleDirectoryEntry* find(std::string_view path) const;

    bool exists(std::string_view path) const;  // found and present
    bool is_dir(std::string_view path) const;  // present directory
    bool has_data(std::string_view path) const;  // present file with size > 0
    // Where a present file with data lies in the bundle; false (and 0 outputs)
    // otherwise. Either output may be null.
    bool data_location(std::string_view path, std::uint64_t* offset, std::uint32_t* size) const;

    // A bounded view of a present file's bytes in the bundle (a file of size 0 gives
    // an empty view, wherever its offset points); an empty growable archive without a
    // store for anything else. A file that would reach past the end of the bundle
    // raises the archive's "Attempt to grow archive" error.
    Archive open(std::string_view path) const;

    // Append, in name order, the names of one directory's entries that have a child
    // map exactly when `directories` is set; `list_present` leaves removed entries
    // out, `list` shows them. An empty directory path is the root; a directory that
    // is missing, removed or a file lists nothing.
    void list_present(std::string_view directory, bool directories, std::vector<std::string>& out) const;
    void list(std::string_view directory, bool directories, std::vector<std::string>& out) const;

    // The top level of the tree. The mutable form is for building a tree: handing it
    // out forgets the cached lookup.
    const BundleChildMap& root_map() const { return root_; }
    BundleChildMap& root_map() {
        invalidate_lookup_cache();
        return root_;
    }

    // Inserts `entry` under `name` into `map` (the root map or a child map of this
    // tree) unless the name is there already; forgets the cached lookup.
    std::pair<BundleChildMap::iterator, bool> insert(BundleChildMap& map, std::string name,
                                                     BundleDirectoryEntry entry);
    void invalidate_lookup_cache() const;

    const BundleHeader& header() const { return header_; }
    std::uint32_t version() const { return header_.version; }
    // The record form that `write_entries` uses.
    void set_version(std::uint32_t version) { header_.version = version; }
    const Archive& archive() const { return archive_; }

private:
    void list_entries(std::string_view directory, bool directories, bool include_removed,
                      std::vector<std::string>& out) const;
    const BundleDirectoryEntry* look_up(std::string_view path) const;

    mutable std::string cache_key_;
    mutable const BundleDirectoryEntry* cache_result_ = nullptr;
    BundleChildMap root_;
    Archive archive_;
    BundleHeader header_;
};

// The read-only file system over one bundle. `search_first`, when set, is asked
// before the bundle for paths it holds (it is not owned).
class BundleFileSystem : public FileSystem {
public:
    explicit BundleFileSystem(FileSystem* search_first = nullptr);

    // Serves the bundle in `archive` (positioned at its start), whose file was last
    // written at `last_write_time` (FILETIME).
    void attach(const Archive& archive, std::uint64_t last_write_time);

    bool exists(std::string_view path) override;
    bool is_dir(std::string_view path) override;
    // The bundle file and where in it the data lies, for a file with data that
    // `search_first` does not hold.
    std::string system_path(std::string_view path, std::uint64_t* offset, std::uint32_t* size) override;
    std::string system_path(std::string_view path) override;
    std::string full_path(std::string_view path) override;
    // Bundles are not written through this interface: a mode with "w" gives an
    // empty growable archive.
    Archive open(std::string_view path, std::string_view mode) override;
    bool make_dir(std::string_view path) override;
    bool remove(std::string_view path) override;
    // Present names that match one of the ';'-separated pieces of `pattern`: those
    // matching the first piece, then those matching the second ..., each group in
    // name order.
    void list_dir(std::vector<std::string>& names, std::string_view directory, std::string_view pattern,
                  bool directories) override;
    bool has_entry(std::string_view path) override;
    bool is_removed(std::string_view path) override;
    bool is_read_only() override;
    // The bundle's time, whatever the path.
    std::uint64_t last_write_time(std::string_view path) override;

    const BundleDirectory& directory() const { return directory_; }

private:
    bool search_first_has(std::string_view path);

    std::string bundle_path_;  // the bundle file's path as `search_first` knows it; empty when unknown
    BundleDirectory directory_;
    std::uint64_t last_write_time_ = 0;
    FileSystem* search_first_;
};

}  // namespace ost
