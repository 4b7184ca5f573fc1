#include <stdexcept>

#include "ostrelx/utility/bundle.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/strings.h"

namespace ost {

namespace {

// A key that no real path has, so a fresh cache answers nothing: 38 characters
// that include separators and a colon, and a 0x01 byte.
const std::string& cache_sentinel() {
    static const std::string sentinel = std::string("file_name_that_should_never_exist_:\\/$") + '\x01';
    return sentinel;
}

constexpr std::uint8_t v2_directory_tag = 1;
constexpr std::uint8_t v2_file_tag = 2;
constexpr std::uint8_t v2_end_tag = 3;
constexpr std::uint32_t v1_directory_mark = 0xFFFFFFFF;
constexpr std::uint32_t v1_end_mark = 0xFFFFFFFE;

// Reads one little-endian value. A store that ends early (an archive without upper
// bound over a short store) is an error here too: the reader would otherwise go on
// reading nothing forever.
template <typename T>
T read_value(Archive& archive) {
    T value{};
    if (archive.checked_read(&value, sizeof value) != sizeof value)
        throw std::range_error("Bundle directory of '" + archive.name() + "' ends early");
    return value;
}

template <typename T>
void write_value(Archive& archive, T value) {
    archive.checked_write(&value, sizeof value);
}

void write_name(Archive& archive, const std::string& name) { archive.write_string(name); }

// A name read from a bundle must be one path component: anything else would let a
// bundle address paths outside the directory it is extracted to.
bool is_safe_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\") == std::string_view::npos;
}

// Reads the record lists of one bundle into maps, refusing unsafe names and
// nesting that is too deep.
class DirectoryReader {
public:
    DirectoryReader(Archive& archive, std::uint32_t version) : archive_(archive), version_(version) {}

    void read_list(BundleChildMap& map, int depth) {
        if (version_ == 2)
            read_v2_list(map, depth);
        else
            read_v1_list(map, depth);
    }

private:
    void read_v2_list(BundleChildMap& map, int depth) {
        for (;;) {
            const auto tag = read_value<std::uint8_t>(archive_);
            if (tag == v2_end_tag) return;
            if (tag == v2_directory_tag) {
                read_directory(map, depth);
            } else if (tag == v2_file_tag) {
                BundleDirectoryEntry entry;
                entry.offset = read_value<std::uint64_t>(archive_);
                read_file_rest(map, entry);
            }
            // Any other tag is skipped: the next byte is the next tag.
        }
    }

    void read_v1_list(BundleChildMap& map, int depth) {
        for (;;) {
            const auto mark = read_value<std::uint32_t>(archive_);
            if (mark == v1_end_mark) return;
            if (mark == v1_directory_mark) {
                read_directory(map, depth);
            } else {
                BundleDirectoryEntry entry;
                entry.offset = mark;
                read_file_rest(map, entry);
            }
        }
    }

    // After the tag or mark: flag, name, and the directory's own record list.
    void read_directory(BundleChildMap& map, int depth) {
        if (depth + 1 > BundleDirectory::max_nesting_depth)
            throw ErrorWithCStack("Directories nested deeper than " +
                                  std::to_string(BundleDirectory::max_nesting_depth) + " levels in bundle '" +
                                  archive_.name() + "'");
        auto entry = BundleDirectoryEntry::make_directory();
        entry.present = read_value<std::uint8_t>(archive_);
        std::string name = read_name();
        // A repeated name keeps the first entry; the repeated directory's records are
        // still read (into its own map, released with it) to stay in step.
        map.emplace(std::move(name), entry);
        read_list(*entry.children, depth + 1);
    }

    // After the offset: size, flag, name.
    void read_file_rest(BundleChildMap& map, BundleDirectoryEntry& entry) {
        entry.size = read_value<std::uint32_t>(archive_);
        entry.present = read_value<std::uint8_t>(archive_);
        map.emplace(read_name(), std::move(entry));
    }

    std::string read_name() {
        std::string name;
        archive_.read_string(name);
        if (!is_safe_entry_name(name))
            throw ErrorWithCStack("Unsafe entry name '" + name + "' in bundle '" + archive_.name() + "'");
        return name;
    }

    Archive& archive_;
    std::uint32_t version_;
};

}  // namespace

BundleDirectory::BundleDirectory() : cache_key_(cache_sentinel()) {}

void BundleDirectory::read(const Archive& archive) {
    archive_ = archive;
    root_.clear();
    invalidate_lookup_cache();

    header_ = read_value<BundleHeader>(archive_);
    if (header_.version != 1 && header_.version != 2) return;

    try {
        DirectoryReader(archive_, header_.version).read_list(root_, 0);
    } catch (...) {
        // A directory that cannot be read leaves no half tree behind.
        root_.clear();
        throw;
    }
}

void BundleDirectory::write_entries(Archive& archive, const BundleChildMap& map, std::int32_t base) const {
    // The base is sign-extended, so a negative base moves offsets down.
    const auto base64 = static_cast<std::uint64_t>(static_cast<std::int64_t>(base));
    if (header_.version == 2) {
        for (const auto& [name, entry] : map) {
            if (entry.children) {
                write_value<std::uint8_t>(archive, v2_directory_tag);
                write_value<std::uint8_t>(archive, entry.present);
                write_name(archive, name);
                write_entries(archive, *entry.children, base);
            } else {
                write_value<std::uint8_t>(archive, v2_file_tag);
                write_value<std::uint64_t>(archive, entry.offset + base64);
                write_value<std::uint32_t>(archive, entry.size);
                write_value<std::uint8_t>(archive, entry.present);
                write_name(archive, name);
            }
        }
        write_value<std::uint8_t>(archive, v2_end_tag);
    } else if (header_.version == 1) {
        for (const auto& [name, entry] : map) {
            if (entry.children) {
                write_value<std::uint32_t>(archive, v1_directory_mark);
                write_value<std::uint8_t>(archive, entry.present);
                write_name(archive, name);
                write_entries(archive, *entry.children, base);
            } else {
                const std::uint64_t offset = entry.offset + base64;
                // The offset doubles as the record's mark: the two mark values, or
                // anything that needs more than 32 bits, would be read back wrong.
                if (offset >= v1_end_mark)
                    throw ErrorWithCStack("Offset " + std::to_string(offset) + " of bundle entry '" + name +
                                          "' does not fit a version 1 bundle directory in '" + archive.name() +
                                          "'");
                write_value<std::uint32_t>(archive, static_cast<std::uint32_t>(offset));
                write_value<std::uint32_t>(archive, entry.size);
                write_value<std::uint8_t>(archive, entry.present);
                write_name(archive, name);
            }
        }
        write_value<std::uint32_t>(archive, v1_end_mark);
    }
}

const BundleDirectoryEntry* BundleDirectory::find(std::string_view path) const {
    if (path == cache_key_) return cache_result_;
    const BundleDirectoryEntry* const result = look_up(canonical_path(path, false, false));
    cache_key_.assign(path);
    cache_result_ = result;
    return result;
}

const BundleDirectoryEntry* BundleDirectory::look_up(std::string_view path) const {
    if (path.empty()) return nullptr;
    const BundleChildMap* map = &root_;
    for (;;) {
        const auto separator = path.find('\\');
        const std::string_view component = path.substr(0, separator);
        const auto found = map->find(std::string(component));
        if (found == map->end()) return nullptr;
        const BundleDirectoryEntry& entry = found->second;
        // A removed entry answers for everything below it.
        if (separator == std::string_view::npos || !entry.is_present()) return &entry;
        if (!entry.children) return nullptr;
        map = entry.children.get();
        path.remove_prefix(separator + 1);
    }
}

bool BundleDirectory::exists(std::string_view path) const {
    const auto* entry = find(path);
    return entry && entry->is_present();
}

bool BundleDirectory::is_dir(std::string_view path) const {
    const auto* entry = find(path);
    return entry && entry->is_present() && entry->is_directory();
}

bool BundleDirectory::has_data(std::string_view path) const {
    const auto* entry = find(path);
    return entry && entry->is_present() && !entry->is_directory() && entry->size > 0;
}

bool BundleDirectory::data_location(std::string_view path, std::uint64_t* offset, std::uint32_t* size) const {
    const auto* entry = find(path);
    const bool found = entry && entry->is_present() && !entry->is_directory() && entry->size > 0;
    if (offset) *offset = found ? entry->offset : 0;
    if (size) *size = found ? entry->size : 0;
    return found;
}

Archive BundleDirectory::open(std::string_view path) const {
    const auto* entry = find(path);
    if (!entry || !entry->is_present() || entry->is_directory()) return Archive();
    Archive view(archive_, entry->offset, entry->size, false);
    view.set_name(std::string(path));
    return view;
}

void BundleDirectory::list_present(std::string_view directory, bool directories,
                                   std::vector<std::string>& out) const {
    list_entries(directory, directories, false, out);
}

void BundleDirectory::list(std::string_view directory, bool directories, std::vector<std::string>& out) const {
    list_entries(directory, directories, true, out);
}

void BundleDirectory::list_entries(std::string_view directory, bool directories, bool include_removed,
                                   std::vector<std::string>& out) const {
    const std::string canonical = canonical_path(directory, false, false);
    const BundleChildMap* map = &root_;
    if (!canonical.empty()) {
        const auto* entry = find(canonical);
        if (!entry || !entry->is_present() || !entry->children) return;
        map = entry->children.get();
    }
    for (const auto& [name, entry] : *map) {
        if ((include_removed || entry.is_present()) && entry.is_directory() == directories) out.push_back(name);
    }
}

std::pair<BundleChildMap::iterator, bool> BundleDirectory::insert(BundleChildMap& map, std::string name,
                                                                  BundleDirectoryEntry entry) {
    invalidate_lookup_cache();
    return map.emplace(std::move(name), std::move(entry));
}

void BundleDirectory::invalidate_lookup_cache() const {
    cache_key_ = cache_sentinel();
    cache_result_ = nullptr;
}

}  // namespace ost
