#include "ostrelx/platform/host_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ost::sys {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// Tells whether a directory changed since it was listed: any entry made, removed
// or renamed in it moves its modification time, and a directory put in its place
// has another inode.
struct DirectoryStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};

    static DirectoryStamp of(const struct stat& info) { return {info.st_dev, info.st_ino, info.st_mtim}; }

    bool operator==(const DirectoryStamp& other) const {
        return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// One directory's names, grouped by their ASCII-lower-cased form.
class DirectoryListing {
public:
    explicit DirectoryListing(DirectoryStamp stamp) : stamp_(stamp) {}

    const DirectoryStamp& stamp() const { return stamp_; }

    void add(std::string name) { spellings_[ascii_lower(name)].push_back(std::move(name)); }

    // The disk spelling of `name`: the name itself when it exists, else the first of
    // its case variants in listing order. Variants share their upper-cased bytes, so
    // that order is their raw byte order.
    std::optional<std::string> spelling_of(std::string_view name) const {
        const auto found = spellings_.find(ascii_lower(name));
        if (found == spellings_.end()) return std::nullopt;
        const std::vector<std::string>& variants = found->second;
        if (std::find(variants.begin(), variants.end(), name) != variants.end()) return std::string(name);
        return *std::min_element(variants.begin(), variants.end());
    }

private:
    DirectoryStamp stamp_;
    std::unordered_map<std::string, std::vector<std::string>> spellings_;
};

// Reads a directory's names. A name holding '\' is left out: an engine path splits
// there, so it can never ask for that name.
std::shared_ptr<const DirectoryListing> read_listing(const std::string& directory, DirectoryStamp stamp) {
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) return nullptr;
    auto listing = std::make_shared<DirectoryListing>(stamp);
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
        listing->add(std::string(name));
    }
    ::closedir(stream);
    return listing;
}

// Cached listings by directory path (as host_path spells it). Listings are shared
// and never changed once made, so a lookup uses one after letting the lock go.
class ListingCache {
public:
    // Bounds the memory a walk over a large tree can pin; the cache starts afresh
    // when it is full.
    static constexpr std::size_t max_directories = 1024;

    static ListingCache& instance() {
        static ListingCache* const cache = new ListingCache();  // lives to the very end of the process
        return *cache;
    }

    // How `name` is spelled in `directory`. Nothing when the directory does not
    // exist or holds no such name; the name itself when the directory exists but
    // cannot be read (a lookup there may still succeed by the exact name).
    std::optional<std::string> spelling_in(const std::string& directory, std::string_view name) {
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            forget(directory);
            return std::nullopt;
        }
        const DirectoryStamp stamp = DirectoryStamp::of(info);
        std::shared_ptr<const DirectoryListing> listing = find(directory);
        if (!listing || !(listing->stamp() == stamp)) {
            listing = read_listing(directory, stamp);
            if (!listing) return std::string(name);
            store(directory, listing);
        }
        return listing->spelling_of(name);
    }

    void forget(const std::string& directory) {
        std::lock_guard guard(mutex_);
        listings_.erase(directory);
    }

private:
    std::shared_ptr<const DirectoryListing> find(const std::string& directory) {
        std::lock_guard guard(mutex_);
        const auto found = listings_.find(directory);
        return found == listings_.end() ? nullptr : found->second;
    }

    void store(const std::string& directory, std::shared_ptr<const DirectoryListing> listing) {
        std::lock_guard guard(mutex_);
        if (listings_.size() >= max_directories) listings_.clear();
        listings_[directory] = std::move(listing);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const DirectoryListing>> listings_;
};

// The cache key of the directory a path names: "." for the current directory,
// "/" for the root, otherwise the path without a trailing '/'.
std::string directory_key(std::string_view os_directory) {
    while (os_directory.size() > 1 && os_directory.back() == '/') os_directory.remove_suffix(1);
    if (os_directory.empty()) return ".";
    return std::string(os_directory);
}

}  // namespace

std::string host_path(std::string_view engine_path) {
    std::string result;
    const bool absolute = !engine_path.empty() && is_separator(engine_path.front());
    if (absolute) result.push_back('/');
    bool resolving = true;  // false once a component is missing: nothing below it exists

    std::size_t position = 0;
    while (position < engine_path.size()) {
        if (is_separator(engine_path[position])) {
            ++position;
            continue;
        }
        std::size_t end = position;
        while (end < engine_path.size() && !is_separator(engine_path[end])) ++end;
        const std::string_view component = engine_path.substr(position, end - position);
        position = end;

        if (component == ".." && result == "/") continue;  // the root is its own parent
        std::string name(component);
        if (resolving && component != "." && component != "..") {
            std::optional<std::string> spelling =
                ListingCache::instance().spelling_in(directory_key(result), component);
            if (spelling)
                name = std::move(*spelling);
            else
                resolving = false;
        }
        if (!result.empty() && result.back() != '/') result.push_back('/');
        result += name;
    }
    const bool trailing = !engine_path.empty() && is_separator(engine_path.back());
    if (trailing && !result.empty() && result.back() != '/') result.push_back('/');
    return result;
}

void forget_parent_listing(std::string_view os_path) {
    while (os_path.size() > 1 && os_path.back() == '/') os_path.remove_suffix(1);
    const std::size_t slash = os_path.rfind('/');
    if (slash == std::string_view::npos) {
        ListingCache::instance().forget(".");
    } else {
        ListingCache::instance().forget(directory_key(os_path.substr(0, slash == 0 ? 1 : slash)));
    }
}

void forget_directory_listing(std::string_view os_directory) {
    ListingCache::instance().forget(directory_key(os_directory));
}

}  // namespace ost::sys
