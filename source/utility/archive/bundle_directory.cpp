#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ostrelx/platform/directory.h"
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

// Sequential input from an archive through a buffer: a directory is read field by
// field, and one store read per field would be one system call each. Whatever the
// buffer cannot answer (a read at the end, a string reaching past it) is left to the
// archive itself from the same position, so ends and errors are exactly the
// archive's own.
class BufferedInput {
public:
    explicit BufferedInput(Archive& archive) : archive_(archive), buffer_start_(archive.position()) {}

    const std::string& name() const { return archive_.name(); }

    // Reads one little-endian value. A store that ends early (an archive without
    // upper bound over a short store) is an error here too: the reader would
    // otherwise go on reading nothing forever.
    template <typename T>
    T read_value() {
        T value{};
        if (available() < sizeof value) refill();
        if (available() >= sizeof value) {
            std::memcpy(&value, buffer_.data() + consumed_, sizeof value);
            consumed_ += sizeof value;
            return value;
        }
        give_back();
        const std::uint32_t got = archive_.checked_read(&value, sizeof value);
        buffer_start_ = archive_.position();
        if (got != sizeof value) throw std::range_error("Bundle directory of '" + archive_.name() + "' ends early");
        return value;
    }

    // Reads a zero-terminated string, as Archive::read_string does.
    void read_string(std::string& text) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::uint8_t* start = buffer_.data() + consumed_;
            const void* zero = available() > 0 ? std::memchr(start, 0, available()) : nullptr;
            if (zero != nullptr) {
                const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - start);
                text.assign(reinterpret_cast<const char*>(start), length);
                consumed_ += length + 1;
                return;
            }
            if (attempt == 0) refill();
        }
        give_back();
        archive_.read_string(text);
        buffer_start_ = archive_.position();
    }

    // Puts the archive's position after the last byte taken.
    void give_back() {
        archive_.set_position(buffer_start_ + consumed_, Archive::from_start);
        buffer_start_ = archive_.position();
        buffer_.clear();
        consumed_ = 0;
    }

private:
    static constexpr std::uint64_t block_size = 64 * 1024;

    std::size_t available() const { return buffer_.size() - consumed_; }

    // Reads the next block from the first byte not yet taken; a bounded archive is
    // never asked for more than it holds.
    void refill() {
        give_back();
        std::uint64_t want = block_size;
        if (!archive_.is_growable()) {
            const std::uint64_t position = archive_.position();
            want = std::min(want, position < archive_.size() ? archive_.size() - position : 0);
        }
        buffer_.resize(want);
        const std::uint32_t got = archive_.checked_read(buffer_.data(), static_cast<std::uint32_t>(want));
        buffer_.resize(got);
    }

    Archive& archive_;
    std::vector<std::uint8_t> buffer_;
    // The archive position of buffer_[0], and the bytes of the buffer already taken.
    std::uint64_t buffer_start_;
    std::size_t consumed_ = 0;
};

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
    DirectoryReader(BufferedInput& input, std::uint32_t version) : input_(input), version_(version) {}

    void read_list(BundleChildMap& map, int depth) {
        if (version_ == 2)
            read_v2_list(map, depth);
        else
            read_v1_list(map, depth);
    }

private:
    void read_v2_list(BundleChildMap& map, int depth) {
        for (;;) {
            const auto tag = input_.read_value<std::uint8_t>();
            if (tag == v2_end_tag) return;
            if (tag == v2_directory_tag) {
                read_directory(map, depth);
            } else if (tag == v2_file_tag) {
                BundleDirectoryEntry entry;
                entry.offset = input_.read_value<std::uint64_t>();
                read_file_rest(map, entry);
            }
            // Any other tag is skipped: the next byte is the next tag.
        }
    }

    void read_v1_list(BundleChildMap& map, int depth) {
        for (;;) {
            const auto mark = input_.read_value<std::uint32_t>();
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
                                  input_.name() + "'");
        auto entry = BundleDirectoryEntry::make_directory();
        entry.present = input_.read_value<std::uint8_t>();
        std::string name = read_name();
        // A repeated name keeps the first entry; the repeated directory's records are
        // still read (into its own map, released with it) to stay in step.
        map.emplace(std::move(name), entry);
        read_list(*entry.children, depth + 1);
    }

    // After the offset: size, flag, name.
    void read_file_rest(BundleChildMap& map, BundleDirectoryEntry& entry) {
        entry.size = input_.read_value<std::uint32_t>();
        entry.present = input_.read_value<std::uint8_t>();
        map.emplace(read_name(), std::move(entry));
    }

    std::string read_name() {
        std::string name;
        input_.read_string(name);
        if (!is_safe_entry_name(name))
            throw ErrorWithCStack("Unsafe entry name '" + sys::escape_for_display(name) + "' in bundle '" +
                                  input_.name() + "'");
        return name;
    }

    BufferedInput& input_;
    std::uint32_t version_;
};

}  // namespace

BundleDirectory::BundleDirectory() : cache_key_(cache_sentinel()) {}

void BundleDirectory::read(const Archive& archive) {
    archive_ = archive;
    root_.clear();
    invalidate_lookup_cache();

    BufferedInput input(archive_);
    header_ = input.read_value<BundleHeader>();
    if (header_.version != 1 && header_.version != 2) {
        input.give_back();
        return;
    }

    try {
        DirectoryReader(input, header_.version).read_list(root_, 0);
        input.give_back();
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
                    throw ErrorWithCStack("Offset " + std::to_string(offset) + " of bundle entry '" +
                                          sys::escape_for_display(name) +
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
    // An empty file has no bytes to find, so its offset is not looked at. The bundle
    // writer gives it the next multiple of 4 after the data before it and writes
    // nothing there: after the last data that offset lies past the end of the file.
    const std::uint64_t offset = entry->size == 0 ? 0 : entry->offset;
    Archive view(archive_, offset, entry->size, false);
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
